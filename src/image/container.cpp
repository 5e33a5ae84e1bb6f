/*
 * Decodes the three image record header versions and finds tagged entries, such as the signature,
 * inside a header. It walks a multi-record image file to its first application or diagnostics
 * record, stopping at trailing fill bytes. It also decides whether a sub-image is already
 * installed. Installed sub-images live in slot files (application type) or in the flash partition
 * that flash_home gives. Installed reads either kind, and crc_over feeds its pieces to
 * image_crc32_pieces. is_same_version compares header bytes first and only then checks the
 * installed copy's CRC.
 */
#include "image/container.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "crypto/bytes.h"
#include "hw/flash.h"
#include "image/crc32.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "system/paths.h"

namespace {

// Installed records are checked in pieces of this size, on the stack.
constexpr uint32_t kCrcPiece = 16 * 1024;

// The partition that holds the installed sub-image of a flash type; false for other types.
bool flash_home(uint32_t type, FlashPartition* role) {
    static const struct {
        uint32_t type;
        FlashPartition role;
    } kHomes[] = {
        {kTypeBootLoader, FlashPartition::uboot},   {kTypeKernel, FlashPartition::kernel},
        {kTypeRootFs, FlashPartition::rfs},         {kTypeDeviceTree, FlashPartition::devicetree},
        {kTypeDiagnostics, FlashPartition::rescue},
    };
    for (const auto& home : kHomes) {
        if (home.type != type) continue;
        *role = home.role;
        return true;
    }
    return false;
}

}  // namespace

HeaderCheck decode_record_header(const uint8_t first[kRecordProbeLength], RecordHeader* h) {
    std::memcpy(h->head, first, kRecordHeadLength);
    // Fixed head: CRC at 0, length at 4, magic at 8, id at 12. The type is the magic with the
    // version 2 bit cleared.
    h->crc = crypto::load32be(first);
    h->len = crypto::load32be(first + 4);
    h->magic = crypto::load32be(first + 8);
    h->id = crypto::load32be(first + 12);
    h->type = h->magic & ~kMagicVersion2;
    uint64_t total;  // wide, so that a sum that wraps in 32 bits shows
    if (crypto::load32be(first + 16) == kHdr3Marker) {
        h->version = 3;
        h->header_length = crypto::load16be(first + 22);
        // For version 3 the length field counts everything after the CRC, length, magic and id
        // words: len 0x200 gives 0x210 in all.
        total = uint64_t{h->len} + 16;
    } else if (h->magic & kMagicVersion2) {
        h->version = 2;
        h->header_length = crypto::load16be(first + 18);
        total = uint64_t{h->header_length} + h->len;
    } else {
        h->version = 1;
        h->header_length = kRecordHeadLength;
        // Version 1 example: len 0x100 gives total 0x110 and payload 0x100.
        total = uint64_t{kRecordHeadLength} + h->len;
    }
    // Fields are filled before the checks, so on a fault total_length and payload_length can hold
    // wrapped values. Callers must look at the result first.
    h->total_length = static_cast<uint32_t>(total);
    h->payload_length = h->total_length - h->header_length;
    if (h->header_length < kRecordHeadLength) return HeaderCheck::header_too_short;
    // A version 2 header of 0x40 with len 0xFFFFFFF0 sums to 0x100000030, which is rejected here.
    if (total > std::numeric_limits<uint32_t>::max()) return HeaderCheck::length_wraps;
    if (total < h->header_length) return HeaderCheck::total_below_header;
    return HeaderCheck::ok;
}

const char* header_check_text(HeaderCheck check) {
    switch (check) {
        case HeaderCheck::ok:
            return "header is sound";
        case HeaderCheck::header_too_short:
            return "header length below 16 bytes";
        case HeaderCheck::total_below_header:
            return "record length below its header length";
        case HeaderCheck::length_wraps:
            return "record length beyond 4 GiB";
    }
    return "unknown header fault";
}

// Entries start after the probe bytes, each as tag, length (counting these 4 bytes), then data. A
// length below 4 would never advance, and one past the header end would overrun, so both give -1
// even after a match. When a tag repeats, the last entry wins.
int find_header_entry(const uint8_t* header, uint32_t header_length, uint16_t tag, HeaderEntry* entry) {
    int found = 0;
    uint32_t offset = kRecordProbeLength;
    while (offset < header_length) {
        if (header_length - offset < 4) return -1;
        const uint16_t length = crypto::load16be(header + offset + 2);
        if (length < 4 || length > header_length - offset) return -1;
        if (crypto::load16be(header + offset) == tag) {
            *entry = {offset, length};
            found = 1;
        }
        offset += length;
    }
    return found;
}

int find_signature(const uint8_t* header, uint32_t header_length, const uint8_t** signature, uint16_t* length) {
    HeaderEntry entry;
    const int found = find_header_entry(header, header_length, kSignatureTag, &entry);
    if (found <= 0) return found;
    // A signature entry is tag, length, a 16-bit size, then the signature: an entry of length 70
    // allows up to 64 signature bytes.
    if (entry.length < 6) return -1;
    const uint16_t size = crypto::load16be(header + entry.offset + 4);
    if (size > entry.length - 6) return -1;
    *signature = header + entry.offset + 6;
    *length = size;
    return 1;
}

bool TrailingPadding::starts_at(uint64_t offset) {
    uint8_t fill;
    // Only 0xFF, 0x00 and 0x1A count as fill; any other byte ends the question at once.
    if (os::pread_up_to(fd_, &fill, 1, offset) != 1 || (fill != 0xFF && fill != 0x00 && fill != 0x1A)) return false;
    // A position inside the run already scanned gets the stored answer, so repeated probes along
    // one run cost a single scan.
    if (fill == fill_ && offset >= run_start_ && offset < run_end_) return run_ends_file_;
    fill_ = fill;
    run_start_ = offset;
    uint8_t piece[kCrcPiece];
    for (;;) {
        const size_t n = os::pread_up_to(fd_, piece, sizeof piece, offset);
        const uint8_t* other = std::find_if(piece, piece + n, [fill](uint8_t b) { return b != fill; });
        offset += other - piece;
        // n of 0 means end of file; a run ends the file only when no other byte came before it.
        if (n == 0 || other != piece + n) {
            run_end_ = offset;
            run_ends_file_ = n == 0;
            return run_ends_file_;
        }
    }
}

int find_bootable_subimage(int fd, RecordHeader* header, uint64_t* offset) {
    uint64_t position = 0;
    uint8_t first[kRecordProbeLength];
    TrailingPadding padding(fd);
    // The walk also ends quietly when fewer than a probe's bytes remain, or when the rest of the
    // file is fill.
    while (os::pread_all(fd, first, sizeof first, position) && !padding.starts_at(position)) {
        const HeaderCheck check = decode_record_header(first, header);
        if (check != HeaderCheck::ok) {
            os::eprintf("Image record at offset %llu is malformed: %s\n", static_cast<unsigned long long>(position),
                        header_check_text(check));
            return 0;
        }
        if (header->type == kTypeApplication || header->type == kTypeDiagnostics) {
            *offset = position;
            return 1;
        }
        position += header->total_length;  // at least 16: the walk always advances
    }
    return 0;
}

int read_installed_header(uint32_t type, uint8_t dest[kRecordHeadLength], int slot) {
    // Zeros first, so every early return and every failed or short read leaves an all-zero head.
    std::memset(dest, 0, kRecordHeadLength);
    if (type == kTypeApplication) {
        os::UniqueFd file(os::open(slot_path(slot).c_str(), O_RDONLY));
        if (!file.valid()) return 0;
        // A short slot file still gives 1, with its missing bytes left zero.
        os::pread_up_to(file.get(), dest, kRecordHeadLength, 0);
        return 1;
    }
    FlashPartition role;
    if (!flash_home(type, &role)) {
        os::printf("Unknown image type 0x%x \n", type);
        return 0;
    }
    // The boot loader's head is read from its version block; every other partition holds its
    // record at offset 0.
    const uint32_t offset = type == kTypeBootLoader ? kVersionBlockOffset : 0;
    flash_read(dest, flash_fd(role), offset, kRecordHeadLength);  // a failure leaves the zeros
    return 1;
}

namespace {

// Where an installed sub-image lies: a slot file or a flash partition.
struct Installed {
    int fd;
    bool flash;
    bool read(uint8_t* dest, uint32_t count, uint64_t offset) const {
        if (flash)
            return offset + count <= UINT32_MAX && flash_read(dest, fd, static_cast<uint32_t>(offset), count) == 0;
        return os::pread_all(fd, dest, count, offset);
    }
};

// Continues crc over count installed bytes from offset, read in pieces; false when a read fails.
bool crc_over(const Installed& source, uint64_t offset, uint64_t count, uint32_t* crc) {
    return image_crc32_pieces(
        [&](uint8_t* piece, uint32_t n, uint64_t at) { return source.read(piece, n, at); }, offset, count, crc);
}

// A whole record at offset 0 whose CRC holds.
bool record_intact(const Installed& source) {
    uint8_t first[kRecordProbeLength];
    RecordHeader header;
    if (!source.read(first, sizeof first, 0) || decode_record_header(first, &header) != HeaderCheck::ok) return false;
    uint32_t crc = kCrcStart;
    // The CRC covers everything after its own 4 bytes. decode_record_header's ok keeps
    // total_length at 16 or more, so the count cannot underflow.
    return crc_over(source, 4, header.total_length - 4, &crc) && crc == header.crc;
}

// The boot loader keeps no header on flash: the new record's header and the installed payload must
// make up a record with the new record's CRC.
bool boot_loader_intact(const RecordHeader& header, const uint8_t* header_bytes) {
    // The new header's bytes after the CRC start the sum. It then continues over payload_length
    // bytes from the start of the uboot partition.
    uint32_t crc = image_crc32(header_bytes + 4, header.header_length - 4, kCrcStart);
    return crc_over({flash_fd(FlashPartition::uboot), true}, 0, header.payload_length, &crc) && crc == header.crc;
}

bool installed_intact(const RecordHeader& header, const uint8_t* header_bytes, int slot) {
    if (header.type == kTypeApplication) return slot_is_whole(slot);
    if (header.type == kTypeBootLoader) return boot_loader_intact(header, header_bytes);
    FlashPartition role;
    // Types without a flash home count as not intact.
    return flash_home(header.type, &role) && record_intact({flash_fd(role), true});
}

}  // namespace

int slot_is_whole(int slot) {
    os::UniqueFd file(os::open(slot_path(slot).c_str(), O_RDONLY));
    return file.valid() && record_intact({file.get(), false}) ? 1 : 0;
}

int is_same_version(const RecordHeader& header, const uint8_t* header_bytes, int slot) {
    uint8_t installed[kRecordHeadLength];
    if (!read_installed_header(header.type, installed, slot)) return 0;
    // The boot loader's version block keeps no CRC of its own.
    const uint32_t from = header.type == kTypeBootLoader ? 4 : 0;
    if (std::memcmp(header.head + from, installed + from, kRecordHeadLength - from) != 0) return 0;
    // Matching head bytes are not enough: the installed copy must also pass its CRC check.
    return installed_intact(header, header_bytes, slot) ? 1 : 0;
}
