#include "fuzz_board.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console/interrupt.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "security/signature_policy.h"
#include "sim/board.h"
#include "sim/runtime.h"

namespace fuzz {
namespace {

std::string board_dir;
pid_t board_owner = 0;  // a child that a fuzz target forks leaves the board alone at its exit

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_board() {
    if (::getpid() != board_owner) return;
    sim::detach();
    ::nftw(board_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz board: %s\n", what.c_str());
    std::abort();
}

}  // namespace

void make_board(const std::map<std::string, std::string>& settings) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bootmgr-fuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) fail("no temporary directory");
    board_dir = templ;
    board_owner = ::getpid();
    std::string error;
    if (!sim::Board::create(board_dir, settings, &error)) fail(error);
    power_on("");
    // After the first power-on, so that the simulation's state outlives the removal.
    std::atexit(remove_board);
}

void power_on(const std::string& console_input) {
    std::string error;
    if (!sim::attach(board_dir, {}, &error)) fail(error);
    // Millions of inputs would otherwise fill the disk with events.
    if (!sim::write_file(board_dir + "/events.log", "")) fail("events.log");
    console_interrupted = 0;
    imgsign_forgetDeveloperImages();
    if (!console_input.empty()) sim::script_input(0, console_input);
    i2c_open_buses();
    flash_open_partitions();
}

std::string host_path(const char* switch_path) { return sim::board().map(switch_path); }

void put_file(const char* switch_path, const uint8_t* data, size_t size) {
    if (!sim::write_file(host_path(switch_path), std::string(reinterpret_cast<const char*>(data), size)))
        fail(std::string("cannot write ") + switch_path);
}

}  // namespace fuzz
