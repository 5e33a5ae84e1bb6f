// Installing signed containers: slots, flash, versions, the slot question, and
// the USB stick's boot image and replacements, each in a fresh process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "boot/startup.h"
#include "boot/usb_media.h"
#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "install/installer.h"
#include "os/os.h"
#include "sim/eeprom.h"
#include "sim/usb.h"
#include "support/board_fixture.h"
#include "support/bytes.h"
#include "support/images.h"
#include "support/signing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Banner printed once before the first record of a container is handled; every expected console in
// these tests begins with it.
const std::string kExtracting = "\nExtracting images ... Do *NOT* power cycle the switch.\n";
const std::string kVerified = " Image signature verified. ";
// Progress output for a record that fits in a single block: the 000% mark is overwritten by 100%
// straight away.
const std::string kOneBlock = "     \b\b\b\b000%\b\b\b\b100%\n";

// Each test gets a fresh board from BoardTest, and SetUp builds the demo application archive in
// dir_ so app() can wrap it.
class SignedInstallTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        app_ = make_archive(dir_, demo_application());
    }
    // Signed with the production key; id is the version the installer compares with what is
    // installed, so kernel(0x01000001) counts as newer than the default.
    std::vector<uint8_t> kernel(uint32_t id = 0x01000000) {
        return make_signed_record(kTypeKernel, std::string(3000, 'k'), TestKey::production, id);
    }
    // The root filesystem record always carries the default version, because no id is passed.
    std::vector<uint8_t> rfs() { return make_signed_record(kTypeRootFs, std::string(5000, 'r'), TestKey::production); }
    std::vector<uint8_t> app(uint32_t id = 0x01000000) {
        return make_signed_record(kTypeApplication, app_, TestKey::production, id);
    }
    // The persistent changes in order; a run of flash writes into one partition is one "flash write ROLE".
    Strings writes() const {
        // Collapses noisy flash activity so tests can compare whole sequences of persistent
        // changes.
        Strings result;
        for (const std::string& e : events_starting("flash erase", "flash write", "eeprom ")) {
            // "flash write " is 12 characters, so this cuts at the first space after the partition
            // name, e.g. "flash write kernel <rest>" becomes "flash write kernel"; a line with no
            // such space is kept unchanged.
            const std::string line = e.rfind("flash write ", 0) == 0 ? e.substr(0, e.find(' ', 12)) : e;
            // Consecutive shortened writes to one partition merge, but any unchanged event (erase,
            // eeprom, or a flash write without trailing detail) is kept even when it repeats.
            if (result.empty() || result.back() != line || line == e) result.push_back(line);
        }
        return result;
    }
    std::string app_;
};

// The application's slot write: one piece when the record is below 64 KiB.
std::string slot_write(int slot) {
    // Two 100% marks follow the label, so the progress has a single step and no 000% mark.
    return "Installing image as image" + std::to_string(slot) + ":     \b\b\b\b100%\b\b\b\b100%\n\nImage" +
           std::to_string(slot) + " updated succeeded\n";
}

TEST_F(SignedInstallTest, KernelRootFsAndApplicationIntoSlotOne) {
    const std::vector<uint8_t> container = concat({kernel(), rfs(), app()});
    put("/tmp/image", container);
    // An exit status of 1 follows a run that installed something; 0 follows one that refused or
    // skipped everything.
    Outcome out = run_started([] { return install_image_file("/tmp/image", 0, 1); });
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.console, kExtracting + "Installing Kernel: " + kVerified + kOneBlock +
                               "Installing Root Filesystem: " + kVerified + kOneBlock +
                               "Installing Application: " + kVerified + slot_write(1));
    // Erased partitions are programmed without an erase.
    Strings expected = {"flash write kernel", "flash write rfs", "eeprom 0x0100=0x01"};
    // The seven bytes at 0x108 through 0x10e are matched only up to "=0x", so their values are not
    // pinned.
    for (int i = 0; i < 7; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "eeprom 0x%04x=0x", 0x108 + i);
        expected.push_back(stamp);
    }
    Strings got = writes();
    // Sizes are asserted first so the indexed loop below cannot run past either vector.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(expected[i]));
    // The comparison relies on app() producing the same bytes when called again.
    const std::vector<uint8_t> record = app();
    EXPECT_EQ(file_contents(path("/user/images/image1")), std::string(record.begin(), record.end()));
    // The kernel partition holds the whole record.
    std::string flash = file_contents(path("/dev/mtd-kernel")).substr(0, container.size());
    const std::vector<uint8_t> k = kernel();
    EXPECT_EQ(flash.substr(0, k.size()), std::string(k.begin(), k.end()));
}

TEST_F(SignedInstallTest, WhatIsInstalledAlreadyIsSkipped) {
    put("/tmp/image", concat({kernel(), app()}));
    ASSERT_EQ(run_started([] { return install_image_file("/tmp/image", 0, 2); }).exit_status, 1);
    // Drops the first run's events so writes() below reports only the second run.
    clear_observations();

    // With every record already at its installed version, nothing is written; the slot skip ends
    // in the "No valid image found" error and status 0.
    Outcome again = run_started([] { return install_image_file("/tmp/image", 1, 2); });
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.console, kExtracting + "Installing Kernel: " + kVerified +
                                 "Image has same version as existing image. Skipping update...\n"
                                 "Installing Application: " +
                                 kVerified +
                                 "Installing image as image2: Image2 has same version as existing image. Skipping "
                                 "update...\nERROR: No valid image found\n");
    EXPECT_THAT(writes(), IsEmpty());

    // A newer version is installed, the same one skipped, in one file.
    put("/tmp/image", concat({kernel(0x01000001), app()}));
    Outcome newer = run_started([] { return install_image_file("/tmp/image", 1, 2); });
    EXPECT_EQ(newer.exit_status, 1);
    EXPECT_EQ(writes(), (Strings{"flash erase kernel block 0", "flash write kernel"}));
}

TEST_F(SignedInstallTest, AnUnsignedKernelIsRefusedAndLeavesTheFlashAlone) {
    // make_record builds the kernel without a signature; refusing it stops the run before the
    // application record is reached.
    put("/tmp/image", concat({make_record(kTypeKernel, std::string(3000, 'k')), app()}));
    Outcome out = run_started([] { return install_image_file("/tmp/image", 0, 1); });
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, kExtracting + "Installing Kernel:  Image rejected as it has no signature\n");
    EXPECT_THAT(writes(), IsEmpty());
}

// A container holding only an application asks which slot to use. A slot number installs it, and a
// bare return or no input boots it without writing anything.
TEST_F(SignedInstallTest, TheSlotQuestionInstallsOrBootsAtOnce) {
    const std::string kQuestion = "Install image as image 1 or 2 (hit return to just boot image): ";
    const struct {
        const char* answer;
        int exit_status;  // the application's own status when it was booted at once
        std::string after_question;
        bool slot_written;
        bool interrupted_first = false;  // the interrupt key before the answer asks again
    } cases[] = {
        {"2\n", 1, slot_write(2), true},
        {"2\n", 1, kQuestion + slot_write(2), true, true},
        {"\n", 0,
         "Booting downloaded image\nImage ready to boot...\nRunning install script\ninstall script ran\n"
         "application A=1 B=2\n",
         false},
        {"", 0,
         "Booting downloaded image\nImage ready to boot...\nRunning install script\ninstall script ran\n"
         "application A=1 B=2\n",
         false},
    };
    put("/tmp/image", app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Slot 2 is removed on each pass; otherwise a case that installed would make the next
        // install a same-version skip.
        reattach();
        ::unlink(path("/user/images/image2").c_str());
        clear_observations();
        // With the interrupt scripted, the question appears a second time before the answer is
        // taken, which is why that case expects kQuestion again.
        if (c.interrupted_first) sim::script_sigint(1);
        // An empty answer scripts no input at all and ends the same way as a bare return.
        if (*c.answer) sim::script_input(2, c.answer);
        Outcome out = run_started([] { return install_image_file("/tmp/image", 0, 0); });
        EXPECT_EQ(out.exit_status, c.exit_status);
        EXPECT_EQ(out.console, kExtracting + "Installing Application: " + kVerified + kQuestion + c.after_question);
        EXPECT_EQ(exists("/user/images/image2"), c.slot_written);
        if (!c.slot_written) {
            // In the boot cases, each persistent change is reported as its own failure.
            for (const std::string& w : writes()) ADD_FAILURE() << "booting at once wrote " << w;
        }
    }
}

using SignedUsbTest = SignedInstallTest;

TEST_F(SignedUsbTest, BothReplacementsInstallAndSlotOneBoots) {
    // The console shows the replacement for slot 2 handled before slot 1, and the board then boots
    // slot 1.
    insert_stick({{"TQL5520_replace2_OS.img", app()}, {"TQL5520_replace1_OS.img", app()}});
    Outcome out = run_started([] { return check_usb_replacements(); });
    EXPECT_EQ(out.exit_status, 1);
    const std::string replaced2 = "USB image (file 'TQL5520_replace2_OS.img') replacement for image2 found\n" +
                                  kExtracting + "Installing Application: " + kVerified + slot_write(2);
    EXPECT_THAT(out.console, StartsWith(replaced2));
    EXPECT_THAT(out.console, HasSubstr("Image2 has been successfully replaced\n"
                                       "USB image (file 'TQL5520_replace1_OS.img') replacement for image1 found\n"));
    EXPECT_THAT(out.console, HasSubstr("Image1 has been successfully replaced\n"
                                       "USB replacement image: board will boot with image1.\n"));
    // Each install is logged with its source.
    const std::string log = file_contents(path("/user/install.log"));
    EXPECT_THAT(log, HasSubstr("File /mnt/usb/TQL5520_replace2_OS.img installed from USB at "));
    EXPECT_THAT(log, HasSubstr("File /mnt/usb/TQL5520_replace1_OS.img installed from USB at "));
}

TEST_F(SignedUsbTest, AReplacementOfTheSameVersionChangesNothing) {
    // Slot 2 already holds this exact record, so the replacement is a same-version skip and the
    // status is 0.
    put("/user/images/image2", app());
    insert_stick({{"TQL5520_replace2_OS.img", app()}});
    Outcome out = run_started([] { return check_usb_replacements(); });
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_THAT(out.console, Not(HasSubstr("successfully replaced")));
    EXPECT_THAT(out.console, HasSubstr("ERROR: No valid image found\nNo valid image found on USB\n"));
}

TEST_F(SignedUsbTest, TheBootImageInstallsOnceAndReboots) {
    insert_stick({{"TQL5520_Boot.img", concat({kernel(), app()})}});
    // Supplies the answer "1" to the slot prompt that the boot image install raises.
    sim::script_input(0, "1\n");
    Outcome out = run_started([] {
        install_usb_boot_image();
        // 254 can only come back if install_usb_boot_image returns; status 0 and a final "exit 0"
        // event show that the first run rebooted instead.
        return 254;
    });
    EXPECT_EQ(out.exit_status, 0);  // rebooted
    EXPECT_THAT(out.console, StartsWith("Boot image found on USB.\n" + kExtracting));
    EXPECT_THAT(out.console, HasSubstr("Updating install log. File /mnt/usb/TQL5520_Boot.img installed from USB at "));
    EXPECT_EQ(events().back(), "exit 0");

    // Plugged in at the next start too: nothing new, so start-up goes on.
    Outcome again = run_started([] {
        install_usb_boot_image();
        return 254;
    });
    EXPECT_EQ(again.exit_status, 254);
    EXPECT_THAT(again.console, HasSubstr("ERROR: No valid image found\n"));
}

}  // namespace

namespace {

// Even with the boot-image setting at 1, installing a replacement into slot 2 makes the full
// boot_main start-up boot slot 2.
TEST_F(SignedUsbTest, AReplacedSlotBootsWhateverTheBootImageByteSays) {
    std::string error;
    ASSERT_TRUE(sim::eeprom::set(board(), "usb-enable", "on", &error)) << error;
    ASSERT_TRUE(sim::eeprom::set(board(), "boot-image", "1", &error)) << error;
    insert_stick({{"TQL5520_replace2_OS.img", app()}});
    Outcome out = run_to_end(boot_main);
    EXPECT_THAT(out.console, HasSubstr("USB replacement image: board will boot with image2.\nBooting image '2'\n"
                                       "Running install script\ninstall script ran\napplication A=1 B=2\n"));
}

}  // namespace
