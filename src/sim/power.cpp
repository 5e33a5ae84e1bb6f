#include "sim/power.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/runtime.h"

namespace sim::power {

namespace {

long points = 0;

}  // namespace

void reset() { points = 0; }

void point(const Board& board, const std::string& what) {
    ++points;
    const std::string cut = board.get("power.cut-at");
    if (cut.empty() || std::atol(cut.c_str()) != points) return;
    log_event("power", "cut at point " + std::to_string(points) + ": " + what);
    // No clean-up of any kind: a power failure.
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

}  // namespace sim::power
