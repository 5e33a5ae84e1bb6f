/*
 * Sets up a simulated board in a new temporary folder for each test and attaches the os:: calls to
 * it. It also lets tests plant files, read back the event log and console, change settings and run
 * code that ends the process in a forked child. SetUp creates the board from board_settings and
 * attaches. Helpers that change board.conf (insert_stick, configure) save it and attach again, so
 * the models see the change. BusesTest also keeps the I2C buses open, so it closes them before
 * such a re-attach and opens them again after.
 */
#include "support/board_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "console/interrupt.h"
#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "os/os.h"
#include "sim/usb.h"
#include "support/host.h"

// Five partition roles, each 262144 bytes (256 KiB). The function is virtual so that a derived
// fixture can build a board with other settings.
std::map<std::string, std::string> BoardTest::board_settings() const {
    std::map<std::string, std::string> s;
    for (const char* role : {"uboot", "devicetree", "kernel", "rfs", "rescue"})
        s[std::string("partition.") + role + ".size"] = "262144";
    return s;
}

// A failing ASSERT here stops SetUp, and gtest then skips the test body, so no test runs on a
// board that was not made or attached.
void BoardTest::SetUp() {
    dir_ = make_temp_dir("bootmgr-test");
    ASSERT_NE(dir_, "");
    std::string error;
    ASSERT_TRUE(sim::Board::create(dir_, board_settings(), &error)) << error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
    console_interrupted = 0;  // a power-on, not what an earlier test left behind
}

// Detaches before removing the folder. Setting BOOTMGR_KEEP_BOARDS to any value keeps the folder
// for inspection.
void BoardTest::TearDown() {
    sim::detach();
    if (!dir_.empty() && !std::getenv("BOOTMGR_KEEP_BOARDS")) remove_tree(dir_);
}

void BoardTest::put(const std::string& switch_path, const std::string& contents) {
    // A file that an earlier install would have left: its folder too (a new board has no /user/images).
    const std::string host = path(switch_path);
    std::error_code error;
    // The folder is everything before the last slash of the host path; create_directories does
    // nothing when it already exists.
    std::filesystem::create_directories(host.substr(0, host.rfind('/')), error);
    ASSERT_FALSE(error) << switch_path << ": " << error.message();
    ASSERT_TRUE(sim::write_file(host, contents)) << switch_path;
}

void BoardTest::put(const std::string& switch_path, const std::vector<uint8_t>& bytes) {
    put(switch_path, std::string(bytes.begin(), bytes.end()));
}

bool BoardTest::exists(const std::string& switch_path) {
    struct stat st;
    return ::lstat(path(switch_path).c_str(), &st) == 0;
}

// Drops everything up to and including the first space, the time stamp: "STAMP system reboot"
// becomes "system reboot". A line with no space is kept whole.
Strings BoardTest::events() const {
    Strings lines;
    for (const std::string& line : sim::board().events()) {
        size_t space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

Strings BoardTest::events_starting_any(std::initializer_list<std::string_view> prefixes) const {
    Strings lines;
    for (const std::string& e : events())
        for (std::string_view prefix : prefixes)
            if (e.starts_with(prefix)) {
                // The break makes a line that matches two prefixes appear once.
                lines.push_back(e);
                break;
            }
    return lines;
}

Strings BoardTest::commands() const {
    Strings lines;
    // 7 is the length of "system ", so "system reboot" gives "reboot".
    for (const std::string& e : events_starting("system ")) lines.push_back(e.substr(7));
    return lines;
}

void BoardTest::clear_observations() {
    ::truncate(path("/events.log").c_str(), 0);
    sim::clear_console_output();
}

void BoardTest::insert_stick(const std::map<std::string, std::vector<uint8_t>>& files, const char* mount_after) {
    std::vector<std::pair<std::string, std::string>> inserted;
    for (const auto& [name, bytes] : files) {
        // Each stick file is first written beside the board as stick-NAME, then handed to the USB
        // model under its own name.
        const std::string host = dir_ + "/stick-" + name;
        ASSERT_TRUE(sim::write_file(host, std::string(bytes.begin(), bytes.end())));
        inserted.emplace_back(host, name);
    }
    std::string error;
    ASSERT_TRUE(sim::usb::insert(board(), inserted, &error)) << error;
    // The mount delay is a board.conf setting: it is saved, then read by the fresh attachment.
    board().set("usb.mount-after", mount_after);
    ASSERT_TRUE(board().save(&error)) << error;
    reattach();
}

void BoardTest::reattach() {
    std::string error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
}

void BoardTest::configure(const std::string& key, const std::string& value) {
    std::string error;
    board().set(key, value);
    ASSERT_TRUE(board().save(&error)) << error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
}

BoardTest::Outcome BoardTest::run_to_end(const std::function<void()>& body) {
    // The child clears the console and echoes it to the pipe, so console holds only this run's
    // output. Exit status 254 marks a body that returned instead of ending the process.
    const ChildRun run = run_in_child([&](int out) {
        sim::clear_console_output();
        sim::set_echo_fd(out);
        body();
        os::exit(254);
    });
    return {run.status, run.output};
}

BoardTest::Outcome BoardTest::run_started(const std::function<int()>& body) {
    // Starts things in start-up's order: crypto, then I2C buses, then flash partitions. Whatever
    // body returns becomes the child's exit status.
    return run_to_end([&] {
        CRYPTO_initialize();
        i2c_open_buses();
        flash_open_partitions();
        os::exit(body());
    });
}

void BusesTest::SetUp() {
    BoardTest::SetUp();
    ASSERT_EQ(i2c_open_buses(), 0);
}

void BusesTest::TearDown() {
    i2c_close_buses();
    BoardTest::TearDown();
}

void BusesTest::set(const std::string& key, const std::string& value) {
    // The buses are closed before re-attaching and opened again after, so they start from the new
    // setting.
    i2c_close_buses();
    configure(key, value);
    i2c_open_buses();
}

std::string file_contents(const std::string& host_path) {
    std::string contents;
    // The result of read_file is ignored, so a missing file leaves contents empty.
    sim::read_file(host_path, &contents);
    return contents;
}
