// The USB stick: its files sit in the board's mnt/usb while it is inserted,
// and the platform's hot-plug handling creates /tmp/usb when the mount is
// ready, usb.mount-after seconds after power-on (board.conf).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace sim::usb {

// Microseconds after power-on at which /tmp/usb appears; -1 when no stick is inserted.
int64_t mount_time_us(const Board& board);
// The hot-plug handler's work: the ready marker.
void mount(const Board& board);

// Copies each (host file, name on the stick) onto the stick and inserts it.
bool insert(Board& board, const std::vector<std::pair<std::string, std::string>>& files, std::string* error);
bool eject(Board& board, std::string* error);
// Names of the files on the stick.
std::vector<std::string> files(const Board& board);

}  // namespace sim::usb
