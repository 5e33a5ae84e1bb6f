// bootmgr-sim status: what an operator asks of a board at a glance, read from its files
// without powering it on.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim {

// The report's lines: the slots, the versions of the boot loader, root file system, kernel and
// device tree as the rescue menu's V lists them, the EEPROM's boot and running image bytes in
// words, the install times as dates, the key files, the USB check and the last lines of the
// install log.
std::string board_status(const Board& board);
// The same as one JSON object (the whole install log), for scripts.
std::string board_status_json(const Board& board);

}  // namespace sim
