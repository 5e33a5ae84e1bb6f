// Builds sub-image records: what the release tools write and the tests feed
// the readers. The switch itself only reads records.
#pragma once

#include <cstdint>
#include <vector>

#include "image/container.h"

struct HeaderEntryValue {
    uint16_t tag;
    std::vector<uint8_t> value;
};

// Header length of a record of the version; for version 3 with these entries.
// 0 when the entries do not fit a 16-bit header length.
uint32_t record_header_length(int header_version, const std::vector<HeaderEntryValue>& entries);

// The header of a record with a payload of payload_length bytes, its crc field left 0: what a
// writer that streams the payload puts first. Empty when the lengths do not fit.
std::vector<uint8_t> build_record_header(uint32_t type, uint32_t id, int header_version,
                                         const std::vector<HeaderEntryValue>& entries, uint32_t payload_length);

// A whole record, CRC included: header version 1 or 2, or 3 with the entries in
// order. Version 2 sets bit 31 of magic. Empty when the lengths do not fit.
std::vector<uint8_t> build_record(uint32_t type, uint32_t id, int header_version,
                                  const std::vector<HeaderEntryValue>& entries, const uint8_t* payload,
                                  uint32_t payload_length);
