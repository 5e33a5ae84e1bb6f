// Power cuts: every flash erase, flash write and image-slot file write is a
// power point, counted from power-on. When board.conf names one with
// power.cut-at=N, the power fails just before the N-th point: the event log
// records it and the process dies at once, leaving the board as it was.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim::power {

// A fresh power-on: counting starts again.
void reset();
// Called before the operation; does not return when the power fails here.
void point(const Board& board, const std::string& what);

}  // namespace sim::power
