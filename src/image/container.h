// Image containers: sub-image records placed back to back, each a header of
// one of three versions followed by its payload. Every field is big-endian.
//
// The first 16 bytes of every header: crc, len, magic, id. Readers take the
// first 24 bytes and decide the version in this order:
//   bytes 16..19 are "HDR3"  -> version 3, header length at 22, total = len + 16
//   bit 31 of magic is set   -> version 2, header length at 18, total = header length + len
//   otherwise                -> version 1, header length 16,   total = 16 + len
// Version 3 headers carry entries from offset 24: tag (16 bits), entry length
// (16 bits, counting these 4 bytes), value.
//
// Containers come from USB sticks and serial lines, so every reader treats the
// lengths as hostile: it fails rather than loop, read outside the record or
// allocate what the header asks for.
#pragma once

#include <cstdint>

// Sub-image types: magic with bit 31 cleared.
constexpr uint32_t kTypeApplication = 0x01706774;
constexpr uint32_t kTypeBootLoader = 0x02706774;
constexpr uint32_t kTypeKernel = 0x03706774;
constexpr uint32_t kTypeRootFs = 0x04706774;
constexpr uint32_t kTypeDeviceTree = 0x05706774;
constexpr uint32_t kTypeDiagnostics = 0x06706774;
constexpr uint32_t kTypeVelta = 0x08706774;

constexpr uint32_t kMagicVersion2 = 0x80000000;
constexpr uint32_t kHdr3Marker = 0x48445233;  // "HDR3"
constexpr uint32_t kRecordProbeLength = 24;   // what a reader takes to decide the version
constexpr uint32_t kRecordHeadLength = 16;    // crc, len, magic, id
// The boot loader goes to flash without its header; its image carries a copy of
// the header's first 16 bytes here, which is read back as the installed header.
constexpr uint32_t kVersionBlockOffset = 240;
constexpr uint16_t kSignatureTag = 3;

enum class HeaderCheck { ok, header_too_short, total_below_header, length_wraps };

struct RecordHeader {
    uint8_t head[kRecordHeadLength];  // crc, len, magic, id as stored
    uint32_t crc;
    uint32_t len;
    uint32_t magic;  // as stored, bit 31 included
    uint32_t id;     // version a.b.c.d, a in the most significant byte
    uint32_t type;   // magic with bit 31 cleared
    int version;     // header version 1, 2 or 3
    uint32_t header_length;
    uint32_t payload_length;
    uint32_t total_length;
};

// Decodes the first 24 bytes of a record. Anything but ok leaves lengths that do
// not describe a record: a header shorter than the common fields, a total below
// the header, or a 32-bit sum that wraps.
HeaderCheck decode_record_header(const uint8_t first[kRecordProbeLength], RecordHeader* header);
// One line's worth of why a header was refused.
const char* header_check_text(HeaderCheck check);

// The last entry with the tag in a version 3 header held whole in memory.
// 1 found, 0 absent, -1 malformed (an entry shorter than 4 bytes or running past the header).
struct HeaderEntry {
    uint32_t offset;  // from the start of the header
    uint16_t length;  // counting the tag and length fields
};
int find_header_entry(const uint8_t* header, uint32_t header_length, uint16_t tag, HeaderEntry* entry);

// The signature of a version 3 header: the last tag-3 entry, holding a 16-bit
// length and that many bytes. 1 found, 0 absent, -1 malformed (also when the
// signature runs past its entry).
int find_signature(const uint8_t* header, uint32_t header_length, const uint8_t** signature, uint16_t* length);

// Whether a file's bytes from an offset to its end are all one fill byte (0xFF as
// erased flash, 0x00, or 0x1A as XMODEM pads): padding, which ends a container.
// A walk asks at every record; the run of one fill byte that an answer read through
// serves every later offset inside it, so a walk reads each byte of the file about once
// however many records the run holds.
class TrailingPadding {
  public:
    explicit TrailingPadding(int fd) : fd_(fd) {}
    bool starts_at(uint64_t offset);

  private:
    int fd_;
    uint8_t fill_ = 0;
    uint64_t run_start_ = 0;  // bytes run_start_ up to run_end_ are all fill_; none at first
    uint64_t run_end_ = 0;
    bool run_ends_file_ = false;  // nothing but the end of the file follows the run
};

// The first application or diagnostics record of an open container, walking
// from offset 0. 1 found, with its header and the offset of its first byte;
// 0 when the end of the file comes first (a last fragment of fewer than 24
// bytes and trailing padding count as the end) or a malformed header stops the
// walk (reported on standard error).
int find_bootable_subimage(int fd, RecordHeader* header, uint64_t* offset);

// The first 16 header bytes of the installed sub-image of a type: the slot file
// (image1 or image2) for the application, offset 0 of the type's partition, or
// the version block for the boot loader. The destination is zeros when nothing
// was read. 1 when a header was read (for flash even when the flash read failed),
// 0 for a missing slot file or an unknown type.
int read_installed_header(uint32_t type, uint8_t dest[kRecordHeadLength], int slot);

// 1 when the installed sub-image of the new record's type has the same header
// (len, magic and id for the boot loader, all 16 bytes for the others) and is
// intact: its CRC holds over what is installed, read in pieces. The boot loader
// is checked as the new record's header followed by the installed payload, so
// header_bytes holds the new record's whole header.
int is_same_version(const RecordHeader& header, const uint8_t* header_bytes, int slot);

// 1 when image slot 1 or 2 holds a whole record whose CRC holds, read in pieces.
int slot_is_whole(int slot);
