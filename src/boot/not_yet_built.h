// TEMPORARY: stand-ins for the operations that start-up calls in subsystems
// that are not built yet. Each entry is deleted by the change that builds the
// real operation, and this file goes once it is empty.
#pragma once

#include <cstdint>

int i2c_open_buses();
int rtc_read(uint8_t* time);  // 0 when the clock could not be read
int get_boot_image();
int get_usb_enable();
int imgsign_checkKeys();
void rescue_menu();
void diags_entry();
int wait_for_usb();
int install_usb_boot_image();
int check_usb_replacements();
int boot_image_slot(int slot);
