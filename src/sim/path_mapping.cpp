// Every absolute path of the switch maps into the board (/user/x is BOARD/user/x): in file calls,
// in shell command lines and in the arguments of a program that replaces the boot program.
// Changes under /user are power points.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/os.h"
#include "sim/backend.h"
#include "sim/power.h"

namespace sim {
namespace {

// Runs a command line with the board's shell, as the switch's system does: the caller ignores
// the console interrupt and quit keys meanwhile, and the command starts with the signal
// dispositions the program gives its commands. With a scripted console the command reads
// nothing and its output is captured.
int run_shell(const std::string& command) {
    const std::string shell = board().root() + "/bin/sh";
    int pipe_fds[2] = {-1, -1};
    if (backend::scripted() && ::pipe(pipe_fds) != 0) return -1;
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
        backend::give_program_signals(true);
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
                if (n > 0) backend::console_write(buf, n, false);
        }
        // As on the switch, a stopped command is continued with its group.
        for (;;) {
            if (::waitpid(pid, &status, WUNTRACED) < 0) {
                if (errno == EINTR) continue;
                status = -1;
                break;
            }
            if (!WIFSTOPPED(status)) break;
            ::kill(-::getpgid(pid), SIGCONT);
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
    const std::string& root = board().root();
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

void set_tool_environment() {
    char now[32];
    std::snprintf(now, sizeof now, "%.3f", now_us() / 1e6);
    ::setenv("BOOTMGR_TIME", now, 1);
}

}  // namespace

namespace backend {

std::string mapped(const char* path) { return attached() ? board().map(path) : path; }

bool in_user(const char* path) { return std::strncmp(path, "/user/", 6) == 0; }

}  // namespace backend
}  // namespace sim

namespace os {

using namespace sim::backend;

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
    if (attached() && in_user(path)) sim::power::point(sim::board(), std::string("unlink ") + path);
    return ::unlink(mapped(path).c_str());
}

int rename(const char* from, const char* to) {
    if (attached() && (in_user(from) || in_user(to)))
        sim::power::point(sim::board(), std::string("rename ") + from + " " + to);
    return std::rename(mapped(from).c_str(), mapped(to).c_str());
}

int system(const char* command) {
    // A command that names a path inside /user may change it (the rejected list's mkdir and touch).
    if (attached() && std::strstr(command, "/user/")) sim::power::point(sim::board(), std::string("system ") + command);
    sim::log_event("system", command);
    sim::set_tool_environment();
    return sim::run_shell(sim::map_command(command));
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
    sim::set_tool_environment();
    std::vector<std::string> host_args;
    for (const std::string& a : args) host_args.push_back(sim::map_command(a));
    std::vector<char*> argv;
    for (std::string& a : host_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    if (!scripted()) return ::execvp(mapped(file).c_str(), argv.data());
    // The new program talks to the scripted console too: it reads nothing and its output is captured.
    const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int out = options().echo_fd >= 0 ? options().echo_fd : null_fd;
    ::dup2(null_fd, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::map<int, struct sigaction> saved_signals = give_program_signals(false);
    ::execvp(mapped(file).c_str(), argv.data());
    const int error = errno;
    for (const auto& [sig, action] : saved_signals) ::sigaction(sig, &action, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ::close(null_fd);
    errno = error;
    return -1;
}

int setenv(const char* name, const char* value, int overwrite) { return ::setenv(name, value, overwrite); }

}  // namespace os
