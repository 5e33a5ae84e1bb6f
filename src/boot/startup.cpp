/*
 * Runs the switch's start-up in a fixed order: buses, flash, crypto and boot settings first, then
 * the clock, the /user mount, leftover temporaries and the file-system scan, the key check, the
 * optional rescue menu and diagnostics, the USB stick, and last the flash slots, with one fallback
 * to the other slot before a reboot. format_date_command turns the clock's BCD registers into a
 * date command for the shell.
 */
#include "boot/startup.h"

#include <cstdio>
#include <string>

#include "boot/slot_boot.h"
#include "boot/usb_media.h"
#include "console/interrupt.h"
#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "os/io.h"
#include "os/os.h"
#include "rescue/rescue_menu.h"
#include "security/key_store.h"
#include "system/boot_settings.h"
#include "system/paths.h"
#include "system/reboot.h"

namespace {

void set_system_clock() {
    RtcTime rtc = {};
    // A failed read has already been reported by the I2C layer; its bytes mean nothing.
    if (!rtc_read(rtc)) return;
    char command[64];
    format_date_command(rtc, command, sizeof command);
    os::system(command);
}

// A power cut during a replacement leaves its temporary, which would take the room that the
// next replacement needs: gone before anything else is written.
void remove_leftover_temporaries() {
    for (const std::string& temporary : replacement_temporaries()) {
        if (!os::exists(temporary.c_str())) continue;
        os::printf("Removing leftover temporary file %s\n", temporary.c_str());
        os::unlink(temporary.c_str());
    }
}

void scan_file_system() {
    if (os::exists("/user/summary-updated")) return;
    if (os::system("/bin/summary-scan") != 0) os::puts("ERROR updating file system. Reboot recommended");
}

}  // namespace

int default_boot_slot() { return get_boot_image() == 2 ? 2 : 1; }

void format_date_command(const uint8_t rtc[7], char* command, unsigned size) {
    // Each BCD byte prints as two hex digits, which are its decimal digits; the masks keep only
    // the time bits, so a seconds byte 0xC5 becomes 0x45 and prints as 45.
    std::snprintf(command, size, "date %2.2x%2.2x%2.2x%2.2x20%2.2x.%2.2x\n", rtc[5] & 0x1F, rtc[4] & 0x3F,
                  rtc[2] & 0x3F, rtc[1] & 0x7F, rtc[6], rtc[0] & 0x7F);
}

void boot_main() {
    guard_console_signals();
    i2c_open_buses();
    flash_open_partitions();
    CRYPTO_initialize();
    read_boot_settings();
    set_system_clock();
    // Mounted before the next two steps, which look for files under /user.
    os::system("/bin/mount -o sync -t jffs2 /dev/mtd-user /user");
    remove_leftover_temporaries();
    scan_file_system();
    if (!imgsign_checkKeys()) os::puts("WARNING - problem with security keys. No keys found");
    if (boot_settings.rescue) rescue_menu();
    if (boot_settings.diags) diags_entry();

    // The stick is used only when the EEPROM's value equals the magic; a timed-out wait turns it
    // off again.
    usb_boot_enabled = get_usb_enable() == kUsbEnableMagic;
    if (usb_boot_enabled && wait_for_usb() < 0) usb_boot_enabled = 0;

    int slot = 0;
    if (usb_boot_enabled) {
        install_usb_boot_image();
        slot = check_usb_replacements();
        // A replaced slot (1 or 2) is booted directly; kUsbSlot tries the stick's image first and
        // falls back to the default slot when that returns.
        if (slot == kUsbSlot) {
            os::printf("Booting image '%s' from USB stick.\n", kUsbImageName);
            boot_image_slot(kUsbSlot);
            os::puts("USB Boot failed. Trying flash images.");
            slot = 0;
        }
    }
    if (slot == 0) slot = default_boot_slot();

    os::printf("Booting image '%d'\n", slot);
    if (boot_image_slot(slot) == 0) {
        const int other = slot == 1 ? 2 : 1;
        os::printf("Booting image '%d'\n", other);
        // Set only before the second try, so that try gives up with a shell and a reboot instead
        // of returning.
        fallback_attempt = 1;
        boot_image_slot(other);
    }
    // Reached when both tries return 0.
    reboot_switch();
}
