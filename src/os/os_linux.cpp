// The switch's backend: plain forwarding to the C library, but for system, which gives its
// commands the signal dispositions asked for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/os.h"

namespace os {

int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return ::pwrite(fd, buf, count, offset); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int stat(const char* path, struct stat* st) { return ::stat(path, st); }
int lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
FILE* fopen(const char* path, const char* mode) { return ::fopen(path, mode); }
DIR* opendir(const char* path) { return ::opendir(path); }
struct dirent* readdir(DIR* dir) {
    return ::readdir(dir);
}
int closedir(DIR* dir) { return ::closedir(dir); }
int chdir(const char* path) { return ::chdir(path); }
int mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int unlink(const char* path) { return ::unlink(path); }
// std::rename is the C library's rename, with the same contract as the POSIX call.
int rename(const char* from, const char* to) { return std::rename(from, to); }
int fsync(int fd) { return ::fsync(fd); }
int statvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }

namespace {

// No signal is reset to default in commands until system_setsigdefault is called.
sigset_t command_defaults = [] {
    sigset_t none;
    sigemptyset(&none);
    return none;
}();

}  // namespace

// Copies the set, and every later system call uses it; it always succeeds.
int system_setsigdefault(const sigset_t* signals) {
    command_defaults = *signals;
    return 0;
}

// system(3)'s own steps (SIGINT and SIGQUIT ignored and SIGCHLD held while the command runs,
// both back to their default in the command unless they were ignored), and the defaults asked for.
int system(const char* command) {
    // SIGINT and SIGQUIT are ignored in this process while the command runs, so the console
    // interrupt key reaches only the command.
    struct sigaction ignore {}, saved_int{}, saved_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved_int);
    ::sigaction(SIGQUIT, &ignore, &saved_quit);
    sigset_t child, saved_mask;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, &saved_mask);

    // SIGINT and SIGQUIT go back to their default in the command only when the caller had not
    // ignored them. A signal the caller ignored stays ignored in the command unless
    // command_defaults names it.
    sigset_t defaults = command_defaults;
    if (saved_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (saved_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The command starts with the caller's mask from before SIGCHLD was blocked, not with the
    // blocked one.
    posix_spawnattr_setsigmask(&attributes, &saved_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    pid_t pid = 0;
    // The value 127 << 8 is how a wait status encodes exit code 127. It is returned when
    // posix_spawn fails.
    int status = 127 << 8;  // the shell could not be started, as system(3) reports it
    if (::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ) == 0) {
        for (;;) {
            // WUNTRACED makes a stopped child report too, so the loop can continue it. An
            // interrupted wait is retried, and any other error gives -1.
            if (::waitpid(pid, &status, WUNTRACED) < 0) {
                if (errno == EINTR) continue;
                status = -1;
                break;
            }
            if (!WIFSTOPPED(status)) break;
            // Its whole group: a stopped shell's own commands are stopped too.
            ::kill(-::getpgid(pid), SIGCONT);
        }
    }
    posix_spawnattr_destroy(&attributes);
    ::sigaction(SIGINT, &saved_int, nullptr);
    ::sigaction(SIGQUIT, &saved_quit, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, as system(3) does.
    return status;
}

int execlp(const char* file, const char* arg, ...) {
    // The variable arguments are gathered up to the terminating nullptr into an argv for execvp.
    // The call returns only when the exec fails.
    std::vector<char*> argv{const_cast<char*>(arg)};
    va_list ap;
    va_start(ap, arg);
    while (const char* a = va_arg(ap, const char*)) argv.push_back(const_cast<char*>(a));
    va_end(ap);
    argv.push_back(nullptr);
    return ::execvp(file, argv.data());
}

int setenv(const char* name, const char* value, int overwrite) { return ::setenv(name, value, overwrite); }
int sigaction(int sig, const struct sigaction* act, struct sigaction* old) { return ::sigaction(sig, act, old); }
// std::exit runs the atexit handlers and flushes the standard streams before the process ends.
void exit(int status) { std::exit(status); }

unsigned sleep(unsigned seconds) { return ::sleep(seconds); }
int usleep(useconds_t usec) { return ::usleep(usec); }
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }
int clock_gettime(clockid_t clock, struct timespec* time) { return ::clock_gettime(clock, time); }

int tcgetattr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }
int tcsetattr(int fd, int actions, const struct termios* t) { return ::tcsetattr(fd, actions, t); }
int tcdrain(int fd) { return ::tcdrain(fd); }
int tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int tcflow(int fd, int action) { return ::tcflow(fd, action); }

// Formats to standard output, while eprintf below formats to standard error.
int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vprintf(format, ap);
    va_end(ap);
    return n;
}
int puts(const char* text) { return std::puts(text); }
int putchar(int c) { return std::putchar(c); }
int fflush_stdout() { return std::fflush(stdout); }
int eprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}
void perror(const char* text) { std::perror(text); }

}  // namespace os
