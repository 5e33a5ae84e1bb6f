// The record CRC: CRC-32/JAMCRC (reflected, polynomial 0xEDB88320, no final
// inversion), 0x340BC6D9 over "123456789". A record is intact when its crc
// field equals image_crc32 over its bytes from offset 4, started at kCrcStart.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCrcStart = 0xFFFFFFFF;

// The register after the last byte, not inverted; pass it back as start to continue over more bytes.
uint32_t image_crc32(const void* data, size_t count, uint32_t start);
