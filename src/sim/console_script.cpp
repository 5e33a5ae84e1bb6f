// The console: with a script, input bytes that arrive at virtual times, console interrupt keys
// at given times and all output captured; otherwise the process's own terminal. Standard input
// and the console port /dev/ttyS0 are one line with one set of line settings.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "sim/backend.h"

namespace sim {
namespace {

struct Chunk {
    uint64_t at_us;
    std::string bytes;
};

struct Console {
    // With a script, the dispositions the program sets are the simulated process's, kept here.
    std::map<int, struct sigaction> actions;
    sigset_t command_defaults{};  // what system_setsigdefault asked for
    struct termios line {};
    std::deque<Chunk> input;
    std::deque<uint64_t> sigints;
    std::string output;
};

Console& console() {
    static Console c;
    return c;
}

int console_vprintf(bool error_stream, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return n;
    std::vector<char> buf(n + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    backend::console_write(buf.data(), n, error_stream);
    return n;
}

// Bytes of scripted input that have arrived by now.
bool input_ready() { return !console().input.empty() && console().input.front().at_us <= backend::virtual_us(); }

// The arrived bytes that one read hands over: in line mode at most one line.
ssize_t take_input(void* buf, size_t count) {
    Console& c = console();
    std::string& bytes = c.input.front().bytes;
    size_t n = std::min(count, bytes.size());
    if (c.line.c_lflag & ICANON) {
        size_t nl = bytes.find('\n');
        if (nl != std::string::npos) n = std::min(n, nl + 1);
    }
    std::memcpy(buf, bytes.data(), n);
    if (backend::options().echo_input && (c.line.c_lflag & ECHO)) backend::console_write(bytes.data(), n, false);
    bytes.erase(0, n);
    if (bytes.empty()) c.input.pop_front();
    return static_cast<ssize_t>(n);
}

// What has arrived is thrown away, as tcflush does with a terminal's input queue.
void drop_arrived_input() {
    while (input_ready()) console().input.pop_front();
}

// One event per setting of the console port: its speed and whether the line is raw.
void log_line_settings(const struct termios& t) {
    const std::map<speed_t, const char*> rates = {
        {B9600, "9600"}, {B19200, "19200"}, {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}};
    auto rate = rates.find(cfgetospeed(&t));
    log_event("serial", std::string("ttyS0 ") + (rate == rates.end() ? "?" : rate->second) + " bps " +
                            (t.c_lflag & ICANON ? "line mode" : "raw"));
}

// With a scripted console, standard input and the console port share one line and its settings.
bool scripted_line(int fd) { return (fd <= 2 || backend::console_port(fd)) && backend::scripted(); }

}  // namespace

namespace backend {

void start_console(const RunOptions& options) {
    // As on the switch's serial console, a line is written as soon as it ends.
    if (options.console == ConsoleMode::terminal) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct termios& t = console().line;
    t = {};
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG;
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
}

void clear_console() {
    Console& c = console();
    c.input.clear();
    c.sigints.clear();
    c.output.clear();
    c.actions.clear();
    sigemptyset(&c.command_defaults);
}

void console_write(const char* data, size_t n, bool error_stream) {
    // The runner tells an operator's rescue session from a plain reboot by this event.
    if (attached() && std::string_view(data, n).find("Entering Rescue Mode.") != std::string_view::npos)
        log_event("console", "rescue menu");
    if (!scripted()) {
        std::fwrite(data, 1, n, error_stream ? stderr : stdout);
        if (error_stream) std::fflush(stderr);
        return;
    }
    console().output.append(data, n);
    const int echo_fd = options().echo_fd;
    if (echo_fd >= 0) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(echo_fd, data + done, n - done);
            if (w <= 0) break;
            done += w;
        }
    }
}

std::optional<uint64_t> take_interrupt(uint64_t by_us) {
    std::deque<uint64_t>& sigints = console().sigints;
    if (sigints.empty() || sigints.front() > by_us) return std::nullopt;
    const uint64_t at = sigints.front();
    sigints.pop_front();
    return at;
}

void deliver_sigint() {
    const auto action = console().actions.find(SIGINT);
    if (action == console().actions.end()) return;
    auto handler = action->second.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN && handler) handler(SIGINT);
}

std::map<int, struct sigaction> give_program_signals(bool command) {
    Console& c = console();
    std::map<int, struct sigaction> before;
    struct sigaction start {};
    sigemptyset(&start.sa_mask);
    if (scripted()) {
        // exec keeps an ignored signal ignored and sends a caught one back to its default.
        for (const auto& [sig, action] : c.actions) {
            start.sa_handler = action.sa_handler == SIG_IGN ? SIG_IGN : SIG_DFL;
            ::sigaction(sig, &start, &before[sig]);
        }
    }
    if (command) {
        start.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&c.command_defaults, sig) != 1) continue;
            if (!before.count(sig)) ::sigaction(sig, nullptr, &before[sig]);
            ::sigaction(sig, &start, nullptr);
        }
    }
    return before;
}

ssize_t script_read(void* buf, size_t count) {
    Console& c = console();
    if (!input_ready()) {
        if (c.input.empty()) {
            // The script has ended: a closed console, unless an interrupt is still to come.
            if (!c.sigints.empty()) {
                wait_until(c.sigints.front());
                errno = EINTR;
                return -1;
            }
            return 0;
        }
        if (!wait_until(c.input.front().at_us)) {
            errno = EINTR;
            return -1;
        }
    }
    return take_input(buf, count);
}

int script_poll(struct pollfd* fd, int timeout_ms) {
    Console& c = console();
    fd->revents = 0;
    if (input_ready()) {
        fd->revents = POLLIN;
        return 1;
    }
    if (c.input.empty() && c.sigints.empty()) {
        fd->revents = POLLHUP;  // end of input reads at once, as on a hung-up line
        return 1;
    }
    uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : virtual_us() + static_cast<uint64_t>(timeout_ms) * 1000;
    uint64_t next = c.input.empty() ? UINT64_MAX : c.input.front().at_us;
    if (!wait_until(std::min(deadline, next))) {
        errno = EINTR;
        return -1;
    }
    if (input_ready()) {
        fd->revents = POLLIN;
        return 1;
    }
    return 0;
}

// /dev/ttyS0 with a scripted console: the same line as standard input, read without blocking.
ssize_t port_read(void* buf, size_t count) {
    if (input_ready()) return take_input(buf, count);
    if (console().input.empty() && console().sigints.empty()) return 0;  // the line has hung up
    errno = EAGAIN;
    return -1;
}

}  // namespace backend

void script_input(double at_seconds, const std::string& bytes) {
    console().input.push_back({static_cast<uint64_t>(at_seconds * 1e6), bytes});
}

void script_sigint(double at_seconds) { console().sigints.push_back(static_cast<uint64_t>(at_seconds * 1e6)); }

void show_to_person(const std::string& text) {
    if (backend::attached() && !backend::scripted()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

const std::string& console_output() { return console().output; }
void clear_console_output() { console().output.clear(); }

}  // namespace sim

namespace os {

using sim::backend::console_port;
using sim::backend::console_write;
using sim::backend::scripted;

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    if (!scripted()) return ::sigaction(sig, act, old);
    std::map<int, struct sigaction>& actions = sim::console().actions;
    if (old) {
        const auto known = actions.find(sig);
        *old = {};  // a new process's: the default action
        if (known != actions.end()) *old = known->second;
    }
    if (act) actions[sig] = *act;
    return 0;
}

int system_setsigdefault(const sigset_t* signals) {
    sim::console().command_defaults = *signals;
    return 0;
}

int tcgetattr(int fd, struct termios* t) {
    if (sim::scripted_line(fd)) {
        *t = sim::console().line;
        return 0;
    }
    return ::tcgetattr(fd, t);
}

int tcsetattr(int fd, int actions, const struct termios* t) {
    if (console_port(fd)) sim::log_line_settings(*t);
    if (sim::scripted_line(fd)) {
        sim::console().line = *t;
        return 0;
    }
    return ::tcsetattr(fd, actions, t);
}

int tcdrain(int fd) { return sim::scripted_line(fd) ? 0 : ::tcdrain(fd); }

int tcflush(int fd, int queue) {
    if (console_port(fd) && !scripted()) {
        // Output that tcdrain waited for has left a real serial port, but on a pseudo-terminal
        // it still waits for the other side to read it: only the input is thrown away.
        return queue == TCOFLUSH ? 0 : ::tcflush(fd, TCIFLUSH);
    }
    if (!sim::scripted_line(fd)) return ::tcflush(fd, queue);
    if (console_port(fd) && queue != TCOFLUSH) sim::drop_arrived_input();
    return 0;
}

int tcflow(int fd, int action) { return sim::scripted_line(fd) ? 0 : ::tcflow(fd, action); }

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = sim::console_vprintf(false, format, ap);
    va_end(ap);
    return n;
}

int puts(const char* text) {
    console_write(text, std::strlen(text), false);
    console_write("\n", 1, false);
    return 1;
}

int putchar(int c) {
    char ch = static_cast<char>(c);
    console_write(&ch, 1, false);
    return static_cast<unsigned char>(c);
}

int fflush_stdout() { return std::fflush(stdout); }

int eprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = sim::console_vprintf(true, format, ap);
    va_end(ap);
    return n;
}

void perror(const char* text) {
    int saved = errno;
    std::string line = std::string(text) + ": " + std::strerror(saved) + "\n";
    console_write(line.data(), line.size(), true);
}

}  // namespace os
