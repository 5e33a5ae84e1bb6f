// The simulation backend's run-time state: which board the os:: calls act on,
// the clock, and the console.
#pragma once

#include <cstdint>
#include <string>

#include "sim/board.h"

namespace sim {

enum class ClockMode {
    real,     // interactive runs: sleeps and time-outs take real time
    virtual_  // tests and --fast runs: sleeps and time-outs advance the clock at once
};
enum class ConsoleMode {
    terminal,  // the process's own standard input and output
    script     // scripted input at virtual times, output captured
};

struct RunOptions {
    ClockMode clock = ClockMode::virtual_;
    ConsoleMode console = ConsoleMode::script;
    int echo_fd = -1;         // script mode: console output is also written here as it happens
    bool echo_input = false;  // script mode: show typed input as a terminal with echo on would
};

// Points the os:: calls at a board; a fresh power-on of the clock and console.
bool attach(const std::string& board_dir, const RunOptions& options, std::string* error);
void detach();
Board& board();

// Microseconds since power-on.
uint64_t now_us();
// Appends an event stamped with the current time.
void log_event(const std::string& kind, const std::string& detail);

// Shows a change of the board that a person would see (the blue LED) in interactive runs.
void show_to_person(const std::string& text);

// Scripted console: bytes that arrive at a time, and console interrupt keys.
void script_input(double at_seconds, const std::string& bytes);
void script_sigint(double at_seconds);
const std::string& console_output();
void clear_console_output();
// Script mode: console output is also written to fd as it happens (-1: only captured).
void set_echo_fd(int fd);

}  // namespace sim
