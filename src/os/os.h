// The OS seam: every contact of the boot program with the operating system.
//
// The calls carry the names and contracts of the POSIX calls they stand for.
// Two backends implement them and are chosen at link time: os_linux.cpp
// forwards to the C library (the switch), src/sim/ runs them against a
// simulated board (bootmgr-sim and the tests). Code above the seam is the
// same for both and never includes a backend header.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace os {

// Files and devices. Paths are the switch's own absolute paths.
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
int ioctl(int fd, unsigned long request, void* arg);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
FILE* fopen(const char* path, const char* mode);
DIR* opendir(const char* path);
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);
int chdir(const char* path);
int mkdir(const char* path, mode_t mode);
int unlink(const char* path);
int rename(const char* from, const char* to);
int fsync(int fd);
int statvfs(const char* path, struct statvfs* st);

// Processes and signals.
// As system(3); a command that a signal stops is continued, since no one else on the switch
// could continue it and the program would wait for it for ever.
int system(const char* command);
// The signals that the commands run by system start with at their default action, whatever
// the program's own dispositions meanwhile (posix_spawnattr_setsigdefault for every later
// system call). Initially none.
int system_setsigdefault(const sigset_t* signals);
// Replaces the process; the argument list ends with nullptr as for execlp(3).
int execlp(const char* file, const char* arg, ...);
int setenv(const char* name, const char* value, int overwrite);
int sigaction(int sig, const struct sigaction* act, struct sigaction* old);
[[noreturn]] void exit(int status);

// Time.
unsigned sleep(unsigned seconds);
int usleep(useconds_t usec);
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
int clock_gettime(clockid_t clock, struct timespec* time);

// Terminal control.
int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int actions, const struct termios* t);
int tcdrain(int fd);
int tcflush(int fd, int queue);
int tcflow(int fd, int action);

// The console: standard input (descriptor 0 through read/poll) and the
// standard output and error streams.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int puts(const char* text);
int putchar(int c);
int fflush_stdout();
int eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void perror(const char* text);

}  // namespace os
