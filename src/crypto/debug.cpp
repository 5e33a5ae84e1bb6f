/*
 * Keeps the trace mask as process state and writes enabled traces, formatted, one character at a
 * time to the console.
 */
#include "crypto/debug.h"

#include <cstdarg>
#include <cstdio>

#include "os/os.h"

namespace {
uint32_t debugMask = DEBUG_INITIAL_MASK;
}

void DEBUG_reset() { debugMask = DEBUG_INITIAL_MASK; }

void DEBUG_setMask(uint32_t mask) { debugMask = mask; }

uint32_t DEBUG_getMask() { return debugMask; }

// A zero category always passes.
bool DEBUG_enabled(uint32_t category) { return (debugMask & category) == category; }

void DEBUG_printf(uint32_t category, const char* format, ...) {
    if (!DEBUG_enabled(category)) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut off; vsnprintf always terminates it.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') os::putchar('\r');
        os::putchar(*p);
    }
}
