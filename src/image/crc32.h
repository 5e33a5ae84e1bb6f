// The record CRC: CRC-32/JAMCRC (reflected, polynomial 0xEDB88320, no final
// inversion), 0x340BC6D9 over "123456789". A record is intact when its crc
// field equals image_crc32 over its bytes from offset 4, started at kCrcStart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kCrcStart = 0xFFFFFFFF;

// The register after the last byte, not inverted; pass it back as start to continue over more bytes.
uint32_t image_crc32(const void* data, size_t count, uint32_t start);

// Continues *crc over count bytes that read(piece, n, offset) delivers in stack-sized pieces
// from offset on, so a record is checked without being held; false when a read fails (*crc
// then covers the pieces read).
template <typename Read>
bool image_crc32_pieces(Read read, uint64_t offset, uint64_t count, uint32_t* crc) {
    uint8_t piece[16 * 1024];
    for (uint64_t done = 0; done < count;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof piece, count - done));
        if (!read(piece, n, offset + done)) return false;
        *crc = image_crc32(piece, n, *crc);
        done += n;
    }
    return true;
}
