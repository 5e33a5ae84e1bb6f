// The USB stick at boot: the wait for its mount, its boot image, its slot
// replacements, and booting its application image.
#include "boot/usb_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/startup.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/bookkeeping.h"
#include "sim/eeprom.h"
#include "sim/usb.h"
#include "support/board_fixture.h"
#include "support/images.h"

namespace {

using ::testing::HasSubstr;

// The first line that each wait for the stick prints while USB boot is enabled.
constexpr char kAttempt[] = "Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n";

class UsbTest : public BoardTest {
  protected:
    // Writes the usb-enable byte of the simulated EEPROM, given as decimal text.
    void usb_check(const char* value) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), "usb-enable", value, &error)) << error;
    }
};

// Each case attaches afresh, so its clock starts at zero. A stick mounted after 3 s prints two
// dots and stops the clock at 3 s. One mounted at once prints no dots yet reads 1 s. With no
// stick, ten dots print and the clock ends at 11 s. Seconds are whole microseconds divided by a
// million.
TEST_F(UsbTest, TheWaitEndsWhenTheMountIsReadyOrAfterTenSeconds) {
    const struct {
        const char* description;
        bool inserted;
        const char* mount_after;
        int result;
        const char* console;
        uint64_t seconds;
    } cases[] = {
        {"ready after 3 s", true, "3", 0, "..USB mounted and ready!\n", 3},
        {"ready at once", true, "0", 0, "USB mounted and ready!\n", 1},
        {"no stick", false, "", -1, "..........USB mount timed out\n", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::string error;
        // Ejecting, and removing /tmp/usb, keeps the previous case's stick and mount from
        // counting.
        ASSERT_TRUE(sim::usb::eject(board(), &error));
        ::unlink(path("/tmp/usb").c_str());
        if (c.inserted)
            insert_stick({}, c.mount_after);
        else
            reattach();
        usb_boot_enabled = 1;
        EXPECT_EQ(wait_for_usb(), c.result);
        EXPECT_EQ(console(), std::string(kAttempt) + c.console);
        EXPECT_EQ(sim::now_us() / 1000000, c.seconds);
    }
    // With USB boot off, the wait returns 0 at once and prints nothing.
    usb_boot_enabled = 0;
    sim::clear_console_output();
    EXPECT_EQ(wait_for_usb(), 0);
    EXPECT_EQ(console(), "");
}

// Only the exact name TQL5520_OS.img counts: the lowercase name and the .bak file give the same
// result as an empty stick.
TEST_F(UsbTest, WhatTheStickHoldsDecidesTheChoice) {
    const struct {
        const char* description;
        std::map<std::string, std::vector<uint8_t>> files;
        UsbBootChoice choice;
        const char* console;
    } cases[] = {
        {"empty stick", {}, 0, "No boot image found on USB.\nNo valid image found on USB\n"},
        {"only the application image",
         {{"TQL5520_OS.img", make_record(kTypeApplication, "not booted here")}},
         3,
         "No boot image found on USB.\n"},
        {"files with other names",
         {{"tql5520_os.img", {}}, {"TQL5520_OS.img.bak", {}}},
         0,
         "No boot image found on USB.\nNo valid image found on USB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::string error;
        ASSERT_TRUE(sim::usb::eject(board(), &error));
        insert_stick(c.files);
        // The boot image step runs first; its "No boot image found on USB." line opens every
        // expected console.
        install_usb_boot_image();
        EXPECT_EQ(check_usb_replacements(), c.choice);
        EXPECT_EQ(console(), c.console);
    }
}

TEST_F(UsbTest, ARefusedListedReplacementEndsTheLookAtTheStick) {
    // The replacement named replace2 comes first in the list.
    insert_stick({{"TQL5520_replace2_OS.img", make_record(kTypeApplication, "replacement 2")},
                  {"TQL5520_replace1_OS.img", make_record(kTypeApplication, "replacement 1")},
                  {"TQL5520_OS.img", make_record(kTypeApplication, "stick image")}});
    // The rejected list holds the path as the switch mounts it, under /mnt/usb.
    add_to_rejected_list("/mnt/usb/TQL5520_replace2_OS.img");
    sim::clear_console_output();
    // When the prompt times out, the check returns 0, and the console shows nothing about replace1
    // or the stick image.
    EXPECT_EQ(check_usb_replacements(), 0);  // nobody answers within 5 s
    EXPECT_EQ(console(),
              "USB image (file 'TQL5520_replace2_OS.img') replacement for image2 found\n"
              "Replacement USB image is in rejected list.\nWould you still like to load it? (y/n) \n"
              "Timeout. Assuming \"no\".\n");
}

class UsbStartupTest : public UsbTest {};

// Of the four byte values, only 213 asks for the stick. With none inserted, the wait times out
// after ten dots and boot goes on to image '1'.
TEST_F(UsbStartupTest, TheUsbEnableByteAloneAsksForTheStick) {
    const struct {
        const char* byte;
        bool asks;
    } cases[] = {{"213", true}, {"212", false}, {"255", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        usb_check(c.byte);
        // boot_main ends the process, so it runs in a child, and only its console is checked.
        const std::string console = run_to_end(boot_main).console;
        EXPECT_EQ(console.find(kAttempt) != std::string::npos, c.asks) << console;
        if (c.asks) {
            EXPECT_THAT(console, HasSubstr("..........USB mount timed out\nBooting image '1'\n"));
        }
    }
}

TEST_F(UsbStartupTest, TheSticksApplicationImageBootsBeforeTheSlots) {
    usb_check("213");
    // Mounted after 3 s, the stick gives two dots. Its application record wraps a tar of the demo
    // application, whose script and program output follow the boot line.
    insert_stick({{"TQL5520_OS.img", make_record(kTypeApplication, make_archive(dir_, demo_application()))}}, "3");
    Outcome out = run_to_end(boot_main);
    EXPECT_THAT(out.console,
                HasSubstr(std::string(kAttempt) + "..USB mounted and ready!\n"
                                                  "No boot image found on USB.\n"
                                                  "Booting image 'TQL5520_OS.img' from USB stick.\n"
                                                  "Running install script\ninstall script ran\napplication A=1 B=2\n"));

    // Next start: the image is in the rejected list; silence skips it and the slots boot.
    out = run_to_end(boot_main);
    EXPECT_THAT(out.console, HasSubstr("Would you still like to load it? (y/n) \nTimeout. Assuming \"no\".\n"
                                       "USB Boot failed. Trying flash images.\nBooting image '1'\n"));
}

}  // namespace
