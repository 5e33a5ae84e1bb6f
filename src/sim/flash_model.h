// Simulated NOR flash behind /dev/mtd-<role>: the partition file holds the
// bytes written so far (bytes past its end read as erased 0xFF); an erase
// sets a block to 0xFF and counts it; a write can only clear bits.
// Faults come from board.conf: fault.mtd-<role>.open=1, and
// fault.mtd-<role>.{read,erase,write}=<block> to fail any access to that block.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sim/board.h"

namespace sim::flash {

bool open_fails(const Board& board, const std::string& role);
int ioctl(const Board& board, const std::string& role, int fd, unsigned long request, void* arg);
ssize_t pread(const Board& board, const std::string& role, int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(const Board& board, const std::string& role, int fd, const void* buf, size_t count, off_t offset);
// Erase count of a block (wear), kept in .sim/wear-<role>.
uint32_t erase_count(const Board& board, const std::string& role, uint32_t block);

}  // namespace sim::flash
