// The simulated board's backend of the os:: calls: which board they act on, its power-on and
// power-off. The calls themselves are spread by job over the files named in sim/backend.h.
#include <cstdlib>

#include "os/os.h"
#include "sim/backend.h"
#include "sim/power.h"

namespace sim {
namespace {

// Holds the one board the os:: calls act on; attached is false until attach succeeds and again
// after detach, and attached, scripted and log_event check it before touching the board or
// options.
struct Session {
    bool attached = false;
    Board board;
    RunOptions options;
};

// A function-local static, so the session is built on first use, whatever order the other files'
// statics start in.
Session& session() {
    static Session s;
    return s;
}

}  // namespace

namespace backend {

bool attached() { return session().attached; }
const RunOptions& options() { return session().options; }
bool scripted() { return session().attached && session().options.console == ConsoleMode::script; }
bool virtual_clock() { return session().options.clock == ClockMode::virtual_; }

}  // namespace backend

bool attach(const std::string& board_dir, const RunOptions& options, std::string* error) {
    Board board;
    // The new board is opened before detach, so a failed attach leaves any current session
    // attached.
    if (!board.open(board_dir, error)) return false;
    detach();
    Session& s = session();
    s.board = board;
    s.options = options;
    s.attached = true;
    backend::start_clock(board);
    // The point count restarts here, so power.cut-at counts from this power-on.
    power::reset();
    backend::start_console(options);
    ::setenv("BOOTMGR_BOARD", board.root().c_str(), 1);
    std::string path = board.root() + "/bin:" + board.root() + "/usr/bin";
    // BOOTMGR_HOST_PATH keeps the PC's PATH from the first attach, so a later attach appends that
    // and not a PATH that already starts with the board's folders.
    if (const char* host_path = std::getenv("BOOTMGR_HOST_PATH"))
        path += std::string(":") + host_path;
    else if (const char* current = std::getenv("PATH")) {
        ::setenv("BOOTMGR_HOST_PATH", current, 1);
        path += std::string(":") + current;
    }
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", (board.root() + "/lib").c_str(), 1);  // the board's libduma
    return true;
}

void detach() {
    backend::close_devices();
    backend::clear_console();
    session().attached = false;
}

Board& board() { return session().board; }

void log_event(const std::string& kind, const std::string& detail) {
    if (backend::attached()) board().log(now_us() / 1e6, kind, detail);
}

void set_echo_fd(int fd) { session().options.echo_fd = fd; }

}  // namespace sim

namespace os {

void exit(int status) {
    if (sim::backend::attached()) {
        sim::log_event("exit", std::to_string(status));
        // The clock is stored in the board before saving; a failed save's error is discarded
        // because the process exits either way.
        sim::board().set("clock", std::to_string(sim::backend::board_time_ms()));
        std::string ignored;
        sim::board().save(&ignored);
    }
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace os
