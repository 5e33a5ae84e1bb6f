#include "boot/console_line.h"

#include "os/os.h"

bool read_console_line(char* buffer, size_t size) {
    if (size == 0) return false;
    size_t n = 0;
    // Byte by byte, so that nothing past the line is taken from the other console readers.
    while (n + 1 < size) {
        char c;
        if (os::read(0, &c, 1) != 1) break;
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n > 0;
}
