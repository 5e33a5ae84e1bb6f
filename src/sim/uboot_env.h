// The boot loader environment as U-Boot keeps it in the ubootenv partition:
// a CRC-32 of the data area (little-endian, as mkenvimage and fw_printenv on
// the PC write and read it), then NUL-terminated name=value entries, an empty
// entry, and 0xFF fill up to the partition size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace sim {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Standard CRC-32 (the reflected 0xEDB88320 polynomial, inverted at both ends).
uint32_t crc32(const uint8_t* data, size_t length);

// Reads the entries; crc_ok tells whether the stored checksum matches.
bool read_environment(const Board& board, Environment* env, bool* crc_ok, std::string* error);
bool write_environment(const Board& board, const Environment& env, std::string* error);
bool write_default_environment(const Board& board, std::string* error);

}  // namespace sim
