// The console's key stream through the line editor and the other prompts.
//
// Input: the line buffer's size (byte 0), a flags byte (bit 0: the interrupt key comes
// first, the keys a second later), then the keys. What read_line leaves is then read by
// the one-key and the timed questions, and by the plain line reader.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_line.h"
#include "console/console_prompts.h"
#include "console/interrupt.h"
#include "fuzz_board.h"
#include "os/os.h"
#include "sim/runtime.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// The text ends before the buffer does, holds no control bytes, and NULs fill the rest.
void check_line(const std::vector<char>& buffer) {
    if (buffer.empty()) return;
    const size_t length = ::strnlen(buffer.data(), buffer.size());
    check(length < buffer.size());
    for (size_t i = 0; i < length; ++i) check(static_cast<unsigned char>(buffer[i]) >= ' ');
    for (size_t i = length; i < buffer.size(); ++i) check(buffer[i] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_board({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string keys(reinterpret_cast<const char*>(data + 2), size - 2);
    const bool interrupt_first = data[1] & 1;
    fuzz::power_on(interrupt_first ? "" : keys);
    // Start-up's handler, so that a scripted interrupt key sets the flag as on the switch.
    struct sigaction action {};
    action.sa_handler = on_console_interrupt;
    os::sigaction(SIGINT, &action, nullptr);
    if (interrupt_first) {
        sim::script_sigint(0.5);
        sim::script_input(1, keys);
    }

    std::vector<char> buffer(data[0], 'x');
    check(read_line(buffer.data(), buffer.size()) == buffer.data());
    check_line(buffer);
    read_key();
    ask_yes_no_key("Go on?");
    ask_yes_no_timed("Really?");
    char line[16];
    while (ask_console_line("Line? ", line, sizeof line)) check(std::strlen(line) < sizeof line);
    return 0;
}
