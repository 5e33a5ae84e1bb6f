// An application or VELTA record read from its container in pieces, never held whole. A survey
// reads it once for its CRC, the SHA-256 of its payload and its header, which is kept; a copy
// reads it again and hands out its last piece only when every byte matched the survey's, so
// that what is installed is what was checked even when the file changes in between.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/sha256.h"
#include "image/container.h"
#include "install/installer.h"

class StreamedRecord {
  public:
    // available: the bytes of the record that the file holds, at most its total length.
    StreamedRecord(int fd, uint64_t position, const RecordHeader& header, uint64_t available);

    // False when the piece buffer cannot be had.
    bool allocated() const { return piece_ != nullptr; }
    // Reads the record once. *crc covers bytes 4 up to what could be read; true when the whole
    // record was read.
    bool survey(uint32_t* crc);
    // After a whole survey: the header (at least 24 bytes) and the payload's digest.
    const uint8_t* header_bytes() const { return header_.data(); }
    const uint8_t* payload_digest() const { return digest_; }

    // The record from byte from on, read again in order in pieces of at most kInstallPiece:
    // nullptr with errno set when a read fails, or with EIO once a byte differs from the survey's,
    // at the last piece at the latest. Asking for piece 0 again starts the copy over.
    RecordPieces copy(uint64_t from);

  private:
    const uint8_t* piece(uint64_t at, uint32_t count);
    void take(uint64_t at, uint32_t count, bool surveying);

    int fd_;
    uint64_t position_;
    RecordHeader header_fields_;
    uint64_t available_;
    std::unique_ptr<uint8_t[]> piece_;
    std::vector<uint8_t> header_;
    SHA256Context sha_{};
    uint8_t digest_[SHA256_DIGEST_SIZE]{};
    uint64_t next_ = 0;  // the next byte of the record a copy expects
    bool differs_ = false;
};
