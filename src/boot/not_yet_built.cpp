// TEMPORARY: see not_yet_built.h. They behave as a board with no keys, no
// stick and empty slots, so start-up walks its whole order.
#include "boot/not_yet_built.h"

int imgsign_checkKeys() { return 0; }
void rescue_menu() {}
void diags_entry() {}
int wait_for_usb() { return -1; }
int install_usb_boot_image() { return 0; }
int check_usb_replacements() { return 0; }
int boot_image_slot(int) { return 0; }
int imgsign_verifyImage(const unsigned char*, uint32_t) { return 1; }
