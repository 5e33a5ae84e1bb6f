// The USB stick at boot: waiting for it, installing its boot image, its slot
// replacements, and whether to boot its application image.
#pragma once

#include <cstdint>

// The board asked for the USB stick check and the stick became ready.
extern uint8_t usb_boot_enabled;

// What start-up boots after the stick's replacements: 0 the default slot, 1 or 2 the
// slot just replaced, kUsbSlot the stick's application image.
using UsbBootChoice = int;

// 0 when the stick is ready (or no check was asked for), -1 after the 10 s time-out.
int wait_for_usb();
// Installs /mnt/usb/TQL5520_Boot.img and reboots when that installed something.
void install_usb_boot_image();
UsbBootChoice check_usb_replacements();
