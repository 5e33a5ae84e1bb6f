#include "image/crc32.h"

#include <array>

namespace {

// Slicing by 8: table k advances the register over a byte followed by k zero bytes,
// so eight bytes cost eight lookups and no per-bit work.
constexpr int kSlices = 8;
using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[0][b] = r;
    }
    for (int k = 1; k < kSlices; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr CrcTables kTables = make_tables();

// The register takes the bytes in the order they stand in memory, least significant first.
inline uint32_t load32le(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

uint32_t image_crc32(const void* data, size_t count, uint32_t start) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = start;
    for (; count >= kSlices; count -= kSlices, p += kSlices) {
        const uint32_t lo = crc ^ load32le(p);
        const uint32_t hi = load32le(p + 4);
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    }
    for (; count > 0; --count, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF];
    return crc;
}
