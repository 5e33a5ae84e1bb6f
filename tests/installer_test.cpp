// Installing containers: what each kind of record does to the board and the console.
#include "install/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "crypto/bytes.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/record_writer.h"
#include "support/board_fixture.h"
#include "support/bytes.h"
#include "support/host.h"
#include "support/images.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The text that every install_image_file call prints before anything else, so the console checks
// can compare the whole output from its start.
constexpr char kBanner[] = "\nExtracting images ... Do *NOT* power cycle the switch.\n";

// A simulated board with its I2C buses and flash partitions opened, plus helpers that place a
// container at /tmp/image and read back what reached flash.
class InstallerTest : public BoardTest {
  protected:
    // Starts from the base settings and overrides only the boot loader partition, so every other
    // board setting stays as BoardTest has it.
    std::map<std::string, std::string> board_settings() const override {
        auto s = BoardTest::board_settings();
        // The partition is 1 MiB, so a payload of 0x80001 bytes would still fit it; a rejection
        // must then come from the 524288-byte limit named in the message, not from the partition's
        // size.
        s["partition.uboot.size"] = "1048576";  // room past the boot loader's limit
        return s;
    }
    // flash() reads through flash_fd(role), which works only once the partitions are opened here,
    // after the base fixture has set up the board.
    void SetUp() override {
        BoardTest::SetUp();
        i2c_open_buses();
        flash_open_partitions();
    }
    void container(const std::vector<uint8_t>& bytes) { put("/tmp/image", bytes); }
    // Flash erases and writes and EEPROM bytes written, in order (erased flash takes a write alone).
    Strings writes() const { return events_starting("flash erase", "flash write", "eeprom "); }
    // Reads the first length bytes of the partition from offset 0, NUL-filled if the read returns
    // fewer.
    std::string flash(FlashPartition role, uint32_t length) {
        std::string bytes(length, '\0');
        flash_read(bytes.data(), flash_fd(role), 0, length);
        return bytes;
    }
};

// 0x80000 is exactly the limit and installs; one byte more is refused. The progress moves in eight
// equal steps of 12.5%, shown truncated: 3/8 is 37.5%, shown as 037.
TEST_F(InstallerTest, TheBootLoaderSizeLimitIsItsPayload) {
    const struct {
        uint32_t payload;
        int result;
        const char* after_banner;
    } cases[] = {
        {0x80000, 1,
         "     \b\b\b\b000%\b\b\b\b012%\b\b\b\b025%\b\b\b\b037%\b\b\b\b050%\b\b\b\b062%\b\b\b\b075%\b\b\b\b087%"
         "\b\b\b\b100%\n"},
        {0x80001, 0, "UBOOT image is too big for flash (524289 > 524288)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Each case starts with an empty console and event log, so the second case sees none of
        // the first case's writes.
        clear_observations();
        // The boot loader, then a device tree that must not be reached after a failure.
        std::vector<uint8_t> uboot = make_record(kTypeBootLoader, std::string(c.payload, 'u'), 2);
        container(concat({uboot, make_record(kTypeDiagnostics, "diagnostics")}));
        EXPECT_EQ(install_image_file("/tmp/image", 0, 0), c.result);
        // After a failure the installer stops, so the diagnostics record that follows prints
        // nothing.
        const std::string tail = c.result ? "Installing Diagnostics:      \b\b\b\b000%\b\b\b\b100%\ndone\n" : "";
        EXPECT_EQ(console(), std::string(kBanner) + "Installing Boot Loader: " + c.after_banner + tail);
        if (c.result) {
            // The payload alone goes to flash; the header goes to its file.
            EXPECT_EQ(flash(FlashPartition::uboot, 16), std::string(16, 'u'));
            std::string header;
            ASSERT_TRUE(sim::read_file(path("/user/images/uboot-hdr"), &header));
            // The header file holds exactly the record's leading bytes, up to the header length of
            // format 2.
            EXPECT_EQ(header, std::string(uboot.begin(), uboot.begin() + record_header_length(2, {})));
        } else {
            // The size is checked before any erase, so a refused boot loader leaves no flash or
            // EEPROM event at all.
            EXPECT_THAT(writes(), IsEmpty());
        }
    }
}

TEST_F(InstallerTest, ABadCrcNamesTheComputedValueAndStopsBeforeAnyWrite) {
    std::vector<uint8_t> kernel = make_record(kTypeKernel, std::string(1000, 'k'));
    // The CRC is correct before it is changed, and the record's bytes stay intact, so this is also
    // the value the installer computes and must print.
    const uint32_t stored = crypto::load32be(kernel.data());
    crypto::store32be(kernel.data(), stored ^ 0xFFFF);  // the stored CRC is wrong, the bytes are fine
    container(concat({kernel, make_record(kTypeDiagnostics, "diagnostics")}));
    // The failure ends the run: the diagnostics record after the kernel is never installed.
    EXPECT_EQ(install_image_file("/tmp/image", 0, 0), 0);
    char expected[128];
    std::snprintf(expected, sizeof expected, "%sInstalling Kernel: Bad crc for KERNEL: 0x%08x, voiding download\n",
                  kBanner, stored);
    EXPECT_EQ(console(), expected);
    EXPECT_THAT(writes(), IsEmpty());
}

TEST_F(InstallerTest, EachFlashTypeHasItsOwnBadCrcMessage) {
    const struct {
        uint32_t type;
        const char* text;
    } cases[] = {
        {kTypeBootLoader, "Installing Boot Loader: Bad crc for UBOOT"},
        {kTypeKernel, "Installing Kernel: Bad crc for KERNEL"},
        {kTypeRootFs, "Installing Root Filesystem: Bad crc for RFS"},
        {kTypeDeviceTree, "Installing Device Tree: Bad crc for DFT"},
        {kTypeDiagnostics, "Installing Diagnostics: Bad crc for DIAGNOSTICS IMAGE"},
        {kTypeApplication, "Installing Application: Bad crc for APPLICATION"},
        {kTypeVelta, "Installing VELTA application: Bad crc for VELTA APPLICATION"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> record = make_record(c.type, "payload bytes");
        // Flipping one payload bit changes the computed CRC while the stored one stays the same.
        record.back() ^= 1;
        container(record);
        sim::clear_console_output();
        EXPECT_EQ(install_image_file("/tmp/image", 0, 1), 0);
        // The message has to begin right after the banner, so nothing for that type is printed
        // before its CRC is checked.
        EXPECT_EQ(console().find(c.text), std::strlen(kBanner)) << console();
        EXPECT_THAT(console(), HasSubstr(", voiding download\n"));
    }
}

TEST_F(InstallerTest, ARecordCutShortFailsItsCrcCheck) {
    std::vector<uint8_t> kernel = make_record(kTypeKernel, std::string(1000, 'k'));
    // Only 600 bytes of the 1000-byte record remain. The CRC is computed over what is there, so
    // the cut shows up as a bad CRC and not as a read error.
    kernel.resize(600);
    container(kernel);
    EXPECT_EQ(install_image_file("/tmp/image", 0, 0), 0);
    EXPECT_THAT(console(), HasSubstr("Installing Kernel: Bad crc for KERNEL: 0x"));
    EXPECT_THAT(writes(), IsEmpty());
}

// Four ways to have nothing installable. In each case the outcome is 0 and the same single error
// after the banner.
TEST_F(InstallerTest, NothingToInstallEndsWithTheNoImageMessage) {
    const struct {
        const char* description;
        std::vector<uint8_t> bytes;
        bool exists;
    } cases[] = {
        {"missing file", {}, false},
        {"empty file", {}, true},
        {"only unknown types", concat({make_record(0x07706774, "seven seven"), make_record(0x09706774, "nine nine")}),
         true},
        {"a fragment shorter than a header", std::vector<uint8_t>(23, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ::unlink(path("/tmp/image").c_str());
        if (c.exists) container(c.bytes);
        sim::clear_console_output();
        EXPECT_EQ(install_image_file("/tmp/image", 0, 0), 0);
        EXPECT_EQ(console(), std::string(kBanner) + "ERROR: No valid image found\n");
    }
}

TEST_F(InstallerTest, AnUnknownTypeBetweenRecordsIsSkippedSilently) {
    container(concat({make_record(kTypeDiagnostics, "diagnostics"), make_record(0x07706774, "seven seven"),
                      make_record(kTypeVelta, "velta image")}));
    // With 2 as the third argument, the VELTA record goes to image2 without a question, as the
    // expected console shows.
    EXPECT_EQ(install_image_file("/tmp/image", 0, 2), 1);
    EXPECT_EQ(console(), std::string(kBanner) +
                             "Installing Diagnostics:      \b\b\b\b000%\b\b\b\b100%\ndone\n"
                             "Installing VELTA application: Installing image as image2: Preparing image for "
                             "installation:     \b\b\b\b100%\n\nImage2 updated succeeded\n");
    // The VELTA payload lands in /tmp/velta-image.gz byte for byte.
    EXPECT_EQ(file_contents(path("/tmp/velta-image.gz")), "velta image");
}

TEST_F(InstallerTest, AMalformedHeaderStopsTheInstallation) {
    std::vector<uint8_t> record = make_record(kTypeKernel, "kernel bytes", 2);
    // The header length is a 16-bit big-endian field at byte 18 of the record. 8 is below the
    // common fields, so the first record, at offset 0, is reported as malformed.
    crypto::store16be(record.data() + 18, 8);  // header length below the common fields
    container(concat({record, make_record(kTypeDiagnostics, "diagnostics")}));
    EXPECT_EQ(install_image_file("/tmp/image", 0, 0), 0);
    EXPECT_THAT(console(), StartsWith(kBanner));
    EXPECT_THAT(console(), HasSubstr("ERROR: image record at offset 0 is malformed: "));
    EXPECT_THAT(writes(), IsEmpty());
}

TEST_F(InstallerTest, TheVeltaQuestionRepeatsUntilASlotOrQ) {
    const struct {
        const char* answers;
        int result;
        int questions;
        // A negative value means no interrupt is scripted for that case.
        double interrupt_at = -1;  // the interrupt key only asks again
    } cases[] = {
        {"x\nQ\n", 0, 2}, {"x\n1\n", 1, 2}, {"", 0, 1},  // a console that has ended counts as q
        {"2\n", 1, 2, 1}, {"", 0, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        reattach();
        ::unlink(path("/tmp/velta-image.gz").c_str());
        container(make_record(kTypeVelta, "velta image"));
        if (c.interrupt_at >= 0) sim::script_sigint(c.interrupt_at);
        if (*c.answers) sim::script_input(2, c.answers);
        EXPECT_EQ(install_image_file("/tmp/image", 0, 0), c.result);
        // Counts each showing of the question. A reply of x asks again, an uppercase Q quits like
        // q, and an interrupt only asks once more.
        int questions = 0;
        for (size_t at = 0;
             (at = console().find("Install image as image 1 or 2 (q to quit): ", at)) != std::string::npos; ++at)
            ++questions;
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(exists("/tmp/velta-image.gz"), c.result == 1);
    }
}

// The expected displays show that percentages count whole 65536-byte pieces. 3×65536+5 has three
// pieces, which give 033, 066 and 100, and the closing 100 follows. Lengths under 65536 have no
// whole piece and show only the closing 100, which is the case where a division would be by zero.
TEST(WriteFileWithProgress, PercentagesFollowThePiecesWithoutDividingByZero) {
    const struct {
        uint32_t length;
        const char* display;
    } cases[] = {
        {0, "    \b\b\b\b100%\n"},
        {100, "    \b\b\b\b100%\n"},
        {65536, "    \b\b\b\b100%\b\b\b\b100%\n"},
        {3 * 65536 + 5, "    \b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\b\b\b\b100%\n"},
    };
    for (const auto& c : cases) {
        // Each length gets its own board in a fresh temporary directory, removed at the end of the
        // iteration.
        const std::string dir = make_temp_dir("bootmgr-wfp");
        ASSERT_NE(dir, "");
        std::string error;
        ASSERT_TRUE(sim::Board::create(dir + "/b", {}, &error)) << error;
        // Once attached, the switch path /tmp/out resolves to dir/b/tmp/out, which the contents
        // check reads.
        ASSERT_TRUE(sim::attach(dir + "/b", {}, &error)) << error;
        std::vector<uint8_t> data(c.length, 0x5A);
        EXPECT_EQ(write_file_with_progress("/tmp/out", data.data(), c.length), 1);
        EXPECT_EQ(sim::console_output(), c.display) << c.length;
        EXPECT_EQ(file_contents(dir + "/b/tmp/out"), std::string(data.begin(), data.end()));
        sim::detach();
        remove_tree(dir);
    }
}

}  // namespace
