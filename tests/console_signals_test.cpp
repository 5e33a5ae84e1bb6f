// The console's signals: what the boot program does with each while it runs, and what the
// shell commands it runs and the application it starts get of them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "console/interrupt.h"
#include "os/os.h"
#include "support/board_fixture.h"
#include "support/images.h"
#include "system/launch.h"

namespace {

const int kSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU};

// As init may start the program: hangup ignored, the rest at their default actions.
sighandler_t found_at_start(int sig) { return sig == SIGHUP ? SIG_IGN : SIG_DFL; }

void start_as_init_would() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        action.sa_handler = found_at_start(sig);
        os::sigaction(sig, &action, nullptr);
    }
}

sighandler_t handler_now(int sig) {
    struct sigaction now {};
    os::sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// Prints the program's own ignored-signal mask, as the kernel reports it.
const char* const kShowIgnored = "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status\n";

using ConsoleSignalsTest = BoardTest;

TEST_F(ConsoleSignalsTest, OnlyTheInterruptKeyIsCaughtTheRestIgnoredUntilTheRelease) {
    start_as_init_would();
    guard_console_signals();
    const struct {
        int sig;
        sighandler_t while_running;
    } cases[] = {
        {SIGINT, on_console_interrupt}, {SIGQUIT, SIG_IGN}, {SIGTSTP, SIG_IGN},
        {SIGHUP, SIG_IGN},              {SIGTTIN, SIG_IGN}, {SIGTTOU, SIG_IGN},
    };
    for (const auto& c : cases) EXPECT_EQ(handler_now(c.sig), c.while_running) << strsignal(c.sig);
    struct sigaction interrupt {};
    os::sigaction(SIGINT, nullptr, &interrupt);
    EXPECT_EQ(interrupt.sa_flags & SA_RESTART, 0) << "a console read in progress must return";

    release_console_signals();
    for (int sig : kSignals) EXPECT_EQ(handler_now(sig), found_at_start(sig)) << strsignal(sig);
}

TEST_F(ConsoleSignalsTest, ShellCommandsAndTheApplicationStartWithWhatTheProgramFound) {
    ASSERT_TRUE(sim::write_file(path("/bin/show-ignored"), kShowIgnored, 0755));
    put("/tmp/tavroimage.tar.gz", make_archive(dir_, {{"home/bin/mp.elf.strip", kShowIgnored}}));
    Outcome out = run_to_end([] {
        start_as_init_would();
        guard_console_signals();
        os::system("/bin/show-ignored");
        launch_application(false);
    });
    EXPECT_EQ(out.exit_status, 0);
    std::istringstream masks(out.console);
    for (const char* who : {"shell command", "application"}) {
        std::string hex;
        ASSERT_TRUE(masks >> hex) << who << " printed nothing: " << out.console;
        const unsigned long long ignored = std::strtoull(hex.c_str(), nullptr, 16);
        for (int sig : kSignals)
            EXPECT_EQ((ignored >> (sig - 1)) & 1, found_at_start(sig) == SIG_IGN ? 1u : 0u)
                << who << ", " << strsignal(sig);
    }
}

}  // namespace
