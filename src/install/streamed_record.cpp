/*
 * Reads one record of a container file twice through a single piece buffer, so the record is never
 * held whole. survey streams it once, folding the bytes after the first four into a CRC, keeping
 * the header bytes and hashing the payload into digest_. copy hands back a closure that re-reads
 * the record in strict order through piece. Each piece is checked against what survey kept, and
 * the re-hashed payload is compared at the last piece. survey must finish before a copy starts,
 * since both share sha_, next_ and differs_.
 */
#include "install/streamed_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "image/crc32.h"
#include "os/io.h"

// The nothrow allocation leaves piece_ null on failure, which allocated() reports. header_ is
// sized to at least kRecordProbeLength, so header_bytes always offers that many bytes even when
// the header is shorter.
StreamedRecord::StreamedRecord(int fd, uint64_t position, const RecordHeader& header, uint64_t available)
    : fd_(fd),
      position_(position),
      header_fields_(header),
      available_(available),
      piece_(new (std::nothrow) uint8_t[kInstallPiece]),
      header_(std::max(header.header_length, kRecordProbeLength), 0) {}

// A survey keeps the header bytes of the piece at offset at, a copy compares them; the payload
// bytes go into the digest.
void StreamedRecord::take(uint64_t at, uint32_t count, bool surveying) {
    const uint64_t end = at + count;
    // Splits the piece at the header's end: with header_length 24 and a piece of 65536 at offset
    // 0, bytes 0..23 are kept or compared and bytes 24..65535 (65512 of them) are hashed.
    const uint64_t header_end = std::min<uint64_t>(end, header_fields_.header_length);
    if (at < header_end) {
        uint8_t* kept = header_.data() + at;
        const size_t n = static_cast<size_t>(header_end - at);
        if (surveying)
            std::memcpy(kept, piece_.get(), n);
        else if (std::memcmp(kept, piece_.get(), n) != 0)
            differs_ = true;
    }
    const uint64_t payload_at = std::max<uint64_t>(at, header_fields_.header_length);
    if (payload_at < end) SHA256_update(&sha_, piece_.get() + (payload_at - at), static_cast<int>(end - payload_at));
}

bool StreamedRecord::survey(uint32_t* crc) {
    *crc = kCrcStart;
    SHA256_init(&sha_);
    for (uint64_t at = 0; at < available_;) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kInstallPiece, available_ - at));
        const size_t got = os::pread_up_to(fd_, piece_.get(), count, position_ + at);
        // The CRC leaves out bytes 0 to 3 and also covers a short read: at 0 with 65536 bytes got,
        // skip is 4 and the CRC takes 65532 bytes. A short read still adds to the CRC before
        // returning false.
        if (at + got > 4) {
            const size_t skip = at < 4 ? static_cast<size_t>(4 - at) : 0;
            *crc = image_crc32(piece_.get() + skip, got - skip, *crc);
        }
        if (got != count) return false;
        take(at, count, true);
        at += count;
    }
    SHA256_final(&sha_, digest_);
    // Reports a whole read only when the file held the record's full total_length.
    return available_ == header_fields_.total_length;
}

RecordPieces StreamedRecord::copy(uint64_t from) {
    return [this, from](uint64_t at, uint32_t count) {
        // A copy that starts over (a slot written in place after its temporary did not fit) checks anew.
        if (at == 0) {
            next_ = from;
            differs_ = false;
            SHA256_init(&sha_);
        }
        return piece(from + at, count);
    };
}

const uint8_t* StreamedRecord::piece(uint64_t at, uint32_t count) {
    const uint64_t total = header_fields_.total_length;
    // Pieces must come exactly in sequence, at most one buffer long, and never past the record's
    // end; anything else is refused with EIO.
    if (at != next_ || count > kInstallPiece || count > total - at) {
        errno = EIO;
        return nullptr;
    }
    errno = 0;
    if (!os::pread_all(fd_, piece_.get(), count, position_ + at)) {
        // A read that meets the end of the file leaves errno at 0, so EIO is set to report it.
        if (errno == 0) errno = EIO;  // the file ends early now
        return nullptr;
    }
    take(at, count, false);
    next_ = at + count;
    // The payload digest can only be checked once every byte has passed, so a changed payload is
    // caught at the last piece at the latest.
    if (next_ == total) {
        uint8_t digest[SHA256_DIGEST_SIZE];
        SHA256_final(&sha_, digest);
        if (std::memcmp(digest, digest_, sizeof digest) != 0) differs_ = true;
    }
    // differs_ stays set, so every later piece fails until the copy starts over at 0.
    if (differs_) {
        errno = EIO;
        return nullptr;
    }
    return piece_.get();
}
