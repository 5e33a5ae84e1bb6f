/*
 * Tests install log lines, MD5 digests, rejected-image markers and the installed-versions report
 * on a simulated board. SetUp opens the I2C buses and flash partitions. Each test then configures
 * the board (clock, RTC register bits, faults), clears the captured console and checks the console
 * text, the files under the board root and the commands run.
 */
#include "image/bookkeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/record_writer.h"
#include "support/board_fixture.h"

namespace {

using ::testing::HasSubstr;

// 2024-11-03 14:05:09 UTC, in the board clock's milliseconds.
constexpr long long kNov3At140509 = 1730642709000LL;

class BookkeepingTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        i2c_open_buses();
        flash_open_partitions();
    }
    // The buses are reopened after the setting changes, as the second test also does after
    // configuring a fault.
    void set_clock(long long ms) {
        configure("clock", std::to_string(ms));
        i2c_open_buses();
    }
};

struct LogCase {
    const char* description;
    long long clock_ms;
    const char* extra_bits;  // clock register bits above each field
    const char* file;
    const char* source;
    const char* line;
};

TEST_F(BookkeepingTest, InstallLogLinesShowTheClocksDigitsWithoutItsSpareBits) {
    // The second case takes 14:05:09 minus 13:47:52, that is 50709 - 49672 = 1037 s, off the
    // clock. The third sets spare register bits above each field and still expects 14:05:09.
    const LogCase cases[] = {
        {"the USB boot image", kNov3At140509, "", "/mnt/usb/TQL5520_Boot.img", "USB",
         "File /mnt/usb/TQL5520_Boot.img installed from USB at 14:05:09 on 3-11-2024\n"},
        {"tens of minutes and seconds", kNov3At140509 - (14 * 3600 + 5 * 60 + 9 - 13 * 3600 - 47 * 60 - 52) * 1000LL,
         "", "image", "xmodem", "File image installed from xmodem at 13:47:52 on 3-11-2024\n"},
        {"spare register bits are dropped", kNov3At140509, "8080C0F8C0E000", "image", "xmodem",
         "File image installed from xmodem at 14:05:09 on 3-11-2024\n"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.description);
        configure("i2c.rtc.extra-bits", c.extra_bits);
        set_clock(c.clock_ms);
        ::unlink(path("/user/install.log").c_str());
        sim::clear_console_output();
        // The return is 1 and the console shows "Updating install log. " followed by the same line
        // written to the file.
        EXPECT_EQ(update_install_log(c.file, c.source), 1);
        EXPECT_EQ(console(), std::string("Updating install log. ") + c.line);
        EXPECT_EQ(file_contents(path("/user/install.log")), c.line);
    }
}

TEST_F(BookkeepingTest, InstallLogAppendsAndSurvivesAClockOrLogFailure) {
    set_clock(kNov3At140509);
    update_install_log("a", "USB");
    update_install_log("b", "USB");
    EXPECT_EQ(file_contents(path("/user/install.log")),
              "File a installed from USB at 14:05:09 on 3-11-2024\n"
              "File b installed from USB at 14:05:09 on 3-11-2024\n");

    // No clock: zeros, never stale bytes.
    configure("fault.i2c-0.0x68.absent", "1");
    // With the clock device at 0x68 on bus 0 marked absent, the expected line carries zero fields
    // rather than the previous time.
    i2c_open_buses();
    sim::clear_console_output();
    EXPECT_EQ(update_install_log("c", "xmodem"), 1);
    EXPECT_THAT(console(), HasSubstr("Updating install log. File c installed from xmodem at 00:00:00 on 0-0-200\n"));
    EXPECT_THAT(file_contents(path("/user/install.log")),
                HasSubstr("File c installed from xmodem at 00:00:00 on 0-0-200\n"));

    // A log that cannot be opened: the line is still shown.
    ::unlink(path("/user/install.log").c_str());
    // A directory at the log's path makes opening it fail, yet the call still returns 1 and prints
    // the line.
    ASSERT_EQ(::mkdir(path("/user/install.log").c_str(), 0755), 0);
    sim::clear_console_output();
    EXPECT_EQ(update_install_log("d", "USB"), 1);
    EXPECT_THAT(console(), HasSubstr("Updating install log. File d"));
}

TEST_F(BookkeepingTest, Md5DigestComesFromBusyboxWithTheNameQuoted) {
    put("/mnt/usb/abc.img", "abc");
    char digest[kMd5HexLength + 1];
    // The expected command is a single shell line that quotes the name and sends md5sum's output
    // to /tmp/img_md5string.
    ASSERT_EQ(image_md5("/mnt/usb/abc.img", digest), 1);
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(commands(), std::vector<std::string>{"/bin/busybox md5sum '/mnt/usb/abc.img' > /tmp/img_md5string"});

    // Blanks, quotes and shell characters reach md5sum as one literal name.
    const std::string odd = "/mnt/usb/it's a;b $(echo x) `echo y` \"z\".img";
    // Same contents, so the same digest; the name's quote, blanks and substitutions must not
    // change what md5sum reads.
    put(odd, "abc");
    ASSERT_EQ(image_md5(odd.c_str(), digest), 1);
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");

    // A missing file gives 0.
    EXPECT_EQ(image_md5("/mnt/usb/missing.img", digest), 0);
}

TEST_F(BookkeepingTest, RejectedListIsKeyedByContent) {
    put("/mnt/usb/TQL5520_OS.img", "application image");
    put("/mnt/usb/copy.img", "application image");
    put("/mnt/usb/other.img", "another image");
    EXPECT_FALSE(exists("/user/images/rejected"));
    // With no rejected directory, the check returns 0.
    EXPECT_EQ(is_in_rejected_list("/mnt/usb/TQL5520_OS.img"), 0);

    add_to_rejected_list("/mnt/usb/TQL5520_OS.img");
    char digest[kMd5HexLength + 1];
    ASSERT_EQ(image_md5("/mnt/usb/TQL5520_OS.img", digest), 1);
    const std::string marker = std::string("/user/images/rejected/") + digest;
    ASSERT_TRUE(exists(marker));
    EXPECT_EQ(file_contents(path(marker)), "");
    // Commands 0 and 1 are the md5sum runs of the check above and of the add, so the directory is
    // made and the marker touched after the digest.
    EXPECT_EQ(commands()[2], "mkdir -p /user/images/rejected");
    EXPECT_EQ(commands()[3], "touch '" + marker + "'");

    const size_t before = commands().size();
    add_to_rejected_list("/mnt/usb/copy.img");
    // The copy has the same digest, so its marker already exists and only one md5sum command is
    // added.
    EXPECT_EQ(commands().size(), before + 1) << "only the digest is taken";

    EXPECT_EQ(is_in_rejected_list("/mnt/usb/TQL5520_OS.img"), 1);
    // Listing goes by contents, so the copy counts as rejected and the differing image does not.
    EXPECT_EQ(is_in_rejected_list("/mnt/usb/copy.img"), 1);
    EXPECT_EQ(is_in_rejected_list("/mnt/usb/other.img"), 0);
    // None of these calls print anything.
    EXPECT_EQ(console(), "");
}

struct DigestFailureCase {
    const char* description;
    const char* busybox;  // the board's busybox script, or nullptr to keep the real one
};

TEST_F(BookkeepingTest, WithoutADigestNothingIsListedOrAdded) {
    const DigestFailureCase cases[] = {
        {"an unreadable image", nullptr},
        {"busybox missing", ""},
        {"output that is not a digest", "#!/bin/sh\necho '../../../../bin/reboot; reboot; reboot; reboot'\n"},
        {"a short digest", "#!/bin/sh\necho 900150983cd24fb0\n"},
    };
    for (const DigestFailureCase& c : cases) {
        SCOPED_TRACE(c.description);
        const char* image = "/mnt/usb/missing.img";
        if (c.busybox) {
            image = "/mnt/usb/abc.img";
            put(image, "abc");
            // An empty script deletes busybox. nullptr keeps the real busybox and uses a missing
            // image instead.
            if (*c.busybox) {
                ASSERT_TRUE(sim::write_file(path("/bin/busybox"), c.busybox, 0755));
            } else {
                ::unlink(path("/bin/busybox").c_str());
            }
        }
        sim::clear_console_output();
        EXPECT_EQ(is_in_rejected_list(image), 0);
        add_to_rejected_list(image);
        // The tool's own complaints may come first.
        const size_t listed = console().find("Warning: Cannot determine if image is in rejected list!\n");
        const size_t added = console().find("Warning: Cannot add image to rejected list!\n");
        EXPECT_NE(listed, std::string::npos) << console();
        EXPECT_NE(added, std::string::npos) << console();
        // The check's warning must come before the add's, and the rejected directory must never be
        // created.
        EXPECT_LT(listed, added);
        EXPECT_FALSE(exists("/user/images/rejected"));
    }
}

TEST_F(BookkeepingTest, InstalledVersionsListEverySourceAndZerosForWhatIsMissing) {
    auto head = [](uint32_t type, uint32_t id) { return build_record(type, id, 1, {}, nullptr, 0); };
    const std::vector<uint8_t> uboot = head(kTypeBootLoader, 0x02010003);
    const std::vector<uint8_t> rfs = head(kTypeRootFs, 0xFF000001);
    const std::vector<uint8_t> kernel = head(kTypeKernel, 0x01020304);
    const std::vector<uint8_t> app = head(kTypeApplication, 0x07080900);
    // Only the first 16 bytes of each record are written, at each partition's version position.
    ASSERT_EQ(flash_write(uboot.data(), flash_fd(FlashPartition::uboot), kVersionBlockOffset, 16, 0), 0);
    ASSERT_EQ(flash_write(rfs.data(), flash_fd(FlashPartition::rfs), 0, 16, 0), 0);
    ASSERT_EQ(flash_write(kernel.data(), flash_fd(FlashPartition::kernel), 0, 16, 0), 0);
    put("/user/images/image1", app);
    // The device tree partition fails to open; image 2 is missing.
    configure("fault.mtd-devicetree.open", "1");
    flash_open_partitions();
    sim::clear_console_output();

    EXPECT_EQ(show_installed_versions(), 0);
    EXPECT_EQ(console(),
              "Installed images versions: \n"
              "\tBoot image  : 2.1.0.3\n"
              "\tRFS image   : 255.0.0.1\n"
              "\tKernel image: 1.2.3.4\n"
              "Could not get MTD device info \tDFT image   : 0.0.0.0\n"
              "\tOS image 1  : 7.8.9.0\n"
              "\tOS image 2  : 0.0.0.0\n");
}

}  // namespace
