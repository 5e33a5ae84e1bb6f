// The console interrupt key (Ctrl-C on the serial console arrives as SIGINT).
#pragma once

#include <csignal>

// Set by the SIGINT handler; polled and cleared by the menus and the physical-presence test.
extern volatile std::sig_atomic_t console_interrupted;

void on_console_interrupt(int signal);
