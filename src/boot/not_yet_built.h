// TEMPORARY: stand-ins for the operations that start-up calls in subsystems
// that are not built yet. Each entry is deleted by the change that builds the
// real operation, and this file goes once it is empty.
#pragma once

#include <cstdint>

int imgsign_checkKeys();
void rescue_menu();
void diags_entry();
int imgsign_verifyImage(const unsigned char* image, uint32_t length);
