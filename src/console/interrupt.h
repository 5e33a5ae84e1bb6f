// The console's signals. The interrupt key (Ctrl-C on the serial console) arrives as SIGINT and
// sets a flag; nothing else that comes over the console line may end or stop the boot program.
#pragma once

#include <csignal>

// Set by the SIGINT handler; polled and cleared by the menus and the physical-presence test.
extern volatile std::sig_atomic_t console_interrupted;

void on_console_interrupt(int signal);

// Installs the SIGINT handler and ignores the other signals a terminal raises: quit (Ctrl-\),
// suspend (Ctrl-Z), hangup and the background-access signals. The dispositions found are
// kept, and the shell commands the program runs start with them. Once at start-up, and
// again only after a release.
void guard_console_signals();

// Puts back the dispositions that guard_console_signals found, for the program that is
// about to replace the boot program.
void release_console_signals();
