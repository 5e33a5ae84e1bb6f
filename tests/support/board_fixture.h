// A fresh simulated board for each test, with the os:: calls attached to it
// on a virtual clock and a scripted console.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/runtime.h"

// Event log lines, command lines: what a test compares in order.
using Strings = std::vector<std::string>;

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // board.conf settings of the new board; small partitions keep tests quick.
    virtual std::map<std::string, std::string> board_settings() const;

    sim::Board& board() { return sim::board(); }
    std::string path(const std::string& switch_path) { return board().map(switch_path); }
    const std::string& console() { return sim::console_output(); }
    // Writes a board file, given by its path on the switch.
    void put(const std::string& switch_path, const std::string& contents);
    void put(const std::string& switch_path, const std::vector<uint8_t>& bytes);
    // Whether the name is on the board (a link counts, even one that leads nowhere).
    bool exists(const std::string& switch_path);
    // Event log lines without their time stamps ("system reboot").
    Strings events() const;
    // The event log lines that start with one of the prefixes, in order.
    template <typename... More>
    Strings events_starting(std::string_view prefix, More... more) const {
        return events_starting_any({prefix, std::string_view(more)...});
    }
    // The command lines run through the shell, in order.
    Strings commands() const;
    // Forgets what the board has shown so far: its event log and its console output.
    void clear_observations();
    // Inserts a USB stick with these files (name -> contents), mounted the given seconds after
    // power-on, and re-attaches so that the next power-on sees it.
    void insert_stick(const std::map<std::string, std::vector<uint8_t>>& files, const char* mount_after = "2");
    // A fresh power-on of the attachment: clock, console script and output start over.
    void reattach();
    // Writes a board.conf setting and re-attaches so that the models see it.
    void configure(const std::string& key, const std::string& value);

    // Runs code that ends the process (reboot, exec) in a child; its console and exit status.
    struct Outcome {
        int exit_status;  // -1 when it died of a signal; 254 when the code returned
        std::string console;
    };
    Outcome run_to_end(const std::function<void()>& body);
    // The same in a process as start-up leaves it: crypto ready, buses and flash open; what body
    // returns is the exit status.
    Outcome run_started(const std::function<int()>& body);

    std::string dir_;

  private:
    Strings events_starting_any(std::initializer_list<std::string_view> prefixes) const;
};

// A board whose I2C buses are open, as start-up leaves them.
class BusesTest : public BoardTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A board.conf setting (a fault, a chip input) that the buses see from a fresh power-on.
    void set(const std::string& key, const std::string& value);
};

// The bytes of a board file, or "" when it is missing.
std::string file_contents(const std::string& host_path);
