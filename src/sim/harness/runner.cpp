/*
 * Powers a simulated switch on by forking. The child attaches to the board directory, optionally
 * scripts typed-ahead keys and an alarm, and runs the boot program. Meanwhile the parent ignores
 * the terminal's signal keys until the child ends, then returns its wait status. Before each
 * power-on the board's tmp directory is emptied and the reboot marker is deleted, so rebooted()
 * afterwards reflects only that power-on.
 */
#include "sim/harness/runner.h"

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "boot/startup.h"

namespace sim {

namespace {

// nftw callback: remove deletes files and, like rmdir, empty directories; a nonzero return (a
// failed remove) stops the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

// FTW_DEPTH visits a directory's contents before the directory itself, so each is empty when
// removed; FTW_PHYS removes symbolic links instead of following them. The walk removes dir as
// well, hence the mkdir afterwards.
void clear_directory(const std::string& dir) {
    ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ::mkdir(dir.c_str(), 0755);
}

// power_on deletes the marker before every boot, so its presence means the boot that just ended
// left it.
bool rebooted(const Board& board) {
    struct stat st;
    return ::stat((board.root() + "/.sim/reboot").c_str(), &st) == 0;
}

int power_on(const Board& board, const RunOptions& options, const std::string& typed, unsigned guard_seconds) {
    clear_directory(board.root() + "/tmp");  // RAM does not survive a power cycle
    ::unlink((board.root() + "/.sim/reboot").c_str());
    board.log(0, "power", "on");
    // Flushes every stdio stream before fork so buffered output is not written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // Child: a failed attach exits through _exit, skipping the atexit handlers and stdio flushing
    // it shares with the parent.
    if (pid == 0) {
        std::string error;
        if (!attach(board.root(), options, &error)) {
            std::fprintf(stderr, "bootmgr-sim: %s\n", error.c_str());
            ::_exit(1);
        }
        if (!typed.empty()) script_input(0, typed);
        if (guard_seconds) ::alarm(guard_seconds);
        boot_main();
    }
    // The terminal's signal keys (Ctrl-C, Ctrl-\, Ctrl-Z) belong to the switch's console, not to the simulator.
    const int console_keys[] = {SIGINT, SIGQUIT, SIGTSTP};
    struct sigaction ignore {
    }, saved[3]{};
    ignore.sa_handler = SIG_IGN;
    // The child was forked before this, so it keeps its own dispositions; only the simulator
    // ignores the keys, and the saved ones are restored after the wait.
    for (int i = 0; i < 3; ++i) ::sigaction(console_keys[i], &ignore, &saved[i]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < 3; ++i) ::sigaction(console_keys[i], &saved[i], nullptr);
    return status;
}

}  // namespace sim
