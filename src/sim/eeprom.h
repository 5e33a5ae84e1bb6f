// The unit EEPROM's contents: a 32 KiB board file (BOARD/eeprom.bin), and its
// fields by name for bootmgr-sim. A file shorter than the part reads as blank
// (0xFF) past its end, as an erased EEPROM does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim::eeprom {

constexpr uint32_t kSize = 32 * 1024;

std::string path(const Board& board);
// A blank part with the fields a new board starts with: serial SIM000000001, boot image 1, USB check off.
bool create(const Board& board, std::string* error);

// Bytes at offset (which wraps at the part's end); false when the file cannot be read.
bool read(const Board& board, uint32_t offset, uint8_t* bytes, uint32_t count);
bool write(const Board& board, uint32_t offset, const uint8_t* bytes, uint32_t count);

// Named fields (install times show their date beside the raw bytes): serial, boot-image, running-image, usb-enable, image1-time, image2-time,
// and raw bytes by offset (0x13b). Values as show() prints them and set() takes them.
const std::vector<std::string>& field_names();
bool show(const Board& board, const std::string& field, std::string* value, std::string* error);
// False with a one-line error when the field is unknown or the value does not fit it.
bool check(const std::string& field, const std::string& value, std::string* error);
bool set(const Board& board, const std::string& field, const std::string& value, std::string* error);

}  // namespace sim::eeprom
