// A line of typed text from the console, read the way fgets reads standard input.
#pragma once

#include <cstddef>

// Reads up to size - 1 bytes, stopping after a line feed (kept in the buffer), and
// NUL-terminates. The rest of a longer line stays for the next read. false when
// the console delivered nothing (end of input, or an interrupted read).
bool read_console_line(char* buffer, size_t size);
