// TEMPORARY: see not_yet_built.h. They behave as a board with no keys, no
// stick and empty slots, so start-up walks its whole order.
#include "boot/not_yet_built.h"

int imgsign_checkKeys() { return 0; }
void rescue_menu() {}
void diags_entry() {}
int imgsign_verifyImage(const unsigned char*, uint32_t) { return 1; }
