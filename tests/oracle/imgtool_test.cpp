// imgtool as a release engineer runs it, checked against the switch's own readers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hw/flash.h"
#include "image/bookkeeping.h"
#include "image/container.h"
#include "image/crc32.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "support/board_fixture.h"
#include "support/tool_run.h"

namespace {

using ::testing::HasSubstr;

class ImgtoolTest : public BoardTest {
  protected:
    ChildRun imgtool(const std::string& args) { return run_tool("IMGTOOL", args); }
    // A board file with n bytes of a pattern, its host path.
    std::string payload(const std::string& switch_path, size_t n, char seed) {
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i * 31);
        put(switch_path, bytes);
        return path(switch_path);
    }
    // Host path of the board's /tmp/image.
    std::string container() { return path("/tmp/image"); }
};

TEST_F(ImgtoolTest, AContainerItBuildsIsWalkedFoundAndListedByTheSwitch) {
    const std::string kernel = payload("/tmp/kernel.bin", 70000, 1);
    const std::string rfs = payload("/tmp/rfs.bin", 5000, 2);
    const std::string app = payload("/tmp/app.tar.gz", 3000, 3);
    // Unsigned, so each is written with the switch's refusal in the status.
    ASSERT_EQ(imgtool("create -o " + container() + " --type kernel --version 1.2.3.4 " + kernel).status, 1);
    // --append adds each record after the last one. The kernel takes the default header, the root
    // file system header version 2 and the application version 1.
    ASSERT_EQ(imgtool("create -o " + container() + " --append --type rfs --version 255.0.0.1 --header 2 " + rfs).status,
              1);
    ASSERT_EQ(imgtool("create -o " + container() + " --append --type app --version 7.8.9.10 --header 1 " + app).status,
              1);

    // The switch's walk: every record decodes, its CRC holds, and the lengths add up to the file.
    std::string bytes = file_contents(container());
    std::vector<RecordHeader> records;
    // Stops once fewer than kRecordProbeLength bytes remain; every record before that must decode
    // and fit in the file.
    for (size_t at = 0; at + kRecordProbeLength <= bytes.size();) {
        RecordHeader h;
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        ASSERT_EQ(decode_record_header(p, &h), HeaderCheck::ok);
        ASSERT_LE(at + h.total_length, bytes.size());
        // The CRC covers the record from byte 4 to its end.
        EXPECT_EQ(image_crc32(p + 4, h.total_length - 4, kCrcStart), h.crc);
        records.push_back(h);
        at += h.total_length;
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, kTypeKernel);
    // version is the header version, 3 by default, as info prints below.
    EXPECT_EQ(records[0].version, 3);
    EXPECT_EQ(records[0].payload_length, 70000u);
    EXPECT_EQ(records[1].type, kTypeRootFs);
    EXPECT_EQ(records[1].version, 2);
    EXPECT_EQ(records[2].type, kTypeApplication);
    // The total lengths add up to the whole file, so nothing follows the third record.
    EXPECT_EQ(records[0].total_length + records[1].total_length + records[2].total_length, bytes.size());

    // Found: the application record, after the other two.
    {
        // Opened by its board path through os::open, as the switch's reader does.
        os::UniqueFd fd(os::open("/tmp/image", O_RDONLY));
        RecordHeader h;
        uint64_t offset = 0;
        // Returns 1 when a bootable record is found. Its offset, 71024 + 5020 = 0x1290C, is the
        // kernel's 1024 + 70000 bytes plus the root file system's 20 + 5000.
        ASSERT_EQ(find_bootable_subimage(fd.get(), &h, &offset), 1);
        EXPECT_EQ(h.type, kTypeApplication);
        EXPECT_EQ(offset, records[0].total_length + records[1].total_length);
    }

    // Listed: each record placed where the installer puts it shows its version.
    flash_open_partitions();
    const uint8_t* kernel_record = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* rfs_record = kernel_record + records[0].total_length;
    ASSERT_EQ(flash_write(kernel_record, flash_fd(FlashPartition::kernel), 0, records[0].total_length, 0), 0);
    ASSERT_EQ(flash_write(rfs_record, flash_fd(FlashPartition::rfs), 0, records[1].total_length, 0), 0);
    put("/user/images/image1", bytes.substr(records[0].total_length + records[1].total_length));
    // Cleared so the checks see only what show_installed_versions prints.
    sim::clear_console_output();
    show_installed_versions();
    EXPECT_THAT(console(), HasSubstr("\tRFS image   : 255.0.0.1\n\tKernel image: 1.2.3.4\n"));
    EXPECT_THAT(console(), HasSubstr("\tOS image 1  : 7.8.9.10\n"));

    // Info lists the three as the installer takes them: unsigned, so refused; a flipped payload
    // byte shows as the installer's bad CRC.
    ChildRun info = imgtool("info " + container());
    EXPECT_EQ(info.status, 1) << info.output;
    EXPECT_EQ(info.output,
              "1  0x00000000  kernel 1.2.3.4         header v3  1024 bytes  payload      70000 bytes  crc good  "
              "unsigned  refused: Image rejected as it has no signature\n"
              "2  0x00011570  rfs    255.0.0.1       header v2    20 bytes  payload       5000 bytes  crc good  "
              "unsigned  refused: Image rejected as it has no signature\n"
              "3  0x0001290c  app    7.8.9.10        header v1    16 bytes  payload       3000 bytes  crc good  "
              "unsigned  refused: Image rejected as it has no signature\n"
              "   0x000134d4  refused: ERROR: No valid image found\n");
    // Offset 71024 + 100 is byte 80 of the root file system's payload, past its 20-byte header, so
    // only the second record's CRC goes bad.
    bytes[records[0].total_length + 100] ^= 0x01;
    ASSERT_TRUE(sim::write_file(container(), bytes));
    info = imgtool("info " + container());
    EXPECT_EQ(info.status, 1);
    EXPECT_THAT(info.output,
                HasSubstr("2  0x00011570  rfs    255.0.0.1       header v2    20 bytes  payload       5000 bytes  "
                          "crc bad  unsigned  refused: Bad crc for RFS: 0x"));
}

// status is info's exit status: 0 when the tail is read as the end of the container, 1 for a
// refusal.
struct DamageCase {
    const char* description;
    std::string tail;  // appended to one sound record
    const char* line;  // the line that explains it
    int status;
};

// Behind a diagnostics record, which the switch installs unsigned, only the tail decides.
TEST_F(ImgtoolTest, InfoExplainsWhatFollowsARecordAsTheInstallerTakesIt) {
    // 100 bytes behind a 16-byte version 1 header make a 116-byte record, so every tail starts at
    // 0x74.
    const std::string diags = payload("/tmp/diags.bin", 100, 5);
    const std::string sound = container() + ".sound";
    ASSERT_EQ(imgtool("create -o " + sound + " --type diags --version 1.0.0.0 --header 1 " + diags).status, 0);
    const std::string record = file_contents(sound);
    // Sets the top bit of byte 8, the version 2 bit, and leaves the header length in bytes 18 and
    // 19 zero.
    std::string v2_zeros(24, '\0');
    v2_zeros[8] = '\x81';
    // Builds a record with its CRC field left zero, the HDR3 marker at bytes 16 to 19, and zeros
    // at bytes 26 and 27. The installer names it a kernel and refuses it on the CRC.
    std::string v3_bad_entry = std::string(4, '\0') + std::string("\x00\x00\x00\x20\x03\x70\x67\x74", 8) +
                               std::string(4, '\0') + "HDR3" + std::string("\x00\x00\x00\x1c", 4) +
                               std::string("\x00\x03\x00\x00", 4) + std::string(20, 'p');
    const DamageCase cases[] = {
        {"SUB padding of an XMODEM transfer", std::string(128, '\x1a'),
         "   0x00000074  padding (0x1A) to the end of the file: the switch stops here\n", 0},
        {"a fragment", std::string(10, 'x'),
         "   0x00000074  10 trailing bytes, too short for a record: the switch stops here\n", 0},
        {"erased flash after the record", std::string(300, '\xff'),
         "   0x00000074  padding (0xFF) to the end of the file: the switch stops here\n", 0},
        {"a version 2 header of zeros", v2_zeros,
         "   0x00000074  refused: ERROR: image record at offset 116 is malformed: header length below 16 bytes\n", 1},
        {"a kernel whose header entry has length 0", v3_bad_entry, "refused: Bad crc for KERNEL: 0x", 1},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case writes the whole container anew: the sound record plus its tail.
        ASSERT_TRUE(sim::write_file(container(), record + c.tail));
        const ChildRun info = imgtool("info " + container());
        EXPECT_EQ(info.status, c.status) << info.output;
        EXPECT_THAT(info.output, HasSubstr("1  0x00000000  diags"));
        EXPECT_THAT(info.output, HasSubstr(c.line));
    }
    // verify reads padding as the installer does: as the end of the container.
    ASSERT_TRUE(sim::write_file(container(), record + std::string(300, '\xff')));
    const ChildRun verify =
        imgtool("verify --key " + std::string(BOOTMGR_TEST_KEY_DIR) + "/production_key.pub.pem " + container());
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_THAT(verify.output, HasSubstr("padding (0xFF) to the end of the file: the switch stops here"));
    // A missing file is unusable input, status 2.
    EXPECT_EQ(imgtool("info " + path("/tmp/none")).status, 2);
}

TEST_F(ImgtoolTest, ABootLoaderMustCarryItsVersionBlock) {
    const std::string uboot = payload("/tmp/u-boot.bin", 4096, 9);
    // Without --set-version-block, a payload lacking the block is refused with status 2.
    const ChildRun refused = imgtool("create -o " + container() + " --type uboot --version 2.1.0.3 " + uboot);
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.output, HasSubstr("version block at offset 240"));

    ASSERT_EQ(
        imgtool("create -o " + container() + " --type uboot --version 2.1.0.3 --set-version-block " + uboot).status, 0);
    const std::string bytes = file_contents(container());
    RecordHeader h;
    ASSERT_EQ(decode_record_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h), HeaderCheck::ok);
    // The block's 16 bytes lie kVersionBlockOffset bytes into the payload; its bytes 4 to 15 must
    // equal the record's own.
    const std::string block = bytes.substr(h.header_length + kVersionBlockOffset, 16);
    EXPECT_EQ(block.substr(4), bytes.substr(4, 12)) << "len, magic and id repeat the record's";

    // The payload as written to flash reads back as the installed boot loader's version.
    flash_open_partitions();
    // Only the payload goes to the boot loader partition. is_same_version returns 1 when the
    // installed copy matches the record header.
    ASSERT_EQ(flash_write(bytes.data() + h.header_length, flash_fd(FlashPartition::uboot), 0, h.payload_length, 0), 0);
    EXPECT_EQ(is_same_version(h, reinterpret_cast<const uint8_t*>(bytes.data()), 0), 1);
    // A payload with the block in place already is taken as it is.
    ASSERT_TRUE(sim::write_file(uboot, bytes.substr(h.header_length)));
    EXPECT_EQ(imgtool("create -o " + container() + " --type uboot --version 2.1.0.3 " + uboot).status, 0);
    EXPECT_EQ(imgtool("create -o " + container() + " --type uboot --version 2.1.0.4 " + uboot).status, 2);
}

}  // namespace
