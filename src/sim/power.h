// Power cuts: every persistent change is a power point, counted from power-on:
// each flash erase (per block), flash write, EEPROM byte write, and each write,
// rename and fsync of a file under /user (slot files and their temporaries,
// the boot loader header file, key files, the install log) and each shell
// command that names a path under /user (the rejected list).
//
// board.conf: power.cut-at=N fails the power just before the N-th point; with
// power.cut-within=K and a write at that point, its first K bytes land first.
// The event log records the cut and the process dies at once, leaving the board
// as it was. power.log=1 logs every point as it passes (the campaign's survey).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "sim/board.h"

namespace sim::power {

// A fresh power-on: counting starts again.
void reset();
// Called before the operation; does not return when the power fails here.
void point(const Board& board, const std::string& what);
// Called before a write of count bytes; when the power fails inside it, land(k) puts the
// first k bytes in place before the end.
void write_point(const Board& board, const std::string& what, size_t count, const std::function<void(size_t)>& land);

}  // namespace sim::power
