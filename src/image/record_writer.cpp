/*
 * Lays out record headers of versions 1 to 3 with big-endian fields as the readers decode them.
 * build_record_header sizes a zeroed header with record_header_length and fills it; build_record
 * appends the payload and stores the CRC of bytes 4 onward at offset 0.
 */
#include "image/record_writer.h"

#include <cstring>

#include "crypto/bytes.h"
#include "image/crc32.h"

namespace {

constexpr uint32_t kVersion2HeaderLength = 20;
constexpr uint32_t kEntryFieldsLength = 4;

}  // namespace

// Any version but 1 or 2 is sized as version 3: 24 bytes plus 4 and the value per entry, so one
// 10-byte entry gives 38. 0 when an entry or the whole exceeds a 16-bit length.
uint32_t record_header_length(int header_version, const std::vector<HeaderEntryValue>& entries) {
    if (header_version == 1) return kRecordHeadLength;
    if (header_version == 2) return kVersion2HeaderLength;
    uint32_t length = kRecordProbeLength;
    for (const HeaderEntryValue& e : entries) {
        if (e.value.size() > 0xFFFF - kEntryFieldsLength) return 0;
        length += kEntryFieldsLength + static_cast<uint32_t>(e.value.size());
        if (length > 0xFFFF) return 0;
    }
    return length;
}

std::vector<uint8_t> build_record_header(uint32_t type, uint32_t id, int header_version,
                                         const std::vector<HeaderEntryValue>& entries, uint32_t payload_length) {
    const uint32_t header_length = record_header_length(header_version, entries);
    // Refuses a payload whose sum with the header would wrap 32 bits.
    if (header_length == 0 || payload_length > UINT32_MAX - header_length) return {};
    std::vector<uint8_t> header(header_length, 0);
    uint8_t* h = header.data();
    // Version 3 stores the total less 16, matching the reader's total = len + 16: a 38-byte header
    // with a 100-byte payload stores 122.
    crypto::store32be(h + 4, header_version == 3 ? header_length + payload_length - 16 : payload_length);
    crypto::store32be(h + 8, header_version == 2 ? type | kMagicVersion2 : type);
    crypto::store32be(h + 12, id);
    if (header_version == 2) crypto::store16be(h + 18, static_cast<uint16_t>(header_length));
    if (header_version == 3) {
        crypto::store32be(h + 16, kHdr3Marker);
        crypto::store16be(h + 22, static_cast<uint16_t>(header_length));
        uint32_t at = kRecordProbeLength;
        for (const HeaderEntryValue& e : entries) {
            crypto::store16be(h + at, e.tag);
            crypto::store16be(h + at + 2, static_cast<uint16_t>(kEntryFieldsLength + e.value.size()));
            if (!e.value.empty()) std::memcpy(h + at + kEntryFieldsLength, e.value.data(), e.value.size());
            at += kEntryFieldsLength + static_cast<uint32_t>(e.value.size());
        }
    }
    return header;
}

std::vector<uint8_t> build_record(uint32_t type, uint32_t id, int header_version,
                                  const std::vector<HeaderEntryValue>& entries, const uint8_t* payload,
                                  uint32_t payload_length) {
    std::vector<uint8_t> record = build_record_header(type, id, header_version, entries, payload_length);
    if (record.empty()) return {};
    // A nonzero payload_length needs a payload pointer to that many bytes.
    if (payload_length) record.insert(record.end(), payload, payload + payload_length);
    crypto::store32be(record.data(), image_crc32(record.data() + 4, record.size() - 4, kCrcStart));
    return record;
}
