// Powering a simulated switch on: the boot program runs in a child process,
// as the switch's only program, until it reboots, hands over or dies.
#pragma once

#include <string>

#include "sim/board.h"
#include "sim/runtime.h"

namespace sim {

// One power-on; the child's wait status. typed: keys typed ahead on a scripted console.
// guard_seconds: when not 0, a boot still running after that much real time is killed
// (SIGALRM), so a hang shows as a death by that signal.
int power_on(const Board& board, const RunOptions& options, const std::string& typed, unsigned guard_seconds = 0);

// Whether the last power-on ended with the reboot command.
bool rebooted(const Board& board);

// Removes a directory's contents (and makes it again, empty).
void clear_directory(const std::string& dir);

}  // namespace sim
