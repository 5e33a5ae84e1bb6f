// Booting a slot, the USB image and the recovery image: whole scenarios with
// their exact console output and what they did to the board.
#include "boot/slot_boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hw/flash.h"
#include "hw/i2c.h"
#include "rescue/recovery_image.h"
#include "support/board_fixture.h"
#include "support/bytes.h"
#include "support/console_texts.h"
#include "support/host.h"
#include "support/images.h"
#include "system/boot_settings.h"

namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets the demo application archive built fresh in SetUp. app() wraps that archive in an
// application record of the requested header version.
class SlotBootTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Tests that change the demo files rebuild app_ before calling app(), because app() always
        // wraps the current app_.
        app_ = make_archive(dir_, demo_application());
    }
    std::vector<uint8_t> app(int header_version = 1) { return make_record(kTypeApplication, app_, header_version); }
    // Commands run, programs started and EEPROM bytes written, in order.
    Strings actions() const { return events_starting("system ", "exec ", "eeprom "); }
    // Runs the code in a fresh process with the given settings, as start-up would have left them.
    Outcome boot(const std::function<void()>& body, BootSettings settings = {}, bool fallback = false) {
        // Inside the fresh process, the settings and fallback flag go into the globals first, then
        // the I2C buses and flash partitions are opened, and only then does the body run.
        return run_to_end([&] {
            boot_settings = settings;
            fallback_attempt = fallback;
            i2c_open_buses();
            flash_open_partitions();
            body();
        });
    }
    std::string app_;
};

// The unpack command as it appears in the event log. The backslash-n pairs are literal characters
// in the recorded text.
const char* const kUnpack = "system cd /tmp \\ntar mxzf /tmp/tavroimage.tar.gz \\nrm /tmp/tavroimage.tar.gz\\n";
// Console output of a demo application boot: the install script's two lines, then the application
// printing the A and B values from env-setup.
const char* const kBootedApp = "Running install script\ninstall script ran\napplication A=1 B=2\n";

// Every case boots slot 1 with the same console output and the same actions, whatever the header
// version or a record in front of the application.
TEST_F(SlotBootTest, AnIntactApplicationRecordBootsWhateverItsHeaderVersion) {
    const struct {
        const char* description;
        std::vector<uint8_t> slot1;
    } cases[] = {
        {"version 1", app(1)},
        {"version 2 (bit 31 of magic set)", app(2)},
        {"version 3", app(3)},
        {"behind a root file system record", concat({make_record(kTypeRootFs, std::string(100, 'r')), app(1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Clears the previous case's events, so actions() sees only this boot.
        clear_observations();
        put("/user/images/image1", c.slot1);
        Outcome out = boot([] { boot_image_slot(1); });
        EXPECT_EQ(out.console, kBootedApp);
        EXPECT_EQ(out.exit_status, 0);
        // The EEPROM byte is written first and equals the slot booted: 0x01 here, 0x02 for slot 2,
        // 0x03 for the USB image and 0x04 for the recovery image in the tests below.
        EXPECT_EQ(actions(),
                  (Strings{"eeprom 0x013a=0x01", kUnpack, "system /tmp/home/bin/install.sh", "exec /bin/backtrace"}));
    }
}

TEST_F(SlotBootTest, ADiagnosticsRecordBootsTheDiagnosticsExecutable) {
    // The diagnostics archive holds only mpdiag.elf.strip. The boot moves it to
    // home/bin/mp.elf.strip and runs no install script.
    const std::string diags = make_archive(dir_, {{"mpdiag.elf.strip", "#!/bin/sh\necho diagnostics running\n"}});
    put("/user/images/image2", make_record(kTypeDiagnostics, diags));
    Outcome out = boot([] { boot_image_slot(2); });
    EXPECT_EQ(out.console, "install diags image\ndiagnostics running\n");
    EXPECT_EQ(actions(),
              (Strings{"eeprom 0x013a=0x02", kUnpack, "system mkdir -p /tmp/home/bin",
                       "system mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip", "exec /bin/backtrace"}));
}

// With install.sh removed, the env-setup values are not applied, so A and B print empty.
TEST_F(SlotBootTest, EnvSetupCountsOnlyWithAnInstallScript) {
    std::map<std::string, std::string> files = demo_application();
    files.erase("home/bin/install.sh");
    app_ = make_archive(dir_, files);
    put("/user/images/image1", app());
    EXPECT_EQ(boot([] { boot_image_slot(1); }).console, "application A= B=\n");
}

TEST_F(SlotBootTest, EnvSetupWordsPairUpAcrossLinesAndALastWordIsEmpty) {
    std::map<std::string, std::string> files = demo_application();
    // Words split on any whitespace, tabs and newlines included, and pair up as name and value.
    // The lone trailing C gets an empty value, so ${C-unset} prints nothing instead of "unset".
    files["home/bin/env-setup"] = "A  1 B\t2\nC";
    files["home/bin/mp.elf.strip"] = "#!/bin/sh\necho \"A=$A B=$B C=${C-unset}\"\n";
    app_ = make_archive(dir_, files);
    put("/user/images/image1", app());
    EXPECT_EQ(boot([] { boot_image_slot(1); }).console, "Running install script\ninstall script ran\nA=1 B=2 C=\n");
}

// What a slot boot that fails does, by attempt.
TEST_F(SlotBootTest, FailuresReturnOnTheFirstAttemptAndRebootOnTheFallback) {
    std::vector<uint8_t> bad_crc = app();
    // Flipping the lowest bit of the last byte breaks only the CRC.
    bad_crc[bad_crc.size() - 1] ^= 0x01;
    // A record whose only content is a root file system, with no application in it.
    const std::vector<uint8_t> no_app = make_record(kTypeRootFs, std::string(100, 'r'));
    const struct {
        const char* description;
        std::vector<uint8_t> slot1;
        bool fallback;
        int exit_status;  // 254: returned to start-up; 0: rebooted
        std::string console;
    } cases[] = {
        {"CRC, first attempt", bad_crc, false, 254, "Image1 CRC failed, trying Image2 now.\n"},
        {"CRC, fallback attempt", bad_crc, true, 0, "Both image1 and image2 failed.\n"},
        {"no bootable record, first attempt", no_app, false, 254,
         "Image has invalid header 0x4706774. (0x6706774)\nImage1 has invalid header... trying Image2.\n"},
        {"no bootable record, fallback attempt", no_app, true, 0,
         "No valid application image found. Trying rescue image\n" + kRescueMenuOnClosedConsole},
        {"empty file, first attempt",
         {},
         false,
         254,
         "Image has invalid header 0x0. (0x6706774)\nImage1 has invalid header... trying Image2.\n"},
        {"record cut short", std::vector<uint8_t>(bad_crc.begin(), bad_crc.end() - 100), false, 254,
         "Image1 CRC failed, trying Image2 now.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        clear_observations();
        put("/user/images/image1", c.slot1);
        // Both slots hold the same bytes, so the fallback case fails whichever slot it tries.
        put("/user/images/image2", c.slot1);
        Outcome out = boot([] { boot_image_slot(1); }, {}, c.fallback);
        EXPECT_EQ(out.exit_status, c.exit_status);
        EXPECT_EQ(out.console, c.console);
        // Nothing was launched and no half archive is left behind.
        EXPECT_THAT(actions(), Each(Not(HasSubstr("eeprom"))));
        EXPECT_EQ(file_contents(path("/tmp/tavroimage.tar.gz")), "");
    }
}

TEST_F(SlotBootTest, AMissingSlotFileMovesToTheOtherSlot) {
    put("/user/images/image2", app());
    Outcome out = boot([] { boot_image_slot(1); });
    // Slot 1 was never written in this test, so the boot moves on to slot 2 and records 0x02.
    EXPECT_EQ(out.console, std::string("Failed to open Application image 1. Trying image 2.\n") + kBootedApp);
    EXPECT_EQ(actions().front(), "eeprom 0x013a=0x02");

    clear_observations();
    ::unlink(path("/user/images/image2").c_str());
    // Now both slot files are missing, so the boot shows the rescue menu, and a reboot is the only
    // action.
    out = boot([] { boot_image_slot(2); });
    EXPECT_EQ(out.console,
              "Failed to open Application image 2. Trying image 1.\nFailed to open Application image 1.\n" +
                  kRescueMenuOnClosedConsole);
    EXPECT_EQ(actions(), Strings{"system reboot"});
}

TEST_F(SlotBootTest, EveryLaunchModeRunsItsCommand) {
    const std::string gdb = gzip_bytes(dir_, "#!/bin/sh\necho \"gdb ${1#$BOOTMGR_BOARD}\"\n");
    const struct {
        const char* description;
        // A function pointer; the captureless lambdas below convert to it.
        void (*settings)(BootSettings&);
        bool gdb_image;
        const char* console;
        Strings commands;  // after the unpack and the install script
    } cases[] = {
        {"normal", [](BootSettings&) {}, false, "application A=1 B=2\n", {"exec /bin/backtrace"}},
        {"gdbserver",
         [](BootSettings& s) { s.gdb = s.gdbserver = 1, s.gdb_port = 4321; },
         true,
         "Process /tmp/home/bin/mp.elf.strip created; pid = PID\nListening on port 4321\nRemote debugging session "
         "ended\n",
         {"system /bin/gdbserver :4321 /tmp/home/bin/mp.elf.strip\\n", "system reboot"}},
        {"gdbserver with the memory checker",
         [](BootSettings& s) { s.gdb = s.gdbserver = s.memchk = 1; },
         false,
         "Process /tmp/home/bin/mp.elf.strip created; pid = PID\nListening on port 1234\nRemote debugging session "
         "ended\n",
         {"system LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :1234 /tmp/home/bin/mp.elf.strip\\n", "system reboot"}},
        {"gdb with GDB in the other slot",
         [](BootSettings& s) { s.gdb = 1; },
         true,
         "*** Launching under GDB ***\ngdb /tmp/home/bin/mp.elf.strip\n",
         {"system /tmp/gdb /tmp/home/bin/mp.elf.strip", "system reboot"}},
        {"gdb without GDB",
         [](BootSettings& s) { s.gdb = 1; },
         false,
         "**** GDB mode selected but GDB not available. Please install GDB image ***\napplication A=1 B=2\n",
         {"exec /bin/backtrace"}},
        {"memory checker",
         [](BootSettings& s) { s.memchk = 1; },
         false,
         "application A=1 B=2\n",
         {"system LD_PRELOAD=libduma.so.0.0.0 /tmp/home/bin/mp.elf.strip\\n", "system reboot"}},
        {"shell first",
         [](BootSettings& s) { s.shell = 1; },
         false,
         "Dropping into shell\nDropping out of shell\napplication A=1 B=2\n",
         {"system /bin/sh\\n", "exec /bin/backtrace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        clear_observations();
        ::unlink(path("/tmp/gdb").c_str());
        put("/user/images/image1", app());
        if (c.gdb_image)
            put("/user/images/image2", make_record(kTypeApplication, gdb));
        else
            ::unlink(path("/user/images/image2").c_str());
        BootSettings settings;
        c.settings(settings);
        Outcome out = boot([] { boot_image_slot(1); }, settings);

        std::string console = out.console;
        const size_t pid = console.find("pid = ");
        // Replaces the digits between "pid = " and the next newline: in "pid = 42\n" the count is
        // the newline's position minus pid minus 6, covering the 2 digits of "42".
        if (pid != std::string::npos) console.replace(pid + 6, console.find('\n', pid) - pid - 6, "PID");
        std::string expected = std::string("Running install script\ninstall script ran\n") + c.console;
        // GDB is extracted from slot 2 only with gdb set and gdbserver unset. Its messages come
        // before the install script's output.
        const bool extracts = settings.gdb && !settings.gdbserver;
        if (extracts && c.gdb_image)
            expected = "Extracting GDB from image slot 2\nFound GDB image 2 of length = " + std::to_string(gdb.size()) +
                       ".\ndecompressing GDB....\n" + expected;
        if (extracts && !c.gdb_image)
            expected = "Extracting GDB from image slot 2\nFailed to open GDB image (from slot 2)\n" + expected;
        EXPECT_EQ(console, expected);

        Strings all = actions();
        const auto unpack = std::find(all.begin(), all.end(), kUnpack);
        ASSERT_NE(unpack, all.end());
        // unpack + 2 assumes the install script's event comes right after the unpack.
        Strings after(unpack + 2, all.end());  // past the unpack and the install script
        EXPECT_EQ(after, c.commands);
    }
}

TEST_F(SlotBootTest, TheUsbImageIsListedBeforeItBootsAndQuestionedNextTime) {
    put("/mnt/usb/TQL5520_OS.img", app());
    // The first boot of slot 3 loads the image and also adds it to the rejected list, so each
    // later boot asks first.
    Outcome first = boot([] { boot_image_slot(3); });
    EXPECT_EQ(first.console, kBootedApp);
    Strings done = actions();
    EXPECT_THAT(done, Contains("eeprom 0x013a=0x03"));

    // Nobody answers within 5 seconds: the stick's image is skipped.
    Outcome second = boot([] { boot_image_slot(3); });
    EXPECT_EQ(second.exit_status, 254);
    EXPECT_EQ(second.console,
              "USB image is in rejected list.\nWould you still like to load it? (y/n) \nTimeout. Assuming \"no\".\n");

    // A scripted "y" answer lets the third boot continue loading the rejected image.
    sim::script_input(1, "y\n");
    Outcome third = boot([] { boot_image_slot(3); });
    EXPECT_EQ(third.console, std::string("USB image is in rejected list.\nWould you still like to load it? (y/n) "
                                         "Continuing to load USB image...\n") +
                                 kBootedApp);
}

TEST_F(SlotBootTest, UsbImageFailuresReturnToStartUp) {
    std::vector<uint8_t> bad = app();
    // Flipping the top bit of the last byte breaks the CRC.
    bad.back() ^= 0x80;
    const struct {
        const char* description;
        std::vector<uint8_t> image;
        bool present;
        const char* console;
    } cases[] = {
        {"missing", {}, false, "Failed to open application image from USB.\n"},
        {"bad CRC", bad, true, "USB image CRC failed."},
        {"no application", make_record(kTypeKernel, "k"), true,
         "Error: USB image corrupted or belongs to another switch type.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ::unlink(path("/mnt/usb/TQL5520_OS.img").c_str());
        // Removes the rejected list, so no case is held up by the question. The CRC message has no
        // trailing newline.
        remove_tree(path("/user/images/rejected"));
        if (c.present) put("/mnt/usb/TQL5520_OS.img", c.image);
        Outcome out = boot([] { boot_image_slot(3); });
        EXPECT_EQ(out.exit_status, 254);
        EXPECT_EQ(out.console, c.console);
    }
}

class RecoveryTest : public SlotBootTest {
  protected:
    // Writes the record at offset 0 of the rescue partition and requires success. It then clears
    // the events, so the flash write is not counted as one of the test's actions.
    void flash_rescue(const std::vector<uint8_t>& record) {
        flash_open_partitions();
        ASSERT_EQ(flash_write(record.data(), flash_fd(FlashPartition::rescue), 0, record.size(), 0), 0);
        clear_observations();
    }
};

TEST_F(RecoveryTest, TheAnswerDecidesWhereTheRecoveryImageGoes) {
    const struct {
        const char* answer;
        const char* console;
        Strings eeprom;
        bool copied;
        bool interrupted_first = false;  // the interrupt key before the answer asks again
    } cases[] = {
        {"2\n",
         "\nInstalling recovery image as image2...\nSetting boot image to 2\n",
         {"eeprom 0x0100=0x02", "eeprom 0x013a=0x02"},
         true},
        {"2\n",
         "Install recovery image as image 1 or 2 (hit return to just boot image): \nInstalling recovery image as "
         "image2...\nSetting boot image to 2\n",
         {"eeprom 0x0100=0x02", "eeprom 0x013a=0x02"},
         true,
         true},
        {"\n",
         "\nBooting recovery image. You will need to download and install an image before rebooting\n",
         {"eeprom 0x013a=0x04"},
         false},
        {"", "", {}, false},  // the console has ended: boot at once, nothing recorded
    };
    flash_rescue(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        clear_observations();
        ::unlink(path("/user/images/image2").c_str());
        reattach();
        if (c.interrupted_first) sim::script_sigint(1);
        // Input is scripted only for a non-empty answer, so in the last case the console ends with
        // nothing to read.
        if (*c.answer) sim::script_input(2, c.answer);
        Outcome out = boot([] { boot_recovery_image(); });
        EXPECT_EQ(out.console, std::string("Install recovery image as image 1 or 2 (hit return to just boot image): ") +
                                   c.console + kBootedApp);
        EXPECT_EQ(events_starting("eeprom"), c.eeprom);
        std::string slot2;
        // read_file's result shows whether slot 2 exists. A copied slot must match the record byte
        // for byte.
        EXPECT_EQ(sim::read_file(path("/user/images/image2"), &slot2), c.copied);
        if (c.copied) {
            const std::vector<uint8_t> record = app();
            EXPECT_EQ(slot2, std::string(record.begin(), record.end()));
        }
    }
}

TEST_F(RecoveryTest, ADiagnosticsImageLaunchesAtOnce) {
    // A diagnostics record in the rescue partition launches without the install prompt.
    flash_rescue(make_record(kTypeDiagnostics, make_archive(dir_, {{"mpdiag.elf.strip", "#!/bin/sh\necho diag\n"}})));
    Outcome out = boot([] { boot_recovery_image(); });
    EXPECT_EQ(out.console, "Launching diagnostics image\ninstall diags image\ndiag\n");
    EXPECT_EQ(actions().front(), "eeprom 0x013a=0x04");
}

TEST_F(RecoveryTest, NoIntactImageReturns) {
    std::vector<uint8_t> bad = app();
    bad[20] ^= 1;
    const struct {
        const char* description;
        std::vector<uint8_t> record;
        const char* console;
    } cases[] = {
        {"erased partition", {}, "Image not found... \n"},
        {"kernel record", make_record(kTypeKernel, "kernel"), "Image not found... \n"},
        {"bad CRC", bad, "Image CRC failed. Quitting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case first fills 64 KiB with 0xFF. This overwrites the previous case's record, so a
        // shorter record leaves erased bytes after it.
        std::vector<uint8_t> erased(64 * 1024, 0xFF);
        flash_rescue(erased);
        if (!c.record.empty()) flash_rescue(c.record);
        Outcome out = boot([] { boot_recovery_image(); });
        EXPECT_EQ(out.exit_status, 254);
        EXPECT_EQ(out.console, c.console);
    }
}

}  // namespace
