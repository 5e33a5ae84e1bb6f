// An install never costs the switch its working image: power cuts and a full /user while
// files are replaced, half-written installs, records that do not fit, odd media on the USB
// stick, padding after the last record, and memory that cannot be had. Each row is one
// scenario on a fresh board, run as a fresh process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "boot/slot_boot.h"
#include "boot/startup.h"
#include "boot/usb_media.h"
#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/crc32.h"
#include "install/installer.h"
#include "os/os.h"
#include "rescue/recovery_image.h"
#include "rescue/rescue_menu.h"
#include "security/builtin_keys.h"
#include "security/key_store.h"
#include "sim/eeprom.h"
#include "support/alloc_fault.h"
#include "support/board_fixture.h"
#include "support/bytes.h"
#include "support/host.h"
#include "support/images.h"
#include "support/signing.h"
#include "system/boot_settings.h"
#include "system/paths.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An exit status that the row does not check; the loop skips the comparison for it.
constexpr int kAnyExit = -2;
constexpr int kPowerCut = -1;  // the process died of a signal

// One scenario: setup prepares the board, body runs in the process, then the console and the board
// are checked.
struct Row {
    const char* description;
    std::function<void()> setup;  // the board before the power-on
    std::function<int()> body;    // what the switch does; its result is the exit status
    int exit_status;
    // Each text is looked for after the end of the previous match, so the order is enforced.
    Strings says;  // in this order
    // Texts that must not appear anywhere on the console.
    Strings never_says;
    std::function<void()> check;  // the board afterwards
};

class InstallSafetyTest : public BoardTest {
  protected:
    // Tearing down and setting up again gives each row a board with no files, settings or events
    // left over.
    void fresh_board() {
        BoardTest::TearDown();
        BoardTest::SetUp();
    }
    // read_boot_settings runs before the body, as at a real start, so the body sees the board's
    // settings.
    Outcome run(const std::function<int()>& body) {
        return run_started([&] {
            ::alarm(60);  // a switch that hangs fails the row instead of the whole run
            read_boot_settings();
            return body();
        });
    }
    Bytes get(const std::string& switch_path) {
        const std::string text = file_contents(path(switch_path));
        return Bytes(text.begin(), text.end());
    }
    Bytes flash(const char* role, size_t length) {
        Bytes bytes = get(std::string("/dev/mtd-") + role);
        bytes.resize(length, 0xFF);  // past the file's end the partition reads as erased
        return bytes;
    }
    // The key files made as at a first start, so that later power points are the scenario's own.
    void make_key_files() {
        // The library and the buses are started first because the key files are made under the
        // serial number read over I2C; imgsign_checkKeys must report 1.
        CRYPTO_initialize();
        i2c_open_buses();
        EXPECT_EQ(imgsign_checkKeys(), 1);
        i2c_close_buses();
    }
    // A key file that holds text (its NUL and padding too) under the board's serial number.
    void put_key_file(const char* key_path, const char* text) {
        int length = 0;
        // The serial number is the encryption key; strlen + 1 keeps the NUL in the stored text.
        const auto cipher = imgsign_encrypt(reinterpret_cast<const unsigned char*>("SIM000000001"), 12,
                                            reinterpret_cast<const unsigned char*>(text),
                                            static_cast<int>(std::strlen(text) + 1), &length);
        ASSERT_TRUE(cipher);
        put(key_path, Bytes(cipher.get(), cipher.get() + length));
    }
    // The key that a start with a good serial read loads from a key file; "" when none loads.
    std::string loaded_key(const char* key_path) {
        // Clearing the read fault lets this check read the serial even when the row failed it on
        // purpose.
        configure("fault.i2c-0.0x54.read", "");
        CRYPTO_initialize();
        i2c_open_buses();
        KeyBlob blob;
        const int loaded = imgsign_loadKey(&blob, key_path);
        i2c_close_buses();
        // blob.length bytes are copied, so text with embedded bytes comes back whole.
        return loaded ? std::string(reinterpret_cast<const char*>(blob.text), blob.length) : "";
    }
    void eeprom(const char* field, const char* value) {
        std::string error;
        ASSERT_TRUE(sim::eeprom::set(board(), field, value, &error)) << error;
    }
    // A board.conf quota that leaves room bytes free on /user.
    void leave_room_on_user(uint64_t room) {
        // Sums the regular files under /user; a quota of used + room leaves exactly room bytes to
        // write. For example, room 4096 allows 4096 more bytes.
        uint64_t used = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path("/user")))
            if (entry.is_regular_file()) used += entry.file_size();
        configure("user.quota", std::to_string(used + room));
    }
};

// A record with its CRC made good again after a change.
Bytes recrc(Bytes record) {
    // The CRC covers everything after the first four bytes and is stored big-endian in those four.
    crypto::store32be(record.data(), image_crc32(record.data() + 4, record.size() - 4, kCrcStart));
    return record;
}

// The record's first length bytes, the shape a write cut short leaves behind.
Bytes head_of(const Bytes& record, size_t length) { return Bytes(record.begin(), record.begin() + length); }

TEST_F(InstallSafetyTest, EveryCaseKeepsAWorkingImage) {
    const std::string archive = make_archive(dir_, demo_application());
    // The old and new applications differ in size and in the signed version, so "same version"
    // never matches between them.
    const Bytes old_app =
        make_signed_record(kTypeApplication, archive + std::string(100000, 'o'), TestKey::production, 0x01000000);
    const Bytes new_app =
        make_signed_record(kTypeApplication, std::string(200000, 'n'), TestKey::production, 0x02000000);
    const Bytes diags = make_record(kTypeDiagnostics, std::string(100000, 'd'));
    const Bytes bootable_diags =
        make_record(kTypeDiagnostics, make_archive(dir_, {{"mpdiag.elf.strip", "#!/bin/sh\necho diag\n"}}));
    Bytes bad_diags = bootable_diags;
    // Flipping one bit leaves the length alone but breaks the CRC.
    bad_diags[100] ^= 1;
    Bytes uboot_other_id = make_record(kTypeBootLoader, std::string(4096, 'u'));
    // Flips a byte inside the version block, then makes the CRC good again, so only the id check
    // can refuse the record.
    uboot_other_id[16 + kVersionBlockOffset + 15] ^= 1;
    uboot_other_id = recrc(uboot_other_id);
    constexpr size_t kMiB = 1024 * 1024;
    // Four MiB of data plus a 16-byte header is 4194320 bytes, beyond the kernel limit of 3145728.
    const Bytes big_kernel = make_record(kTypeKernel, std::string(4 * kMiB, 'k'));
    Bytes big_kernel_bad_crc = big_kernel;
    // Flipping the last byte breaks only the CRC, which is checked only after the whole record has
    // been read.
    big_kernel_bad_crc.back() ^= 1;

    Bytes zeros_then_one(4 * kMiB, 0);
    zeros_then_one.back() = 1;

    // Wraps an install into a row body; the lambda captures by value because the row outlives this
    // expression.
    auto install = [](const char* file, uint8_t skip_same, int slot) {
        return [=] { return install_image_file(file, skip_same, slot); };
    };
    auto developer_switch = [&] {
        put("/dev/mtd-rfs", make_record(kTypeRootFs, std::string(600, 'r')));  // unsigned: developer images
        put("/user/config", "saved");
        // Answers yes to the erase prompt, so only the checks before the erase stand between the
        // entry and /user/config.
        sim::script_input(1, "y");  // erase /user
    };
    auto boot_from_stick = [] {
        const UsbBootChoice choice = check_usb_replacements();
        // Only choice 3 goes on to boot from the stick; every choice is also returned as the exit
        // status.
        if (choice == 3) boot_image_slot(3);
        return static_cast<int>(choice);
    };
    // The diagnostics record followed by 5000 bytes of one fill value.
    auto padded = [&](uint8_t fill) { return [&, fill] { put("/tmp/image", concat({diags, Bytes(5000, fill)})); }; };

    const Row rows[] = {
        // Image slots and key files are replaced whole or not at all.
        {"a power cut while the new slot is written leaves the old slot",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             put("/tmp/image", new_app);
             // The second power point falls inside the write of the new slot.
             configure("power.cut-at", "2");
         },
         install("/tmp/image", 0, 1),
         kPowerCut,
         {"Installing image as image1: "},
         {"Image1 updated succeeded"},
         [&] { EXPECT_EQ(get("/user/images/image1"), old_app); }},
        {"a /user too full for a second copy of the slot takes it in place while the other slot is whole",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             put("/user/images/image2", old_app);
             put("/tmp/image", new_app);
             // The room is half of the old size short of a full new copy, but the old file's space
             // plus the room (new + old/2) is enough to write in place.
             leave_room_on_user(new_app.size() - old_app.size() / 2);
         },
         install("/tmp/image", 0, 1),
         1,
         {"WARNING: Not enough space for a new copy of /user/images/image1. Writing it in place\n",
          "\b\b\b\b100%\n\nImage1 updated succeeded\n"},
         {},
         [&] {
             EXPECT_EQ(get("/user/images/image1"), new_app);
             EXPECT_FALSE(exists("/user/images/image1.new"));
         }},
        {"a /user too full for a second copy of the only whole image leaves it as it was",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             put("/tmp/image", new_app);
             // With no second whole image, writing in place is refused and the error is 28, so the
             // boot image byte is never touched.
             leave_room_on_user(new_app.size() - old_app.size() / 2);
         },
         install("/tmp/image", 0, 1),
         0,
         {"WARNING: Not enough space for a new copy of /user/images/image1, which holds the only whole image. Left "
          "as it was\nImage1 update failed (err 28)\n"},
         {"Writing it in place", "updated succeeded"},
         [&] {
             EXPECT_EQ(get("/user/images/image1"), old_app);
             EXPECT_FALSE(exists("/user/images/image1.new"));
             EXPECT_THAT(events_starting("eeprom"), IsEmpty());
         }},
        {"a record that the slot and the free space cannot hold leaves both slots as they were",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             put("/user/images/image2", bootable_diags);  // no application, but whole
             put("/tmp/image", new_app);
             // The reported room is the slot's current size plus the 20000 free bytes, still less
             // than the new record.
             leave_room_on_user(20000);
         },
         install("/tmp/image", 0, 2),
         0,
         {"WARNING: Not enough space for /user/images/image2 (" + std::to_string(new_app.size()) + " bytes, room for " +
              std::to_string(bootable_diags.size() + 20000) + "). Left as it was\nImage2 update failed (err 28)\n"},
         {"Writing it in place"},
         [&] {
             EXPECT_EQ(get("/user/images/image1"), old_app);
             EXPECT_EQ(get("/user/images/image2"), bootable_diags);
             EXPECT_FALSE(exists("/user/images/image2.new"));
         }},
        {"leftover temporaries are removed at start-up before anything else is written",
         [&] {
             for (const char* name : {"/user/images/image1.new", "/user/images/image2.new",
                                      "/user/images/uboot-hdr.new", "/user/production_key.pub.pem.new",
                                      "/user/development_key.pub.pem.new"})
                 put(name, Bytes(100, 'x'));
             // Logs every power point, so the check can see that the five unlinks come first.
             configure("power.log", "1");
         },
         []() -> int { boot_main(); },
         kAnyExit,
         {"Removing leftover temporary file /user/images/image1.new\n"
          "Removing leftover temporary file /user/images/image2.new\n"
          "Removing leftover temporary file /user/images/uboot-hdr.new\n"
          "Removing leftover temporary file /user/production_key.pub.pem.new\n"
          "Removing leftover temporary file /user/development_key.pub.pem.new\n"},
         {},
         [&] {
             const Strings points = events_starting("power point");
             ASSERT_GE(points.size(), 5u);
             EXPECT_EQ(Strings(points.begin(), points.begin() + 5),
                       (Strings{"power point 1: unlink /user/images/image1.new",
                                "power point 2: unlink /user/images/image2.new",
                                "power point 3: unlink /user/images/uboot-hdr.new",
                                "power point 4: unlink /user/production_key.pub.pem.new",
                                "power point 5: unlink /user/development_key.pub.pem.new"}));
         }},
        {"the room that a leftover temporary held serves the next install",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             // The leftover fills almost all the room; the install fits only once start-up has
             // removed it.
             put("/user/images/image2.new", Bytes(new_app.size(), 'x'));  // a cut just before its rename
             leave_room_on_user(4096);
             eeprom("usb-enable", "on");
             insert_stick({{"TQL5520_Boot.img", new_app}});
             sim::script_input(0, "2\n");
         },
         []() -> int { boot_main(); },
         0,  // rebooted after the install
         {"Removing leftover temporary file /user/images/image2.new\n", "\nImage2 updated succeeded\n"},
         {"Not enough space"},
         [&] {
             EXPECT_EQ(get("/user/images/image1"), old_app);
             EXPECT_EQ(get("/user/images/image2"), new_app);
             EXPECT_THAT(events(), Contains("eeprom 0x0100=0x02"));
         }},
        {"a /user too full for a second copy of the boot loader header takes it in place",
         [&] {
             put("/user/images/uboot-hdr", Bytes(16, 'h'));
             put("/tmp/image", make_record(kTypeBootLoader, std::string(4096, 'u')));
             // The header copy needs 16 bytes and 8 are free, so it is written in place.
             leave_room_on_user(8);
         },
         install("/tmp/image", 0, 0),
         1,
         {"WARNING: Not enough space for a new copy of /user/images/uboot-hdr. Writing it in place\n"},
         {},
         [&] {
             // Only the record's first 16 bytes are kept as the boot loader header.
             EXPECT_EQ(get("/user/images/uboot-hdr"),
                       head_of(make_record(kTypeBootLoader, std::string(4096, 'u')), 16));
             EXPECT_FALSE(exists("/user/images/uboot-hdr.new"));
         }},
        {"a power cut while the first start writes a key file leaves no empty key file",
         [&] { configure("power.cut-at", "1"); },
         [] { return imgsign_checkKeys(); },
         kPowerCut,
         {},
         {},
         [&] { EXPECT_FALSE(exists(kProductionKeyPath)); }},
        {"an empty key file is made again from the built-in key",
         [&] {
             make_key_files();
             // An empty file counts as no key: it is made again, 464 bytes long, while the warning
             // is still printed.
             put(kProductionKeyPath, "");
         },
         [] {
             if (!imgsign_checkKeys()) os::puts("WARNING - problem with security keys. No keys found");
             KeyBlob blob;
             // loadKey's result becomes the exit status: 1 shows the remade file loads.
             return imgsign_loadKey(&blob, kProductionKeyPath);
         },
         1,
         {"WARNING - problem with security keys. No keys found\n"},
         {},
         [&] { EXPECT_EQ(get(kProductionKeyPath).size(), 464u); }},
        {"a key file that does not decode under the serial number is left as it is",
         [&] {
             make_key_files();
             // A file of the right length whose bytes do not decrypt under this serial is kept,
             // and loading it fails with 0.
             put(kDevelopmentKeyPath, Bytes(464, 0x5A));
         },
         [] {
             if (!imgsign_checkKeys()) os::puts("WARNING - problem with security keys. No keys found");
             KeyBlob blob;
             return imgsign_loadKey(&blob, kDevelopmentKeyPath);
         },
         0,
         {"ERROR - key file /user/development_key.pub.pem does not decode on this unit. Left as it is\n"
          "WARNING - problem with security keys. No keys found\n"},
         {},
         [&] { EXPECT_EQ(get(kDevelopmentKeyPath), Bytes(464, 0x5A)); }},
        {"a start whose serial read fails keeps the unit's key",
         [&] {
             make_key_files();
             // The file is good under the real serial, so a start that cannot read the serial must
             // not overwrite it; loaded_key later reads it back under the real serial.
             put_key_file(kProductionKeyPath, kBuiltinDevelopmentKey);  // the unit's own key
             configure("fault.i2c-0.0x54.read", "1");
         },
         [] {
             if (!imgsign_checkKeys()) os::puts("WARNING - problem with security keys. No keys found");
             return 0;
         },
         0,
         {"I2C error - device 0xa8 @ 13, 12 bytes : 5\n",
          "ERROR - key file /user/production_key.pub.pem does not decode on this unit. Left as it is\n"
          "WARNING - problem with security keys. No keys found\n"},
         {},
         [&] { EXPECT_EQ(loaded_key(kProductionKeyPath), kBuiltinDevelopmentKey); }},
        {"a start whose serial read fails makes no key file under the fill",
         [&] { configure("fault.i2c-0.0x54.read", "1"); },
         [] { return imgsign_checkKeys(); },
         1,
         {"WARNING: Serial # could not be read on this unit. Built in keys must be used\n"},
         {},
         [&] {
             // With no readable serial, no file is made and loading falls back to the built-in
             // production key.
             EXPECT_FALSE(exists(kProductionKeyPath));
             EXPECT_EQ(loaded_key(kProductionKeyPath), kBuiltinProductionKey);
         }},
        {"a start whose serial read fails leaves an empty key file for a later start to make",
         [&] {
             make_key_files();
             put(kProductionKeyPath, "");
             configure("fault.i2c-0.0x54.read", "1");
         },
         [] { return imgsign_checkKeys(); },
         1,
         {"WARNING: Serial # could not be read on this unit. Built in keys must be used\n"},
         {},
         [&] { EXPECT_THAT(get(kProductionKeyPath), IsEmpty()); }},

        // "Same version" means the same record, intact.
        {"a half-written slot with the same header is installed again",
         [&] {
             // Only the first 64 KiB are there, so skip_same cannot treat the slot as the same
             // record.
             put("/user/images/image1", head_of(new_app, 65536));
             put("/tmp/image", new_app);
         },
         install("/tmp/image", 1, 1),
         1,
         {"Image1 updated succeeded\n"},
         {"same version"},
         [&] { EXPECT_EQ(get("/user/images/image1"), new_app); }},
        {"a half-written partition with the same header is installed again",
         [&] {
             put("/dev/mtd-rescue", head_of(diags, 65536));
             put("/tmp/image", diags);
         },
         install("/tmp/image", 1, 0),
         1,
         {"Installing Diagnostics: ", "done\n"},
         {"same version"},
         [&] { EXPECT_EQ(flash("rescue", diags.size()), diags); }},

        {"the same install again after a cut before the boot image byte finishes it",
         [&] {
             make_key_files();
             put("/user/images/image1", old_app);
             // The slot already holds the new record, but the boot image byte was never changed.
             put("/user/images/image2", new_app);  // renamed into place, boot image byte still 1
             put("/tmp/image", new_app);
             sim::script_input(0, "2\n");
         },
         install("/tmp/image", 1, 0),
         1,
         {"Image2 has same version as existing image. Skipping update...\nSetting boot image to 2\n"},
         {"ERROR"},
         [&] {
             EXPECT_EQ(get("/user/images/image2"), new_app);
             EXPECT_THAT(events_starting("eeprom 0x0100"), (Strings{"eeprom 0x0100=0x02"}));
             // All seven timestamp bytes for slot 2 are written while the install is finished.
             EXPECT_EQ(events_starting("eeprom 0x0110", "eeprom 0x0111", "eeprom 0x0112", "eeprom 0x0113",
                                       "eeprom 0x0114", "eeprom 0x0115", "eeprom 0x0116")
                           .size(),
                       7u);  // slot 2's install time
         }},
        {"the same install again on the boot image changes nothing",
         [&] {
             make_key_files();
             put("/user/images/image2", new_app);
             // The byte already selects slot 2, so neither the byte nor a timestamp is written.
             eeprom("boot-image", "2");
             put("/tmp/image", new_app);
             sim::script_input(0, "2\n");
         },
         install("/tmp/image", 1, 0),
         0,
         {"Image2 has same version as existing image. Skipping update...\nERROR: No valid image found\n"},
         {"Setting boot image"},
         [&] { EXPECT_THAT(events_starting("eeprom"), IsEmpty()); }},
        {"a replacement file that its slot holds already leaves the boot image to the person",
         [&] {
             make_key_files();
             put("/user/images/image2", new_app);
             put("/tmp/image", new_app);
         },
         install("/tmp/image", 1, 2),
         0,
         {"Image2 has same version as existing image. Skipping update...\nERROR: No valid image found\n"},
         {"Setting boot image"},
         [&] { EXPECT_THAT(events_starting("eeprom"), IsEmpty()); }},

        // Check before erasing or allocating.
        {"a kernel within its limit but larger than its partition",
         [&] { put("/tmp/image", make_record(kTypeKernel, std::string(300000, 'k'))); },
         install("/tmp/image", 0, 0),
         0,
         {"Installing Kernel: KERNEL image is too big for flash (300016 > 262144)\n"},
         {"Flash Write"},
         [&] { EXPECT_THAT(events_starting("flash erase"), IsEmpty()); }},
        {"a boot loader whose version block carries another id",
         [&] { put("/tmp/image", uboot_other_id); },
         install("/tmp/image", 0, 0),
         0,
         {"Installing Boot Loader: UBOOT image version block does not match its header (id), voiding download\n"},
         {"%"},
         [&] { EXPECT_THAT(events_starting("flash erase"), IsEmpty()); }},
        {"a record beyond its type's limit is refused without being held",
         [&] { put("/tmp/image", big_kernel); },
         [] {
             // Large array allocations are made to fail, so the missing "Failed to allocate" shows
             // the limit is checked before the record is held in memory.
             fail_array_allocations_from(kMiB);
             return install_image_file("/tmp/image", 0, 0);
         },
         0,
         {"KERNEL image is too big for flash (4194320 > 3145728)\n"},
         {"Failed to allocate"},
         [] {}},
        {"a record with a bad CRC is refused without being held",
         [&] { put("/tmp/image", big_kernel_bad_crc); },
         [] {
             fail_array_allocations_from(kMiB);
             return install_image_file("/tmp/image", 0, 0);
         },
         0,
         {"Bad crc for KERNEL: 0x"},
         {"Failed to allocate"},
         [] {}},
        {"a record of unknown type is skipped without being held",
         [&] {
             // A 4 MiB record of a type the installer does not know is stepped over, and the
             // diagnostics record after it still installs.
             put("/tmp/image", concat({make_record(0x07706774, std::string(4 * kMiB, '7')), diags}));
         },
         [] {
             fail_array_allocations_from(kMiB);
             return install_image_file("/tmp/image", 0, 0);
         },
         1,
         {"Installing Diagnostics: ", "done\n"},
         {"Failed to allocate"},
         [] {}},
        {"the diagnostics entry with nothing to boot erases nothing",
         [&] { developer_switch(); },
         [] { return diags_entry() + 10; },
         10,
         {"Image not found... \n"},
         {"Erasing filesystem"},
         [&] { EXPECT_TRUE(exists("/user/config")); }},
        {"the diagnostics entry with a bad CRC erases nothing",
         [&] {
             developer_switch();
             put("/dev/mtd-rescue", bad_diags);
         },
         [] { return diags_entry() + 10; },
         10,
         {"Image CRC failed. Quitting\n"},
         {"Erasing filesystem"},
         [&] { EXPECT_TRUE(exists("/user/config")); }},
        {"a recovery image that cannot be copied into its slot is reported and not set to boot",
         [&] {
             put("/dev/mtd-rescue", old_app);
             remove_tree(path("/user/images"));
             // A plain file named /user/images makes the copy into it fail.
             put("/user/images", Bytes{'f'});  // a file where the folder should be: cp fails
             sim::script_input(0, "2\n");
         },
         [] { return boot_recovery_image(); },
         kAnyExit,
         {"Failed to copy recovery image to image2.\n",
          "\nBooting recovery image. You will need to download and install an image before rebooting\n"},
         {"Setting boot image"},
         [&] { EXPECT_THAT(events(), Not(Contains("eeprom 0x0100=0x02"))); }},
        {"the recovery copy replaces its slot whole: a cut inside it leaves the slot as it was",
         [&] {
             put("/dev/mtd-rescue", new_app);
             put("/user/images/image2", old_app);
             // The cut falls 1000 bytes into the third piece of the slot's write.
             configure("power.cut-at", "3");  // the third piece of the slot's write
             configure("power.cut-within", "1000");
             sim::script_input(0, "2\n");
         },
         [] { return boot_recovery_image(); },
         kPowerCut,
         {"\nInstalling recovery image as image2...\n"},
         {"Setting boot image"},
         [&] { EXPECT_EQ(get("/user/images/image2"), old_app); }},
        {"a recovery copy into the slot that holds the only whole image needs room for both",
         [&] {
             put("/dev/mtd-rescue", new_app);
             put("/user/images/image2", old_app);
             // The same shortfall as the in-place install case, reached through the recovery path.
             leave_room_on_user(new_app.size() - old_app.size() / 2);
             sim::script_input(0, "2\n");
         },
         [] { return boot_recovery_image(); },
         kAnyExit,
         {"\nInstalling recovery image as image2...\n",
          "WARNING: Not enough space for a new copy of /user/images/image2, which holds the only whole image. Left "
          "as it was\nImage2 update failed (err 28)\n",
          "Failed to copy recovery image to image2.\n"},
         {"Setting boot image"},
         [&] { EXPECT_EQ(get("/user/images/image2"), old_app); }},
        {"no memory for the boot's pieces fails each slot's CRC, and the switch reboots",
         [&] {
             put("/user/images/image1", old_app);
             put("/user/images/image2", old_app);
         },
         [] {
             fail_array_allocations_from(256 * 1024);
             // A 0 from slot 1 means it failed; fallback_attempt marks slot 2 as the last try.
             if (boot_image_slot(1) == 0) {
                 fallback_attempt = 1;
                 boot_image_slot(2);
             }
             // The expected exit status is 0, not 9, so the reboot ends the process before this
             // return.
             return 9;
         },
         0,
         {"Image1 CRC failed, trying Image2 now.\n", "Both image1 and image2 failed.\n"},
         {},
         [&] { EXPECT_THAT(events(), Contains("system reboot")); }},

        // Media that never end, and trailing padding.
        {"a stick image that is a link to /dev/zero is not found",
         [&] { ASSERT_EQ(::symlink("/dev/zero", path("/mnt/usb/TQL5520_OS.img").c_str()), 0); },
         boot_from_stick,
         0,
         {"No valid image found on USB\n"},
         {},
         [] {}},
        {"a stick image that is a pipe is not found",
         [&] { ASSERT_EQ(::mkfifo(path("/mnt/usb/TQL5520_OS.img").c_str(), 0644), 0); },
         boot_from_stick,
         0,
         {"No valid image found on USB\n"},
         {},
         [] {}},
        {"a stick image that is a folder is not found",
         [&] { ASSERT_EQ(::mkdir(path("/mnt/usb/TQL5520_OS.img").c_str(), 0755), 0); },
         boot_from_stick,
         0,
         {"No valid image found on USB\n"},
         {},
         [] {}},
        {"the stick's image booted directly only when it is a file",
         [&] { ASSERT_EQ(::symlink("/dev/zero", path("/mnt/usb/TQL5520_OS.img").c_str()), 0); },
         [] { return boot_image_slot(3); },
         0,
         {"Failed to open application image from USB.\n"},
         {},
         [] {}},
        {"the chooser lists only the stick's files",
         [&] {
             put("/mnt/usb/a.img", old_app);
             ASSERT_EQ(::symlink("/dev/zero", path("/mnt/usb/zero").c_str()), 0);
             ASSERT_EQ(::mkfifo(path("/mnt/usb/pipe").c_str(), 0644), 0);
             sim::script_input(1, "2\r");
         },
         [] { return usb_install_chooser(); },
         0,
         {"\t1: a.img\nChoose file number to install (q to quit): 2\n"},
         {"2: ", "Installing"},
         [] {}},
        {"erased-flash padding after the last record ends the container",
         padded(0xFF),
         install("/tmp/image", 0, 0),
         1,
         {"done\n"},
         {"malformed", "ERROR"},
         [] {}},
        {"zero padding after the last record ends the container",
         padded(0x00),
         install("/tmp/image", 0, 0),
         1,
         {"done\n"},
         {"malformed", "ERROR"},
         [] {}},
        {"XMODEM padding after the last record ends the container",
         padded(0x1A),
         install("/tmp/image", 0, 0),
         1,
         {"done\n"},
         {"malformed", "ERROR"},
         [] {}},
        // Read once, not once per record: hours of reading before would end in the alarm.
        {"a downloaded file of zeros with one last byte is walked once",
         [&] { put("/tmp/image", zeros_then_one); },
         install("/tmp/image", 0, 0),
         0,
         {"ERROR: No valid image found\n"},
         {},
         [] {}},
        {"a stick image of zeros with one last byte is walked once",
         [&] { put("/mnt/usb/TQL5520_OS.img", zeros_then_one); },
         [] { return boot_image_slot(kUsbSlot); },
         0,
         {"Error: USB image corrupted or belongs to another switch type.\n"},
         {},
         [] {}},
    };
    for (const Row& row : rows) {
        // Names the row in every failure message from this iteration.
        SCOPED_TRACE(row.description);
        fresh_board();
        row.setup();
        const Outcome out = run(row.body);
        // kAnyExit rows skip the status check, for bodies that end in a reboot or a boot.
        if (row.exit_status != kAnyExit) {
            EXPECT_EQ(out.exit_status, row.exit_status);
        }
        // at moves only on a match, so one missing text does not hide the texts after it.
        size_t at = 0;
        for (const std::string& text : row.says) {
            const size_t found = out.console.find(text, at);
            EXPECT_NE(found, std::string::npos) << "missing: " << text << "\nconsole:\n" << out.console;
            if (found != std::string::npos) at = found + text.size();
        }
        for (const std::string& text : row.never_says)
            EXPECT_THAT(out.console, Not(HasSubstr(text))) << text << "\nconsole:\n" << out.console;
        // The board checks run after the console checks, on the board as the row left it.
        row.check();
    }
}

}  // namespace
