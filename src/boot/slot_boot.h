// Turns an installed image into a running application: the slot boot, the
// launch in the mode the boot settings ask for, the recovery image of the
// rescue partition, and GDB taken from the other slot.
#pragma once

#include <cstddef>
#include <cstdint>

// Boots slot 1 or 2 (/user/images/imageN) or the USB stick's image (3). Does not
// return when the image launches; 0 when the caller may try something else.
int boot_image_slot(int slot);

// Unpacks /tmp/tavroimage.tar.gz and starts the application; never returns.
[[noreturn]] void launch_application(bool is_diags);

// 1 when the rescue partition holds an intact application or diagnostics record;
// otherwise 0 after the reason ("Image not found... " or "Image CRC failed. Quitting").
int recovery_image_bootable();

// Boots the rescue partition's image, offering to install it into a slot first.
// 0 when there is no intact bootable image there; otherwise does not return.
int boot_recovery_image();

// Fetches GDB from the other slot's image into /tmp/gdb: 1 when it did.
int extract_gdb(int booted_slot);

// 1 when the CRC of the bytes differs from expected.
int image_crc_mismatch(const uint8_t* data, size_t length, uint32_t expected);
