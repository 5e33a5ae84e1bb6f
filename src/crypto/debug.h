// The library's debug trace: categories of traces switched on by a 32-bit mask.
#pragma once

#include <cstdint>

// Categories the system writes to. A trace is written only when every bit of
// its category is set in the mask.
constexpr uint32_t DEBUG_CATEGORY_IMGSIGN = 4;
constexpr uint32_t DEBUG_CATEGORY_CIPHER = 32;

// The mask at start-up: none of the categories above.
constexpr uint32_t DEBUG_INITIAL_MASK = 0x400002;

void DEBUG_reset();
void DEBUG_setMask(uint32_t mask);
uint32_t DEBUG_getMask();
bool DEBUG_enabled(uint32_t category);

// printf-style trace; every '\n' goes out as CR LF, as on a serial console.
void DEBUG_printf(uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));
