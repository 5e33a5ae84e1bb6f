/*
 * Numbers each persistent change from power-on and kills the process at the one that board.conf's
 * power.cut-at names. point and write_point share the counter that reset zeroes, and on a cut
 * inside a write, land places the first bytes before fail logs the cut and sends SIGKILL.
 */
#include "sim/power.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/runtime.h"

namespace sim::power {

namespace {

long points = 0;

[[noreturn]] void fail(const std::string& detail) {
    log_event("power", detail);
    // No clean-up of any kind: a power failure.
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

}  // namespace

void reset() { points = 0; }

void point(const Board& board, const std::string& what) { write_point(board, what, 0, {}); }

void write_point(const Board& board, const std::string& what, size_t count, const std::function<void(size_t)>& land) {
    ++points;
    const std::string n = std::to_string(points);
    if (board.get("power.log") == "1")
        log_event("power", "point " + n + (count ? " [" + std::to_string(count) + " bytes]" : "") + ": " + what);
    const std::string cut = board.get("power.cut-at");
    if (cut.empty() || std::atol(cut.c_str()) != points) return;
    const std::string within = board.get("power.cut-within");
    if (within.empty() || count == 0) fail("cut at point " + n + ": " + what);
    // A cut-within larger than the write is capped: cut-within=100 on a 40-byte write lands all 40
    // bytes before the cut.
    const size_t landed = std::min<size_t>(std::strtoul(within.c_str(), nullptr, 10), count);
    land(landed);
    fail("cut at point " + n + " after " + std::to_string(landed) + " of " + std::to_string(count) + " bytes: " + what);
}

}  // namespace sim::power
