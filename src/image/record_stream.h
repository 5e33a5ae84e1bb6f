// A record streamed in large pieces: its CRC checked and its payload copied as the
// pieces come, so that a boot never holds a whole application image in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "image/container.h"
#include "image/crc32.h"
#include "os/io.h"

constexpr size_t kStreamPiece = 256 * 1024;

// A buffer for one piece, or none when memory is short: the caller fails that step.
inline std::unique_ptr<uint8_t[]> stream_piece_buffer() {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kStreamPiece]);
}

enum class Stream { intact, crc_failed, write_failed };

// Reads a record in pieces, checks its CRC over bytes 4 to its end and writes its
// payload to out (unless out is -1) as it goes. read(piece, count, offset in the record)
// is true when it delivered all count bytes; a short read, like a piece buffer that
// cannot be had, counts as a CRC failure. The caller removes what was written unless intact.
template <typename Read>
Stream copy_payload_checked(const RecordHeader& header, Read read, int out) {
    const std::unique_ptr<uint8_t[]> piece = stream_piece_buffer();
    if (!piece) return Stream::crc_failed;
    uint32_t crc = kCrcStart;
    for (uint64_t at = 4; at < header.total_length;) {
        const size_t count = std::min<uint64_t>(kStreamPiece, header.total_length - at);
        if (!read(piece.get(), count, at)) return Stream::crc_failed;
        crc = image_crc32(piece.get(), count, crc);
        const size_t skip = at < header.header_length ? std::min<uint64_t>(count, header.header_length - at) : 0;
        if (out >= 0 && !os::write_all(out, piece.get() + skip, count - skip)) return Stream::write_failed;
        at += count;
    }
    return crc == header.crc ? Stream::intact : Stream::crc_failed;
}
