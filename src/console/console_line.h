// A question answered with a line of typed text, read the way fgets reads standard input.
#pragma once

#include <cstddef>

// Prints the question, then reads up to size - 1 bytes, stopping after a line feed (kept
// in the buffer), and NUL-terminates; the rest of a longer line stays for the next read.
// A read cut short by the console interrupt key asks the question again. false only when
// the console input has ended.
bool ask_console_line(const char* question, char* buffer, size_t size);
