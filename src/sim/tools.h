// The switch's platform tools on a simulated board: small shell scripts in
// the board's bin/ that record themselves in the event log and do the
// plausible thing to the board's files.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim {

bool install_tools(const Board& board, std::string* error);

}  // namespace sim
