// The four ways the system asks the person at the serial console. Between
// calls the console stays in its normal line mode with echo.
#pragma once

#include <cstddef>

// Prints the question and "(y/n) ", then waits up to 5 s for a line. 1 for an
// answer starting with 'y', 0 for 'n'; any other first byte asks again. Silence,
// a closed console or an interrupted wait count as no after the time-out line.
int ask_yes_no_timed(const char* question);

// One key, without echo and without waiting for Enter; 0 when nothing was read
// (end of input, or a read cut short by the console interrupt key).
unsigned char read_key();

// true when the last key read by read_key or read_line found the console's input at
// its end (a closed console): a caller that would ask again takes the way out instead.
bool console_input_ended();

// Writes one byte to the console and flushes it at once.
void echo_char(unsigned char c);

// Shows a key from read_key on its own line: the key and a line feed, or only the line
// feed when no key was read.
void echo_key_line(unsigned char key);

// A line editor: Ctrl-A/B/D/F, Backspace, Delete, the left and right arrows,
// insertion at the cursor. The text (at most size - 1 bytes, NUL-padded to the
// end of the buffer) ends at Enter, at Ctrl-C (after " <break>") or when the
// console input has ended. The interrupt key only rings the bell.
char* read_line(char* buffer, size_t size);

// Prints "QUESTION y/N? " and reads one key, shown on its own line. 1 only for y or Y.
int ask_yes_no_key(const char* question);
