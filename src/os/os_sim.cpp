// The simulated board's backend: the os:: calls act on a board directory.
#include <fcntl.h>
#include <ftw.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "os/os.h"
#include "sim/flash_model.h"
#include "sim/i2c_model.h"
#include "sim/power.h"
#include "sim/runtime.h"
#include "sim/usb.h"

namespace {

struct Device {
    std::string mtd_role;       // the partition behind /dev/mtd-<role>
    sim::i2c::Client i2c;       // or the bus behind /dev/i2c-<n>
    bool console_port = false;  // or /dev/ttyS0, the console's own line
    std::string user_file;      // or a file under /user opened for writing: its writes are power points
};

struct Chunk {
    uint64_t at_us;
    std::string bytes;
};

struct State {
    bool attached = false;
    sim::Board board;
    sim::RunOptions options;
    uint64_t virtual_us = 0;
    std::chrono::steady_clock::time_point real_start;
    long long clock_base_ms = 0;
    struct sigaction sigint_action {};
    struct termios console_termios {};
    std::deque<Chunk> input;
    std::deque<uint64_t> sigints;
    std::string output;
    std::map<int, Device> devices;
    sim::i2c::Chips chips;
    int64_t usb_mount_at_us = -1;
};

State& state() {
    static State s;
    return s;
}

// How long a fast run's read of the console port waits for a key in real time.
constexpr int kFastPortWaitMs = 100;

bool scripted() { return state().attached && state().options.console == sim::ConsoleMode::script; }
bool virtual_clock() { return state().options.clock == sim::ClockMode::virtual_; }
std::string mapped(const char* path) { return state().attached ? state().board.map(path) : path; }

void console_write(const char* data, size_t n, bool error_stream) {
    State& s = state();
    if (!scripted()) {
        std::fwrite(data, 1, n, error_stream ? stderr : stdout);
        if (error_stream) std::fflush(stderr);
        return;
    }
    s.output.append(data, n);
    if (s.options.echo_fd >= 0) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(s.options.echo_fd, data + done, n - done);
            if (w <= 0) break;
            done += w;
        }
    }
}

int console_vprintf(bool error_stream, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return n;
    std::vector<char> buf(n + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    console_write(buf.data(), n, error_stream);
    return n;
}

void deliver_sigint() {
    auto handler = state().sigint_action.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN && handler) handler(SIGINT);
}

// Advances the virtual clock to target unless a scripted interrupt comes first;
// false when it did (the handler has run, as a signal would have).
// Board events that are due by now: the USB stick's mount.
void board_events() {
    State& s = state();
    if (s.attached && s.usb_mount_at_us >= 0 && sim::now_us() >= static_cast<uint64_t>(s.usb_mount_at_us)) {
        s.usb_mount_at_us = -1;
        sim::usb::mount(s.board);
    }
}

bool wait_until(uint64_t target_us) {
    State& s = state();
    struct Due {
        ~Due() { board_events(); }
    } due;
    if (!s.sigints.empty() && s.sigints.front() <= target_us) {
        s.virtual_us = std::max(s.virtual_us, s.sigints.front());
        s.sigints.pop_front();
        deliver_sigint();
        return false;
    }
    s.virtual_us = std::max(s.virtual_us, target_us);
    return true;
}

// Bytes of scripted input that have arrived by now.
bool input_ready() { return !state().input.empty() && state().input.front().at_us <= state().virtual_us; }

// The arrived bytes that one read hands over: in line mode at most one line.
ssize_t take_input(void* buf, size_t count) {
    State& s = state();
    std::string& bytes = s.input.front().bytes;
    size_t n = std::min(count, bytes.size());
    if (s.console_termios.c_lflag & ICANON) {
        size_t nl = bytes.find('\n');
        if (nl != std::string::npos) n = std::min(n, nl + 1);
    }
    std::memcpy(buf, bytes.data(), n);
    if (s.options.echo_input && (s.console_termios.c_lflag & ECHO)) console_write(bytes.data(), n, false);
    bytes.erase(0, n);
    if (bytes.empty()) s.input.pop_front();
    return static_cast<ssize_t>(n);
}

ssize_t script_read(void* buf, size_t count) {
    State& s = state();
    if (!input_ready()) {
        if (s.input.empty()) {
            // The script has ended: a closed console, unless an interrupt is still to come.
            if (!s.sigints.empty()) {
                wait_until(s.sigints.front());
                errno = EINTR;
                return -1;
            }
            return 0;
        }
        if (!wait_until(s.input.front().at_us)) {
            errno = EINTR;
            return -1;
        }
    }
    return take_input(buf, count);
}

int script_poll(struct pollfd* fd, int timeout_ms) {
    State& s = state();
    fd->revents = 0;
    if (input_ready()) {
        fd->revents = POLLIN;
        return 1;
    }
    if (s.input.empty() && s.sigints.empty()) {
        fd->revents = POLLHUP;  // end of input reads at once, as on a hung-up line
        return 1;
    }
    uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : s.virtual_us + static_cast<uint64_t>(timeout_ms) * 1000;
    uint64_t next = s.input.empty() ? UINT64_MAX : s.input.front().at_us;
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
    if (state().input.empty() && state().sigints.empty()) return 0;  // the line has hung up
    errno = EAGAIN;
    return -1;
}

// What has arrived is thrown away, as tcflush does with a terminal's input queue.
void drop_arrived_input() {
    while (input_ready()) state().input.pop_front();
}

// One event per setting of the console port: its speed and whether the line is raw.
void log_line_settings(const struct termios& t) {
    const std::map<speed_t, const char*> rates = {
        {B9600, "9600"}, {B19200, "19200"}, {B38400, "38400"}, {B57600, "57600"}, {B115200, "115200"}};
    auto rate = rates.find(cfgetospeed(&t));
    sim::log_event("serial", std::string("ttyS0 ") + (rate == rates.end() ? "?" : rate->second) + " bps " +
                                 (t.c_lflag & ICANON ? "line mode" : "raw"));
}

// Runs a command line with the board's shell, as system(3) does: the caller ignores the
// console interrupt key meanwhile. With a scripted console the command reads nothing and
// its output is captured.
int run_shell(const std::string& command) {
    const std::string shell = state().board.root() + "/bin/sh";
    int pipe_fds[2] = {-1, -1};
    if (scripted() && ::pipe(pipe_fds) != 0) return -1;
    struct sigaction ignore {
    }, saved_int{}, saved_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved_int);
    ::sigaction(SIGQUIT, &ignore, &saved_quit);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sigaction(SIGINT, &saved_int, nullptr);
        ::sigaction(SIGQUIT, &saved_quit, nullptr);
        if (pipe_fds[1] >= 0) {
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, 0);
            ::dup2(pipe_fds[1], 1);
            ::dup2(pipe_fds[1], 2);
            ::close(pipe_fds[0]);
        }
        ::execl(shell.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    if (pid > 0) {
        if (pipe_fds[1] >= 0) {
            ::close(pipe_fds[1]);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) console_write(buf, n, false);
        }
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pid < 0 && pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    ::sigaction(SIGINT, &saved_int, nullptr);
    ::sigaction(SIGQUIT, &saved_quit, nullptr);
    return status;
}

// Maps the switch's absolute paths in a shell command line into the board.
std::string map_command(const std::string& command) {
    const std::string& root = state().board.root();
    std::string out;
    for (size_t i = 0; i < command.size(); ++i) {
        char prev = i == 0 ? ' ' : command[i - 1];
        bool word_start = std::strchr(" \t\n'\"=<>;|&(", prev) != nullptr;
        // The kernel's null device is the PC's, as os::open has it.
        const bool null_device = command.compare(i, 9, "/dev/null") == 0;
        if (command[i] == '/' && word_start && !null_device && command.compare(i, root.size() + 1, root + "/") != 0)
            out += root;
        out += command[i];
    }
    return out;
}

// A path inside the persistent file system, whose changes survive a power cut.
bool in_user(const char* path) { return std::strncmp(path, "/user/", 6) == 0; }

off_t user_bytes = 0;
int add_file_size(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F) user_bytes += st->st_size;
    return 0;
}

// Bytes that the files under /user hold.
off_t user_usage() {
    user_bytes = 0;
    ::nftw(state().board.map("/user").c_str(), add_file_size, 16, FTW_PHYS);
    return user_bytes;
}

// How many of count bytes at offset at of a file now size bytes long fit within the board's
// user.quota; all of them when it has none.
size_t bytes_that_fit(off_t size, off_t at, size_t count) {
    uint32_t quota;
    if (!sim::parse_size(state().board.get("user.quota"), &quota)) return count;
    const off_t used = user_usage();
    const off_t room = quota > used ? quota - used : 0;
    const off_t end = std::max(size, at) + room;  // the file may grow this far
    return end > at ? std::min<size_t>(count, end - at) : 0;
}

// A write to a file under /user: a power point, within the board's space. A full file system
// takes what fits and then refuses with ENOSPC, as JFFS2 does.
ssize_t user_file_write(int fd, const std::string& path, const void* buf, size_t count) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    const off_t at = (::fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    const size_t n = bytes_that_fit(st.st_size, at, count);
    const std::string what = "write " + path + " " + std::to_string(at) + "+" + std::to_string(n);
    if (n == 0 && count > 0) {
        sim::log_event("file", what + " no space (of " + std::to_string(count) + ")");
        errno = ENOSPC;
        return -1;
    }
    sim::power::write_point(state().board, what, n, [&](size_t landed) {
        if (::write(fd, buf, landed) < 0) return;
    });
    const ssize_t written = ::write(fd, buf, n);
    if (written >= 0) sim::log_event("file", what);
    return written;
}

void set_tool_environment() {
    char now[32];
    std::snprintf(now, sizeof now, "%.3f", sim::now_us() / 1e6);
    ::setenv("BOOTMGR_TIME", now, 1);
}

}  // namespace

namespace sim {

bool attach(const std::string& board_dir, const RunOptions& options, std::string* error) {
    State& s = state();
    Board board;
    if (!board.open(board_dir, error)) return false;
    detach();
    s.board = board;
    s.options = options;
    s.attached = true;
    s.virtual_us = 0;
    s.chips = {};
    s.usb_mount_at_us = sim::usb::mount_time_us(board);
    sim::power::reset();
    s.real_start = std::chrono::steady_clock::now();
    s.clock_base_ms = std::atoll(board.get("clock", "0").c_str());
    // As on the switch's serial console, a line is written as soon as it ends.
    if (options.console == ConsoleMode::terminal) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    s.console_termios = {};
    s.console_termios.c_lflag = ICANON | ECHO | ECHOE | ISIG;
    s.console_termios.c_iflag = ICRNL;
    s.console_termios.c_oflag = OPOST | ONLCR;
    s.console_termios.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&s.console_termios, B9600);
    cfsetospeed(&s.console_termios, B9600);
    ::setenv("BOOTMGR_BOARD", board.root().c_str(), 1);
    std::string path = board.root() + "/bin:" + board.root() + "/usr/bin";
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
    State& s = state();
    for (auto& [fd, device] : s.devices) ::close(fd);
    s.devices.clear();
    s.input.clear();
    s.sigints.clear();
    s.output.clear();
    s.sigint_action = {};
    s.attached = false;
}

Board& board() { return state().board; }

uint64_t now_us() {
    State& s = state();
    if (virtual_clock()) return s.virtual_us;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s.real_start)
        .count();
}

void log_event(const std::string& kind, const std::string& detail) {
    if (state().attached) state().board.log(now_us() / 1e6, kind, detail);
}

void script_input(double at_seconds, const std::string& bytes) {
    state().input.push_back({static_cast<uint64_t>(at_seconds * 1e6), bytes});
}

void script_sigint(double at_seconds) { state().sigints.push_back(static_cast<uint64_t>(at_seconds * 1e6)); }

void show_to_person(const std::string& text) {
    if (state().attached && !scripted()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

const std::string& console_output() { return state().output; }
void clear_console_output() { state().output.clear(); }
void set_echo_fd(int fd) { state().options.echo_fd = fd; }

}  // namespace sim

namespace os {

int open(const char* path, int flags, mode_t mode) {
    State& s = state();
    // The kernel's own devices are the PC's, unless the board holds its own urandom (fixed bytes for
    // tests) or has it taken away (fault.urandom.missing).
    if (s.attached && std::strcmp(path, "/dev/urandom") == 0) {
        if (s.board.get("fault.urandom.missing") == "1") {
            errno = ENOENT;
            return -1;
        }
        struct stat st;
        if (::stat(mapped(path).c_str(), &st) != 0) return ::open(path, flags, mode);
    }
    if (s.attached && std::strcmp(path, "/dev/null") == 0) return ::open(path, flags, mode);
    static const char kMtdPrefix[] = "/dev/mtd-";
    if (s.attached && std::strncmp(path, kMtdPrefix, sizeof kMtdPrefix - 1) == 0) {
        std::string role = path + sizeof kMtdPrefix - 1;
        sim::PartitionSpec spec;
        if (s.board.partition(role, &spec)) {
            if (sim::flash::open_fails(s.board, role)) {
                errno = ENODEV;
                return -1;
            }
            int fd = ::open(mapped(path).c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
            if (fd >= 0) s.devices[fd].mtd_role = role;
            return fd;
        }
    }
    if (s.attached && std::strcmp(path, "/dev/ttyS0") == 0) {
        // The console's own line: the terminal of standard input, or the scripted console.
        const char* tty = scripted() ? "/dev/null" : ::ttyname(0);
        int fd = tty ? ::open(tty, flags | O_CLOEXEC) : -1;
        if (fd >= 0) s.devices[fd].console_port = true;
        return fd;
    }
    const int bus = s.attached ? sim::i2c::bus_of_path(path) : -1;
    if (bus >= 0) {
        if (sim::i2c::open_fails(s.board, bus)) {
            errno = ENOENT;
            return -1;
        }
        int fd = ::open(mapped(path).c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
        if (fd >= 0) s.devices[fd].i2c.bus = bus;
        return fd;
    }
    const int fd = ::open(mapped(path).c_str(), flags, mode);
    if (fd >= 0 && s.attached && (flags & O_ACCMODE) != O_RDONLY && in_user(path)) s.devices[fd].user_file = path;
    return fd;
}

namespace {

bool console_port(int fd) {
    auto it = state().devices.find(fd);
    return it != state().devices.end() && it->second.console_port;
}

// The simulated I2C bus behind a descriptor, or nullptr.
sim::i2c::Client* i2c_client(int fd) {
    auto it = state().devices.find(fd);
    return it != state().devices.end() && it->second.i2c.bus >= 0 ? &it->second.i2c : nullptr;
}

}  // namespace

int close(int fd) {
    state().devices.erase(fd);
    return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (fd == 0 && scripted()) return script_read(buf, count);
    if (console_port(fd)) {
        if (scripted()) return port_read(buf, count);
        // A fast run does not race ahead of the person at the terminal: a poll step waits a little for a key.
        struct pollfd line {
            fd, POLLIN, 0
        };
        if (virtual_clock()) ::poll(&line, 1, kFastPortWaitMs);
    }
    if (const sim::i2c::Client* client = i2c_client(fd)) return state().chips.read(state().board, *client, buf, count);
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if ((fd == 1 || fd == 2 || console_port(fd)) && scripted()) {
        console_write(static_cast<const char*>(buf), count, fd == 2);
        return static_cast<ssize_t>(count);
    }
    if (const sim::i2c::Client* client = i2c_client(fd)) return state().chips.write(state().board, *client, buf, count);
    auto it = state().devices.find(fd);
    if (it != state().devices.end() && !it->second.user_file.empty())
        return user_file_write(fd, it->second.user_file, buf, count);
    return ::write(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    auto it = state().devices.find(fd);
    if (it != state().devices.end() && !it->second.mtd_role.empty())
        return sim::flash::pread(state().board, it->second.mtd_role, fd, buf, count, offset);
    return ::pread(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    auto it = state().devices.find(fd);
    if (it != state().devices.end() && !it->second.mtd_role.empty())
        return sim::flash::pwrite(state().board, it->second.mtd_role, fd, buf, count, offset);
    return ::pwrite(fd, buf, count, offset);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (sim::i2c::Client* client = i2c_client(fd)) return state().chips.ioctl(state().board, client, request, arg);
    auto it = state().devices.find(fd);
    if (it != state().devices.end() && !it->second.mtd_role.empty())
        return sim::flash::ioctl(state().board, it->second.mtd_role, fd, request, arg);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    errno = ENOTTY;
    return -1;
}

int stat(const char* path, struct stat* st) {
    board_events();
    return ::stat(mapped(path).c_str(), st);
}
int lstat(const char* path, struct stat* st) { return ::lstat(mapped(path).c_str(), st); }
FILE* fopen(const char* path, const char* mode) {
    board_events();
    return ::fopen(mapped(path).c_str(), mode);
}
DIR* opendir(const char* path) {
    board_events();
    return ::opendir(mapped(path).c_str());
}
struct dirent* readdir(DIR* dir) {
    return ::readdir(dir);
}
int closedir(DIR* dir) { return ::closedir(dir); }
int chdir(const char* path) { return ::chdir(mapped(path).c_str()); }
int mkdir(const char* path, mode_t mode) { return ::mkdir(mapped(path).c_str(), mode); }

int unlink(const char* path) {
    if (state().attached && in_user(path)) sim::power::point(state().board, std::string("unlink ") + path);
    return ::unlink(mapped(path).c_str());
}

int rename(const char* from, const char* to) {
    if (state().attached && (in_user(from) || in_user(to)))
        sim::power::point(state().board, std::string("rename ") + from + " " + to);
    return std::rename(mapped(from).c_str(), mapped(to).c_str());
}

int fsync(int fd) {
    auto it = state().devices.find(fd);
    if (it != state().devices.end() && !it->second.user_file.empty())
        sim::power::point(state().board, "fsync " + it->second.user_file);
    return ::fsync(fd);
}

int system(const char* command) {
    // A command that names a path inside /user may change it (the rejected list's mkdir and touch).
    if (state().attached && std::strstr(command, "/user/"))
        sim::power::point(state().board, std::string("system ") + command);
    sim::log_event("system", command);
    set_tool_environment();
    return run_shell(map_command(command));
}

int execlp(const char* file, const char* arg, ...) {
    std::vector<std::string> args{arg};
    va_list ap;
    va_start(ap, arg);
    while (const char* a = va_arg(ap, const char*)) args.push_back(a);
    va_end(ap);
    std::string line = file;
    for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    sim::log_event("exec", line);
    set_tool_environment();
    std::vector<std::string> host_args;
    for (const std::string& a : args) host_args.push_back(map_command(a));
    std::vector<char*> argv;
    for (std::string& a : host_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    if (!scripted()) return ::execvp(mapped(file).c_str(), argv.data());
    // The new program talks to the scripted console too: it reads nothing and its output is captured.
    const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int out = state().options.echo_fd >= 0 ? state().options.echo_fd : null_fd;
    ::dup2(null_fd, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(mapped(file).c_str(), argv.data());
    const int error = errno;
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ::close(null_fd);
    errno = error;
    return -1;
}

int setenv(const char* name, const char* value, int overwrite) { return ::setenv(name, value, overwrite); }

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    State& s = state();
    if (sig == SIGINT && scripted()) {
        if (old) *old = s.sigint_action;
        if (act) s.sigint_action = *act;
        return 0;
    }
    return ::sigaction(sig, act, old);
}

void exit(int status) {
    State& s = state();
    if (s.attached) {
        sim::log_event("exit", std::to_string(status));
        s.board.set("clock", std::to_string(s.clock_base_ms + static_cast<long long>(sim::now_us() / 1000)));
        std::string ignored;
        s.board.save(&ignored);
    }
    std::fflush(stdout);
    std::exit(status);
}

unsigned sleep(unsigned seconds) {
    if (!virtual_clock()) return ::sleep(seconds);
    const uint64_t start = state().virtual_us;
    const uint64_t target = start + static_cast<uint64_t>(seconds) * 1000000;
    if (wait_until(target)) return 0;
    return static_cast<unsigned>((target - state().virtual_us + 999999) / 1000000);
}

int usleep(useconds_t usec) {
    if (!virtual_clock()) return ::usleep(usec);
    if (wait_until(state().virtual_us + usec)) return 0;
    errno = EINTR;
    return -1;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
    if (nfds == 1 && (fds[0].fd == 0 || console_port(fds[0].fd)) && scripted()) return script_poll(fds, timeout_ms);
    if (!virtual_clock()) return ::poll(fds, nfds, timeout_ms);
    int ready = ::poll(fds, nfds, 0);
    if (ready == 0 && timeout_ms > 0 && !wait_until(state().virtual_us + static_cast<uint64_t>(timeout_ms) * 1000)) {
        errno = EINTR;
        return -1;
    }
    return ready;
}

// The board's clocks: up-time from power-on, and the wall clock that the RTC follows.
int clock_gettime(clockid_t clock, struct timespec* time) {
    State& s = state();
    if (!s.attached || (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME)) return ::clock_gettime(clock, time);
    uint64_t us = sim::now_us();
    if (clock == CLOCK_REALTIME) us += static_cast<uint64_t>(s.clock_base_ms) * 1000;
    time->tv_sec = static_cast<time_t>(us / 1000000);
    time->tv_nsec = static_cast<long>(us % 1000000 * 1000);
    return 0;
}

// With a scripted console, standard input and the console port share one line and its settings.
bool scripted_line(int fd) { return (fd <= 2 || console_port(fd)) && scripted(); }

int tcgetattr(int fd, struct termios* t) {
    if (scripted_line(fd)) {
        *t = state().console_termios;
        return 0;
    }
    return ::tcgetattr(fd, t);
}

int tcsetattr(int fd, int actions, const struct termios* t) {
    if (console_port(fd)) log_line_settings(*t);
    if (scripted_line(fd)) {
        state().console_termios = *t;
        return 0;
    }
    return ::tcsetattr(fd, actions, t);
}

int tcdrain(int fd) { return scripted_line(fd) ? 0 : ::tcdrain(fd); }

int tcflush(int fd, int queue) {
    if (console_port(fd) && !scripted()) {
        // Output that tcdrain waited for has left a real serial port, but on a pseudo-terminal
        // it still waits for the other side to read it: only the input is thrown away.
        return queue == TCOFLUSH ? 0 : ::tcflush(fd, TCIFLUSH);
    }
    if (!scripted_line(fd)) return ::tcflush(fd, queue);
    if (console_port(fd) && queue != TCOFLUSH) drop_arrived_input();
    return 0;
}

int tcflow(int fd, int action) { return scripted_line(fd) ? 0 : ::tcflow(fd, action); }

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = console_vprintf(false, format, ap);
    va_end(ap);
    return n;
}

int vprintf(const char* format, va_list args) { return console_vprintf(false, format, args); }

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
    int n = console_vprintf(true, format, ap);
    va_end(ap);
    return n;
}

void perror(const char* text) {
    int saved = errno;
    std::string line = std::string(text) + ": " + std::strerror(saved) + "\n";
    console_write(line.data(), line.size(), true);
}

}  // namespace os
