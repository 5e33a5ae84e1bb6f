// Turns an installed image into a running application: the slot boot, and GDB
// taken from the other slot.
#pragma once

#include <cstdint>

// Set just before the other slot is tried; slot boot gives up instead of returning then.
extern uint8_t fallback_attempt;

// Boots slot 1 or 2 (/user/images/imageN) or the USB stick's image (kUsbSlot). Does not
// return when the image launches; 0 when the caller may try something else.
int boot_image_slot(int slot);

// Fetches GDB from the other slot's image into /tmp/gdb: 1 when it did.
int extract_gdb(int booted_slot);
