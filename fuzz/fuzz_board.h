// One simulated board per fuzz process: made once in a temporary directory
// (removed at exit) and powered on afresh for every input, so that no input
// sees the console, the clock or the devices an earlier one left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace fuzz {

// Makes the board with these board.conf settings; aborts when it cannot.
void make_board(const std::map<std::string, std::string>& settings);
// A fresh power-on with the console script as input at time 0: the event log is
// emptied, the developer-images answer forgotten, the I2C buses and flash partitions
// are opened again.
void power_on(const std::string& console_input);
// The board's file for a switch path.
std::string host_path(const char* switch_path);
// Writes a board file; aborts when it cannot.
void put_file(const char* switch_path, const uint8_t* data, size_t size);

}  // namespace fuzz
