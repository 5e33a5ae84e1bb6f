// The simulated backend's parts and what each offers the others: set-up (setup.cpp), the
// virtual clock (virtual_clock.cpp), the console script (console_script.cpp), descriptor
// dispatch (descriptors.cpp) and path mapping for files, the shell and exec (path_mapping.cpp).
// Only these files include it; everyone else uses sim/runtime.h and the os:: seam.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/runtime.h"

namespace sim::backend {

// Set-up: whether a board is attached and how it runs.
bool attached();
const RunOptions& options();
bool scripted();  // a board is attached and its console is the script
bool virtual_clock();

// The virtual clock.
void start_clock(const Board& board);  // power-on: the clock at 0, the stick's mount due
uint64_t virtual_us();
// Advances the virtual clock to target unless a scripted interrupt comes first;
// false when it did (the handler has run, as a signal would have).
bool wait_until(uint64_t target_us);
// Board events that are due by now: the USB stick's mount.
void board_events();
// The board's wall clock in milliseconds, as board.conf keeps it at power-off.
long long board_time_ms();

// The console script.
void start_console(const RunOptions& options);  // power-on: the line settings of a fresh console
void clear_console();
void console_write(const char* data, size_t n, bool error_stream);
// Takes the first scripted interrupt due by then; its time.
std::optional<uint64_t> take_interrupt(uint64_t by_us);
void deliver_sigint();
// In a child that is about to exec a program for the simulated process: gives it the signal
// dispositions it would get on the switch (a command run through the shell also the defaults
// that system_setsigdefault asked for). What this process had before, for a failed exec.
std::map<int, struct sigaction> give_program_signals(bool command);
ssize_t script_read(void* buf, size_t count);
int script_poll(struct pollfd* fd, int timeout_ms);
ssize_t port_read(void* buf, size_t count);

// Descriptor dispatch.
bool console_port(int fd);
void close_devices();  // and the chips forget their registers

// Path mapping.
std::string mapped(const char* path);
// A path inside the persistent file system, whose changes survive a power cut.
bool in_user(const char* path);

}  // namespace sim::backend
