#include "console/interrupt.h"

#include "os/os.h"

namespace {

// SIGINT is caught; the others are ignored rather than caught: an ignored signal interrupts no
// console read or poll (a caught one would, and a question would be asked again or time out),
// and it holds however the line's characters are set. Ignoring is inherited across exec, so
// what was found is given back to the commands and the application.
struct Guarded {
    int signal;
    struct sigaction found;
};
Guarded guarded[] = {{SIGINT, {}}, {SIGQUIT, {}}, {SIGTSTP, {}}, {SIGHUP, {}}, {SIGTTIN, {}}, {SIGTTOU, {}}};

}  // namespace

volatile std::sig_atomic_t console_interrupted = 0;

void on_console_interrupt(int) { console_interrupted = 1; }

void guard_console_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a console read in progress returns empty
    sigset_t to_default;
    sigemptyset(&to_default);
    for (Guarded& g : guarded) {
        action.sa_handler = g.signal == SIGINT ? on_console_interrupt : SIG_IGN;
        os::sigaction(g.signal, &action, &g.found);
        if (g.found.sa_handler != SIG_IGN) sigaddset(&to_default, g.signal);
    }
    os::system_setsigdefault(&to_default);
}

void release_console_signals() {
    for (const Guarded& g : guarded) os::sigaction(g.signal, &g.found, nullptr);
}
