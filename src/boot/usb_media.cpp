/*
 * Handles the USB stick once start-up has enabled it: wait_for_usb polls for the stick's ready
 * marker, install_usb_boot_image installs a boot image and reboots, and check_usb_replacements
 * installs slot replacements and picks what start-up boots next. usb_boot_enabled must be set
 * before wait_for_usb, which otherwise returns 0 at once.
 */
#include "boot/usb_media.h"

#include "console/console_prompts.h"
#include "image/bookkeeping.h"
#include "install/installer.h"
#include "os/io.h"
#include "os/os.h"
#include "system/paths.h"
#include "system/reboot.h"

uint8_t usb_boot_enabled = 0;

namespace {

constexpr int kMountWaitSeconds = 10;

struct Replacement {
    int slot;
    const char* name;
    const char* path;
};

// false when the person declined a listed replacement: nothing more is looked at then.
bool replace_slot(const Replacement& r, UsbBootChoice* choice) {
    // A missing replacement is not a refusal: true lets the next one be looked at.
    if (!os::is_regular_file(r.path)) return true;
    os::printf("USB image (file '%s') replacement for image%d found\n", r.name, r.slot);
    if (is_in_rejected_list(r.path)) {
        if (!ask_yes_no_timed("Replacement USB image is in rejected list.\nWould you still like to load it? "))
            return false;
        os::puts("Continuing with replacement USB image...");
    }
    // A failed install leaves choice unchanged and still returns true, so the next replacement is
    // tried.
    if (install_image_file(r.path, 1, r.slot)) {
        update_install_log(r.path, "USB");
        os::printf("Image%d has been successfully replaced\n", r.slot);
        *choice = r.slot;
    }
    return true;
}

}  // namespace

int wait_for_usb() {
    if (!usb_boot_enabled) return 0;
    os::printf("Attempting to mount file system on USB flash drive; this can take up to %d seconds.\n",
               kMountWaitSeconds);
    // Up to eleven seconds in all: one sleep before the first check, then ten checks, each
    // followed by a sleep.
    os::sleep(1);
    for (int i = 0; i < kMountWaitSeconds; ++i) {
        if (os::exists(kUsbReadyPath)) {
            os::puts("USB mounted and ready!");
            return 0;
        }
        os::printf(".");
        os::fflush_stdout();
        os::sleep(1);
    }
    os::puts("USB mount timed out");
    return -1;
}

void install_usb_boot_image() {
    const char* path = kUsbBootImagePath;
    if (!os::is_regular_file(path)) {
        os::puts("No boot image found on USB.");
        return;
    }
    os::puts("Boot image found on USB.");
    // A failed install returns without rebooting, so start-up goes on to the replacements.
    if (!install_image_file(path, 1, 0)) return;
    update_install_log(path, "USB");
    reboot_switch();
}

UsbBootChoice check_usb_replacements() {
    // Slot 2 comes before slot 1, so when both install, choice ends as 1.
    static const Replacement kReplacements[] = {
        {2, kUsbReplacement2Name, kUsbReplacement2Path},
        {1, kUsbReplacement1Name, kUsbReplacement1Path},
    };
    UsbBootChoice choice = 0;
    for (const Replacement& r : kReplacements)
        if (!replace_slot(r, &choice)) return 0;
    if (choice != 0) {
        os::printf("USB replacement image: board will boot with image%d.\n", choice);
        return choice;
    }
    if (!os::is_regular_file(kUsbImagePath)) {
        os::puts("No valid image found on USB");
        return 0;
    }
    return kUsbSlot;
}
