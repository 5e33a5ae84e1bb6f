/*
 * Prints a question and reads one line from descriptor 0 byte by byte, asking again only when a
 * signal cut the read short before any byte arrived.
 */
#include "console/console_line.h"

#include <cerrno>

#include "os/os.h"

namespace {

enum class LineRead { line, interrupted, ended };

LineRead read_console_line(char* buffer, size_t size) {
    size_t n = 0;
    LineRead result = LineRead::ended;
    // Byte by byte, so that nothing past the line is taken from the other console readers.
    while (n + 1 < size) {
        char c;
        const ssize_t got = os::read(0, &c, 1);
        if (got != 1) {
            // After a byte has arrived, an interrupted read still returns the partial line; end of
            // input and other errors report ended.
            if (got < 0 && errno == EINTR && n == 0) result = LineRead::interrupted;
            break;
        }
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n > 0 ? LineRead::line : result;
}

}  // namespace

bool ask_console_line(const char* question, char* buffer, size_t size) {
    // read_console_line needs room for at least the terminator.
    if (size == 0) return false;
    LineRead got;
    do {
        os::printf("%s", question);
        os::fflush_stdout();
        got = read_console_line(buffer, size);
    } while (got == LineRead::interrupted);
    return got == LineRead::line;
}
