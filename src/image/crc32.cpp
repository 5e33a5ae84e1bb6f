#include "image/crc32.h"

#include <array>

#include "crypto/bytes.h"

namespace {

// Slicing by 16: table k advances the register over a byte followed by k zero
// bytes, so sixteen bytes cost sixteen independent lookups and no per-bit work.
constexpr int kSlices = 16;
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

// The four lookups for a 32-bit word of the 16-byte block whose first byte has first_table
// more bytes of the block after it (15 for the first word, 3 for the last).
inline uint32_t slice(uint32_t w, int first_table) {
    return (kTables[first_table][w & 0xFF] ^ kTables[first_table - 1][(w >> 8) & 0xFF]) ^
           (kTables[first_table - 2][(w >> 16) & 0xFF] ^ kTables[first_table - 3][w >> 24]);
}

}  // namespace

uint32_t image_crc32(const void* data, size_t count, uint32_t start) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = start;
    // The register takes the bytes in the order they stand in memory, least significant first.
    using crypto::load32le;
    for (; count >= kSlices; count -= kSlices, p += kSlices) {
        const uint32_t w0 = crc ^ load32le(p);
        const uint32_t w1 = load32le(p + 4);
        const uint32_t w2 = load32le(p + 8);
        const uint32_t w3 = load32le(p + 12);
        // A balanced tree of XORs, so that only a few of them wait for the register.
        const uint32_t rest = (slice(w1, 11) ^ slice(w2, 7)) ^ slice(w3, 3);
        crc = slice(w0, 15) ^ rest;
    }
    for (; count > 0; --count, ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF];
    return crc;
}
