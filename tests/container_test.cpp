/*
 * Checks the image record format and the system's readers of it. The CRC routine is compared with
 * a bit-by-bit reference, and header decoding is tried across the three header versions and their
 * length rules. Version 3 header entries are searched for the signature, containers in a board
 * file are walked for the bootable record, and a new record's header is compared with what is
 * installed on flash or in a slot file. Records come from build_record() through record(), while
 * probe(), v3_header() and entry() build hand-made or malformed bytes that the writer would not
 * produce.
 */
#include "image/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "hw/flash.h"
#include "image/crc32.h"
#include "image/record_writer.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "support/board_fixture.h"
#include "support/bytes.h"

namespace {

// The CRC as the format defines it: bit by bit, least significant bit first.
uint32_t crc_bit_by_bit(const uint8_t* data, size_t count, uint32_t crc) {
    // Processes each byte least significant bit first. It applies no final inversion, so a result
    // can be passed back as the start value to continue over more data, which the split test
    // relies on.
    for (size_t i = 0; i < count; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t data_bit = (data[i] >> bit) & 1;
            crc = ((crc ^ data_bit) & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so failures repeat.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes record(uint32_t type, uint32_t id, int version, size_t payload_length,
             std::vector<HeaderEntryValue> entries = {}) {
    // The payload is seeded by type ^ id, so the same type and id always give the same payload.
    Bytes payload = random_bytes(payload_length, type ^ id);
    return build_record(type, id, version, entries, payload.data(), static_cast<uint32_t>(payload.size()));
}

// The first 24 bytes of a header with the given words; the rest of the probe is zero.
Bytes probe(uint32_t len, uint32_t magic, uint32_t word16 = 0, uint32_t word20 = 0) {
    // The CRC word at offset 0 is left zero because the decoder does not check it. Bytes from 24
    // on stay zero.
    Bytes b(kRecordProbeLength, 0);
    crypto::store32be(b.data() + 4, len);
    crypto::store32be(b.data() + 8, magic);
    // Every probe carries the same id, 0x01020304, which the decode test checks.
    crypto::store32be(b.data() + 12, 0x01020304);
    crypto::store32be(b.data() + 16, word16);
    crypto::store32be(b.data() + 20, word20);
    return b;
}

TEST(ImageCrc, MatchesTheCheckValueAndTheBitwiseDefinitionAtEveryLengthAndSplit) {
    const char* digits = "123456789";
    // A zero-length input must return the start value unchanged.
    EXPECT_EQ(image_crc32(digits, 9, kCrcStart), 0x340BC6D9u);
    EXPECT_EQ(image_crc32(digits, 0, kCrcStart), kCrcStart);

    // Lengths around the 8-byte stride, from every alignment, and continued from any split point.
    const Bytes data = random_bytes(300, 7);
    // Start offsets 0 to 7 cover every alignment, and lengths up to 40 minus the offset cross the
    // 8-byte stride several times.
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; n + start <= 40; ++n)
            ASSERT_EQ(image_crc32(data.data() + start, n, kCrcStart), crc_bit_by_bit(data.data() + start, n, kCrcStart))
                << "offset " << start << " length " << n;
    }
    const uint32_t whole = crc_bit_by_bit(data.data(), data.size(), kCrcStart);
    // Splitting anywhere from 0 to 300 and continuing from the first part's CRC must give the CRC
    // of the whole.
    for (size_t split = 0; split <= data.size(); ++split) {
        uint32_t crc = image_crc32(data.data(), split, kCrcStart);
        ASSERT_EQ(image_crc32(data.data() + split, data.size() - split, crc), whole) << "split at " << split;
    }
}

TEST(ImageCrc, AnEmptyVersion1RecordCoversExactlyLenMagicAndId) {
    const Bytes r = record(kTypeKernel, 0x01020304, 1, 0);
    // An empty version 1 record is only the CRC word followed by len, magic and id.
    ASSERT_EQ(r.size(), 16u);
    // The CRC covers bytes 4 to 15, everything after its own word.
    EXPECT_EQ(crypto::load32be(r.data()), crc_bit_by_bit(r.data() + 4, 12, kCrcStart));
}

struct DecodeCase {
    const char* description;
    Bytes first;
    HeaderCheck check;
    // Cases that fail decoding leave these fields at zero, and the loop does not check them.
    int version = 0;
    uint32_t type = 0;
    uint32_t header_length = 0;
    uint32_t payload_length = 0;
    uint32_t total_length = 0;
};

TEST(DecodeRecordHeader, DecidesTheVersionInOrderAndRefusesInconsistentLengths) {
    const uint32_t hdr3 = kHdr3Marker;
    // Worked lengths: in version 3, len counts everything after the first 16 bytes, so len 0x10000
    // with header length 0x100 gives total 0x10010 and payload 0x10010 - 0x100 = 0xFF10. In
    // versions 1 and 2, len is the payload, so 100 with header 0x20 gives total 0x84, and 5 with
    // the fixed 16-byte header gives 21. 0xFFFFFFEF + 16 just reaches 0xFFFFFFFF, while 0xFFFFFFF0
    // + 16 wraps, and 0xEF + 16 = 0xFF is below the 0x100 header.
    const DecodeCase cases[] = {
        {"version 3 by its marker", probe(0x10000, kTypeKernel, hdr3, 0x0100), HeaderCheck::ok, 3, kTypeKernel, 0x100,
         0xFF10, 0x10010},
        {"version 3 whatever bit 31 holds", probe(0x10000, kTypeKernel | kMagicVersion2, hdr3, 0x0100), HeaderCheck::ok,
         3, kTypeKernel, 0x100, 0xFF10, 0x10010},
        {"version 2: bit 31 without the marker", probe(100, 0x81706774, 0x00000020), HeaderCheck::ok, 2,
         kTypeApplication, 0x20, 100, 0x84},
        {"version 1", probe(5, kTypeRootFs), HeaderCheck::ok, 1, kTypeRootFs, 16, 5, 21},
        {"version 1 whose payload starts with HDR3 reads as version 3", probe(0x20, kTypeRootFs, hdr3, 0x0018),
         HeaderCheck::ok, 3, kTypeRootFs, 0x18, 0x18, 0x30},
        {"version 3 with the largest len", probe(0xFFFFFFEF, kTypeVelta, hdr3, 0x0018), HeaderCheck::ok, 3, kTypeVelta,
         0x18, 0xFFFFFFE7, 0xFFFFFFFF},
        {"version 2 with header length 0 and len 0", probe(0, 0x81706774), HeaderCheck::header_too_short},
        {"version 2 with header length 15", probe(0, 0x81706774, 0x0000000F), HeaderCheck::header_too_short},
        {"version 3 with header length 8", probe(0x100, kTypeKernel, hdr3, 0x0008), HeaderCheck::header_too_short},
        {"version 3 len below header length - 16", probe(0xEF, kTypeKernel, hdr3, 0x0100),
         HeaderCheck::total_below_header},
        {"version 3 len wraps when 16 is added", probe(0xFFFFFFF0, kTypeKernel, hdr3, 0x0018),
         HeaderCheck::length_wraps},
        {"version 2 lengths whose sum wraps", probe(0xFFFFFFF0, 0x81706774, 0x0000FFFF), HeaderCheck::length_wraps},
        {"version 1 len that wraps", probe(0xFFFFFFF0, kTypeKernel), HeaderCheck::length_wraps},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.description);
        RecordHeader h;
        // The decoder is called a second time only to put its result's text in the failure
        // message.
        ASSERT_EQ(decode_record_header(c.first.data(), &h), c.check)
            << header_check_text(decode_record_header(c.first.data(), &h));
        // magic and the 16-byte head are filled in even when decoding fails, so they are checked
        // before the early continue.
        EXPECT_EQ(h.magic, crypto::load32be(c.first.data() + 8));
        EXPECT_EQ(std::memcmp(h.head, c.first.data(), 16), 0);
        if (c.check != HeaderCheck::ok) continue;
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.id, 0x01020304u);
        EXPECT_EQ(h.header_length, c.header_length);
        EXPECT_EQ(h.payload_length, c.payload_length);
        EXPECT_EQ(h.total_length, c.total_length);
    }
}

TEST(DecodeRecordHeader, AgreesWithTheWriterForEveryVersion) {
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        const Bytes r = record(kTypeDeviceTree, 0xFF000001, version, 77, {{9, Bytes(10, 0xAA)}});
        RecordHeader h;
        ASSERT_EQ(decode_record_header(r.data(), &h), HeaderCheck::ok);
        EXPECT_EQ(h.version, version);
        EXPECT_EQ(h.type, kTypeDeviceTree);
        EXPECT_EQ(h.payload_length, 77u);
        EXPECT_EQ(h.total_length, r.size());
        // The CRC the decoder reads must equal the CRC of every byte after the first word.
        EXPECT_EQ(h.crc, image_crc32(r.data() + 4, r.size() - 4, kCrcStart));
    }
}

// A version 3 header with raw entry bytes after the first 24.
Bytes v3_header(const Bytes& entry_bytes) {
    // A len of 0 and header length 0 are placeholders. The header length at bytes 22 to 23 is
    // overwritten with the real size once the entries are appended.
    Bytes h = concat({probe(0, kTypeKernel, kHdr3Marker, 0), entry_bytes});
    crypto::store16be(h.data() + 22, static_cast<uint16_t>(h.size()));
    return h;
}

// The length field counts the 4 tag and length bytes too, so entry(3, 9, {0, 3, 1, 2, 3}) is 9
// bytes. A signature value starts with its own 16-bit length.
Bytes entry(uint16_t tag, uint16_t length, const Bytes& value) {
    Bytes fields(4);
    crypto::store16be(fields.data(), tag);
    crypto::store16be(fields.data() + 2, length);
    return concat({fields, value});
}

struct SignatureCase {
    const char* description;
    Bytes entries;
    int result;
    Bytes signature;
};

TEST(HeaderEntries, FindTheLastSignatureAndRefuseEntriesThatDoNotAdvanceOrOverrun) {
    // A result of 1 means a signature was found, 0 means there are no signature entries, and -1
    // means the entries are malformed. Lengths 0 and 3 are below the 4-byte tag and length fields,
    // so they cannot advance. Two leftover bytes cannot hold an entry, and a signature's inner
    // length may not reach past its entry.
    const SignatureCase cases[] = {
        {"no entries", {}, 0, {}},
        {"one signature", entry(3, 9, {0, 3, 1, 2, 3}), 1, {1, 2, 3}},
        {"other tags are stepped over",
         concat({entry(4, 6, {7, 7}), entry(3, 8, {0, 2, 5, 6}), entry(9, 4, {})}),
         1,
         {5, 6}},
        {"the last of two signatures counts", concat({entry(3, 7, {0, 1, 1}), entry(3, 7, {0, 1, 2})}), 1, {2}},
        {"an empty signature", entry(3, 6, {0, 0}), 1, {}},
        {"an entry of length 0", concat({entry(3, 7, {0, 1, 1}), entry(5, 0, {})}), -1, {}},
        {"an entry of length 3", entry(5, 3, {0}), -1, {}},
        {"an entry running past the header", entry(5, 40, {1, 2}), -1, {}},
        {"two bytes left after the last entry", concat({entry(3, 7, {0, 1, 1}), Bytes{0, 3}}), -1, {}},
        {"a signature entry too short for its length field", entry(3, 5, {0}), -1, {}},
        {"a signature running past its entry", entry(3, 8, {0, 3, 1, 2}), -1, {}},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.description);
        const Bytes h = v3_header(c.entries);
        const uint8_t* sig = nullptr;
        // sig and length start at values the function cannot leave unchanged on success, so a
        // missing write shows up.
        uint16_t length = 0xFFFF;
        ASSERT_EQ(find_signature(h.data(), static_cast<uint32_t>(h.size()), &sig, &length), c.result);
        if (c.result != 1) continue;
        EXPECT_EQ(Bytes(sig, sig + length), c.signature);
    }
}

// Containers in a board file, walked by the system's own reader.
class ContainerFileTest : public BoardTest {
  protected:
    void write(const Bytes& bytes) {
        std::string contents(bytes.begin(), bytes.end());
        put("/tmp/image", contents);
    }
    // EXPECT is used instead of ASSERT because gtest's ASSERT needs a function returning void.
    int find(RecordHeader* h, uint64_t* offset) {
        os::UniqueFd fd(os::open("/tmp/image", O_RDONLY));
        EXPECT_TRUE(fd.valid());
        return find_bootable_subimage(fd.get(), h, offset);
    }
};

struct FindCase {
    const char* description;
    Bytes container;
    int found;
    uint32_t type;
    uint64_t offset;
    const char* error;  // on standard error, "" for none
};

TEST_F(ContainerFileTest, FindBootableSubimageSkipsOtherRecordsAndStopsAtTheEndOrAtAMalformedHeader) {
    // The kernel is a version 3 record with a 200-byte header entry, so skipping it depends on its
    // total length being decoded right.
    const Bytes kernel = record(kTypeKernel, 1, 3, 1000, {{0, Bytes(200)}});
    const Bytes rfs = record(kTypeRootFs, 1, 2, 33);
    const Bytes app = record(kTypeApplication, 2, 1, 50);
    const Bytes diags = record(kTypeDiagnostics, 3, 2, 10);
    Bytes app_v2_bit = app;
    // Setting bit 31 turns the version 1 application header into a version 2 one.
    crypto::store32be(app_v2_bit.data() + 8, kTypeApplication | kMagicVersion2);
    crypto::store16be(app_v2_bit.data() + 18, 16);  // version 2 with a 16-byte header: same layout
    Bytes zeros_v2 = probe(0, kTypeKernel | kMagicVersion2);
    const Bytes sub_padding(1024, 0x1A);  // XMODEM fills its last block with SUB bytes
    // The first 500 bytes of the kernel record, so its declared length runs past the end of the
    // file.
    const Bytes cut_kernel(kernel.begin(), kernel.begin() + 500);

    // The walk stops silently at the end of the file, at a truncated record and at padding. Only a
    // header that decodes as malformed is reported. Offset 53 in the last case is rfs.size(),
    // where the zero header starts after the rfs record.
    const FindCase cases[] = {
        {"an empty file", {}, 0, 0, 0, ""},
        {"a fragment shorter than 24 bytes", Bytes(app.begin(), app.begin() + 23), 0, 0, 0, ""},
        {"an application record alone", app, 1, kTypeApplication, 0, ""},
        {"a kernel, then the application", concat({kernel, app}), 1, kTypeApplication, kernel.size(), ""},
        {"kernel and rfs, then diagnostics", concat({kernel, rfs, diags, app}), 1, kTypeDiagnostics,
         kernel.size() + rfs.size(), ""},
        {"bit 31 of magic is not part of the type", concat({rfs, app_v2_bit}), 1, kTypeApplication, rfs.size(), ""},
        {"no bootable record", concat({kernel, rfs}), 0, 0, 0, ""},
        {"a bootable record after SUB padding is never reached", concat({kernel, sub_padding, app}), 0, 0, 0, ""},
        {"a kernel cut short", cut_kernel, 0, 0, 0, ""},
        {"a kernel, then erased flash to the end", concat({kernel, Bytes(3000, 0xFF)}), 0, 0, 0, ""},
        {"an application record cut short is still found", Bytes(app.begin(), app.begin() + 30), 1, kTypeApplication, 0,
         ""},
        {"a version 2 header of zeros", concat({rfs, zeros_v2, app}), 0, 0, 0,
         "Image record at offset 53 is malformed: header length below 16 bytes\n"},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.description);
        write(c.container);
        sim::clear_console_output();
        RecordHeader h{};
        // 99 is a sentinel, so a found record must have its offset written.
        uint64_t offset = 99;
        ASSERT_EQ(find(&h, &offset), c.found);
        EXPECT_EQ(console(), c.error);
        if (!c.found) continue;
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(offset, c.offset);
        // The head must be the record's own first 16 bytes, taken from the offset where it was
        // found.
        EXPECT_EQ(std::memcmp(h.head, c.container.data() + offset, 16), 0);
    }
}

// Installed headers read back from flash and from the slot files.
class InstalledHeaderTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // The partitions are opened before any test writes to them through flash_fd().
        flash_open_partitions();
    }
    void flash(FlashPartition role, uint32_t offset, const Bytes& bytes) {
        // flash_write() must return 0 for the write to count.
        ASSERT_EQ(flash_write(bytes.data(), flash_fd(role), offset, static_cast<uint32_t>(bytes.size()), 0), 0);
    }
    void slot_file(int slot, const Bytes& bytes) { put("/user/images/image" + std::to_string(slot), bytes); }
};

struct SameVersionCase {
    const char* description;
    int slot;
    std::function<void(Bytes&)> change;  // applied to the new record's first 16 bytes
    int same;
};

// The same-version answer for a new record (changed in its first 16 bytes).
int same_version(Bytes record, const std::function<void(Bytes&)>& change, int slot) {
    // The record is taken by value, so the change never touches the installed bytes the caller
    // passes. A change that breaks decoding gives -1 rather than an answer from is_same_version().
    change(record);
    RecordHeader h;
    if (decode_record_header(record.data(), &h) != HeaderCheck::ok) return -1;
    return is_same_version(h, record.data(), slot);
}

// A boot loader record whose payload carries its version block.
Bytes boot_loader(uint32_t id, size_t payload_length) {
    Bytes r = record(kTypeBootLoader, id, 1, payload_length);
    // Copies len, magic and id, bytes 4 to 15, into the payload's version block after its first 4
    // bytes. The CRC is then recomputed over the changed record.
    std::copy(r.begin() + 4, r.begin() + 16, r.begin() + 16 + kVersionBlockOffset + 4);
    crypto::store32be(r.data(), image_crc32(r.data() + 4, r.size() - 4, kCrcStart));
    return r;
}

TEST_F(InstalledHeaderTest, SameVersionComparesTheWholeHeadExceptTheBootLoadersCrc) {
    const Bytes uboot = boot_loader(0x02010003, 600);
    const Bytes kernel = record(kTypeKernel, 0x03000001, 3, 100, {{0, Bytes(40)}});
    const Bytes rfs = record(kTypeRootFs, 0x04000001, 2, 100);
    const Bytes dtb = record(kTypeDeviceTree, 0x05000001, 1, 100);
    const Bytes diags = record(kTypeDiagnostics, 0x06000001, 1, 100);
    const Bytes app1 = record(kTypeApplication, 0x01000001, 1, 100);
    const Bytes app2 = record(kTypeApplication, 0x01000002, 2, 100);
    // Only the boot loader's payload is installed, without its first 16 bytes, so its header
    // fields exist on flash only in the version block.
    flash(FlashPartition::uboot, 0, Bytes(uboot.begin() + 16, uboot.end()));
    flash(FlashPartition::kernel, 0, kernel);
    flash(FlashPartition::rfs, 0, rfs);
    flash(FlashPartition::devicetree, 0, dtb);
    flash(FlashPartition::rescue, 0, diags);
    slot_file(1, app1);
    slot_file(2, app2);

    auto unchanged = [](Bytes&) {};
    // Byte 0 is in the CRC word, byte 15 is the last byte of the id, byte 7 the low byte of len,
    // and byte 8 the top byte of magic, where bit 31 lives.
    auto other_crc = [](Bytes& h) { h[0] ^= 1; };
    auto other_id = [](Bytes& h) { h[15] ^= 1; };
    auto other_len = [](Bytes& h) { h[7] ^= 1; };
    auto with_bit31 = [](Bytes& h) { h[8] |= 0x80; };
    const struct {
        const Bytes& installed;
        SameVersionCase c;
    } cases[] = {
        {uboot, {"boot loader, same record", 0, unchanged, 1}},
        // The version block keeps no CRC, but the record's CRC must hold over the installed payload.
        {uboot, {"boot loader, other crc", 0, other_crc, 0}},
        {uboot, {"boot loader, other id", 0, other_id, 0}},
        {uboot, {"boot loader, other len", 0, other_len, 0}},
        {kernel, {"kernel, same", 0, unchanged, 1}},
        {kernel, {"kernel, other crc", 0, other_crc, 0}},
        {kernel, {"kernel, bit 31 set in the new magic", 0, with_bit31, 0}},
        {rfs, {"rfs, same", 0, unchanged, 1}},
        {dtb, {"device tree, other id", 0, other_id, 0}},
        {diags, {"diagnostics, same", 0, unchanged, 1}},
        {app1, {"slot 1, same", 1, unchanged, 1}},
        {app1, {"slot 1's image against slot 2", 2, unchanged, 0}},
        {app2, {"slot 2, other crc", 2, other_crc, 0}},
    };
    for (const auto& [installed, c] : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(same_version(installed, c.change, c.slot), c.same);
    }
}

// A half-written install keeps its header: only its CRC over what is installed tells.
TEST_F(InstalledHeaderTest, AnInstallWithItsHeaderButNotItsBytesIsNotTheSameVersion) {
    // Each payload is 70000 bytes, so writing only 65536 of them leaves the rest of the partition
    // or file unwritten.
    const Bytes uboot = boot_loader(0x02010003, 70000);
    const Bytes kernel = record(kTypeKernel, 0x03000001, 2, 70000);
    const Bytes diags = record(kTypeDiagnostics, 0x06000001, 3, 70000);
    const Bytes app = record(kTypeApplication, 0x01000001, 1, 70000);
    const struct {
        const char* description;
        const Bytes& record;
        int slot;
        std::function<void()> install_half;
    } cases[] = {
        {"boot loader, last block never written", uboot, 0,
         [&] { flash(FlashPartition::uboot, 0, Bytes(uboot.begin() + 16, uboot.begin() + 16 + 65536)); }},
        {"kernel, last block never written", kernel, 0,
         [&] { flash(FlashPartition::kernel, 0, Bytes(kernel.begin(), kernel.begin() + 65536)); }},
        {"diagnostics, one byte different", diags, 0,
         [&] {
             Bytes bad = diags;
             bad[60000] ^= 1;
             flash(FlashPartition::rescue, 0, bad);
         }},
        {"slot file cut short", app, 1, [&] { slot_file(1, Bytes(app.begin(), app.begin() + 40000)); }},
        {"slot file with a different byte", app, 2,
         [&] {
             Bytes bad = app;
             bad.back() ^= 1;
             slot_file(2, bad);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        c.install_half();
        // Every half install is compared with the unchanged record and must answer 0.
        EXPECT_EQ(same_version(
                      c.record, [](Bytes&) {}, c.slot),
                  0);
    }
}

TEST_F(InstalledHeaderTest, UnreadableHeadersAreZerosAndNeverTheSameVersion) {
    uint8_t dest[16];
    // dest is filled with 0x55 so that the zero-filling is visible.
    std::memset(dest, 0x55, sizeof dest);
    // With no slot file, read_installed_header() returns 0 and zeroes all 16 bytes.
    EXPECT_EQ(read_installed_header(kTypeApplication, dest, 2), 0) << "no slot file";
    EXPECT_EQ(Bytes(dest, dest + 16), Bytes(16, 0));

    std::memset(dest, 0x55, sizeof dest);
    EXPECT_EQ(read_installed_header(kTypeVelta, dest, 1), 0);
    EXPECT_EQ(Bytes(dest, dest + 16), Bytes(16, 0));
    EXPECT_EQ(console(), "Unknown image type 0x8706774 \n");

    slot_file(1, Bytes{1, 2, 3});  // shorter than a header
    // A file shorter than a header still returns 1, with its bytes followed by zeros.
    EXPECT_EQ(read_installed_header(kTypeApplication, dest, 1), 1);
    EXPECT_EQ(Bytes(dest, dest + 16), concat({Bytes{1, 2, 3}, Bytes(13, 0)}));

    // A partition that failed to open: the flash read fails, the result is still 1.
    configure("fault.mtd-kernel.open", "1");
    flash_open_partitions();
    std::memset(dest, 0x55, sizeof dest);
    EXPECT_EQ(read_installed_header(kTypeKernel, dest, 0), 1);
    EXPECT_EQ(Bytes(dest, dest + 16), Bytes(16, 0));
}

}  // namespace
