// The switch's backend, os_linux.cpp, against the real thing: files and folders in
// a temporary directory, a pseudo-terminal for the console calls, child processes
// for the calls that end or replace the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "os/os.h"
#include "support/host.h"

namespace {

// Each test gets its own temporary directory, removed in TearDown whatever the test leaves in it.
class OsLinux : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("bootmgr-oslinux");
        ASSERT_NE(dir_, "");
    }
    void TearDown() override { remove_tree(dir_); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(OsLinux, FilesAndFolders) {
    const std::string file = at("f");
    const int fd = os::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os::write(fd, "abcdef", 6), 6);
    // pwrite and pread use explicit offsets and leave the file offset at 6, where write put it.
    EXPECT_EQ(os::pwrite(fd, "XY", 2, 2), 2);
    char buf[8] = {};
    EXPECT_EQ(os::pread(fd, buf, 6, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "abXYef");
    EXPECT_EQ(os::read(fd, buf, sizeof buf), 0) << "the offset is at the end after the write";
    EXPECT_EQ(os::ioctl(fd, TIOCGWINSZ, buf), -1) << "a plain file takes no terminal request";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(os::close(fd), 0);
    // Closing the same descriptor twice reports EBADF, which shows the first close released it.
    EXPECT_EQ(os::close(fd), -1);
    EXPECT_EQ(errno, EBADF);

    struct stat st;
    ASSERT_EQ(os::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    // The relative target "f" resolves inside the directory. lstat describes the link itself and
    // does not follow it.
    ASSERT_EQ(::symlink("f", at("link").c_str()), 0);
    ASSERT_EQ(os::lstat(at("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(os::mkdir(at("d").c_str(), 0755), 0);
    EXPECT_EQ(os::mkdir(at("d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);

    FILE* f = os::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'a');
    std::fclose(f);

    std::set<std::string> names;
    DIR* dir = os::opendir(dir_.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = os::readdir(dir)) names.insert(e->d_name);
    EXPECT_EQ(os::closedir(dir), 0);
    // readdir also returns the "." and ".." entries and lists the symlink under its own name.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f", "link", "d"}));

    EXPECT_EQ(os::unlink(at("link").c_str()), 0);
    EXPECT_EQ(os::unlink(at("link").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os::open(at("missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The console calls on a pseudo-terminal: settings, the input queue, flow and polling.
TEST_F(OsLinux, TerminalCallsOnAPseudoTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int tty = os::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);

    struct termios t;
    ASSERT_EQ(os::tcgetattr(tty, &t), 0);
    // Non-canonical mode with no echo. With VMIN and VTIME at 0, a read returns at once with
    // whatever is queued.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(cfsetspeed(&t, B115200), 0);
    ASSERT_EQ(os::tcsetattr(tty, TCSANOW, &t), 0);
    struct termios back;
    ASSERT_EQ(os::tcgetattr(tty, &back), 0);
    EXPECT_EQ(back.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(cfgetispeed(&back), static_cast<speed_t>(B115200));

    // Typed keys wait in the input queue until read or flushed.
    struct pollfd p = {tty, POLLIN, 0};
    // With a timeout of 0 and an empty input queue, poll reports nothing ready.
    EXPECT_EQ(os::poll(&p, 1, 0), 0);
    ASSERT_EQ(::write(master, "k", 1), 1);
    EXPECT_EQ(os::poll(&p, 1, 1000), 1);
    char c = 0;
    EXPECT_EQ(os::read(tty, &c, 1), 1);
    EXPECT_EQ(c, 'k');
    ASSERT_EQ(::write(master, "zz", 2), 2);
    EXPECT_EQ(os::poll(&p, 1, 1000), 1);
    // The flush drops the queued "zz", so the next poll finds nothing.
    EXPECT_EQ(os::tcflush(tty, TCIFLUSH), 0);
    EXPECT_EQ(os::poll(&p, 1, 0), 0);

    EXPECT_EQ(os::write(tty, "out", 3), 3);
    EXPECT_EQ(os::tcdrain(tty), 0);
    char out[8] = {};
    EXPECT_EQ(::read(master, out, sizeof out), 3);
    EXPECT_EQ(os::tcflow(tty, TCOON), 0);
    // An invalid descriptor makes tcgetattr fail with -1.
    EXPECT_EQ(os::tcgetattr(-1, &t), -1);
    os::close(tty);
    ::close(master);
}

// The console streams: standard output and standard error of a child, caught in files.
TEST_F(OsLinux, ConsoleStreams) {
    const std::string out = at("out"), err = at("err");
    // The child sends standard output and error to files, so the parent can check exactly what
    // each stream got.
    EXPECT_EQ(run_in_child([&](int) {
                  ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                  ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
                  os::printf("%s %d|", "n", 5);
                  // puts adds a newline and putchar does not, which gives "line\nc".
                  os::puts("line");
                  os::putchar('c');
                  os::fflush_stdout();
                  os::eprintf("e%d|", 7);
                  errno = ENOENT;
                  // perror adds ": " and the text for ENOENT to its argument.
                  os::perror("p");
                  os::exit(0);
              }).status,
              0);
    char buf[64] = {};
    int fd = ::open(out.c_str(), O_RDONLY);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(fd, buf, sizeof buf))), "n 5|line\nc");
    ::close(fd);
    fd = ::open(err.c_str(), O_RDONLY);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(fd, buf, sizeof buf))), "e7|p: No such file or directory\n");
    ::close(fd);
}

// Set by the handler. raise delivers the signal before it returns, so the count is checked right
// after.
int signals_seen = 0;
void count_signal(int) { ++signals_seen; }

TEST_F(OsLinux, ProcessesSignalsAndTime) {
    // system returns a wait status, so exit 3 comes back as 3<<8, which is 768.
    EXPECT_EQ(os::system("exit 3"), 3 << 8);
    EXPECT_EQ(os::setenv("BOOTMGR_OS_TEST", "v", 1), 0);
    EXPECT_EQ(os::system("test \"$BOOTMGR_OS_TEST\" = v"), 0);
    EXPECT_EQ(os::chdir(dir_.c_str()), 0);
    // The command runs in the directory chdir set, so d is made inside dir_.
    EXPECT_EQ(os::system("test -d d || mkdir d"), 0);
    struct stat st;
    EXPECT_EQ(::stat(at("d").c_str(), &st), 0) << "the shell ran in the changed directory";
    // Moves the process out of the temporary directory, which TearDown removes.
    EXPECT_EQ(os::chdir("/"), 0);

    EXPECT_EQ(run_in_child([](int) { os::exit(5); }).status, 5);
    EXPECT_EQ(run_in_child([](int) { os::execlp("sh", "sh", "-c", "exit 7", nullptr); }).status, 7);
    EXPECT_EQ(run_in_child([](int) { os::execlp("/nonexistent-program", "x", nullptr); }).status, 254)
        << "a failed exec returns";

    struct sigaction action = {};
    action.sa_handler = count_signal;
    struct sigaction old;
    // The previous disposition is kept and put back afterwards, so SIGUSR1 is left as it was
    // found.
    ASSERT_EQ(os::sigaction(SIGUSR1, &action, &old), 0);
    ::raise(SIGUSR1);
    EXPECT_EQ(signals_seen, 1);
    os::sigaction(SIGUSR1, &old, nullptr);

    struct timespec a, b;
    ASSERT_EQ(os::clock_gettime(CLOCK_MONOTONIC, &a), 0);
    EXPECT_EQ(os::usleep(1000), 0);
    EXPECT_EQ(os::sleep(0), 0u);
    ASSERT_EQ(os::clock_gettime(CLOCK_MONOTONIC, &b), 0);
    // The monotonic clock has moved across the usleep. sleep(0) returns 0 seconds left.
    EXPECT_GT(b.tv_sec * 1000000000LL + b.tv_nsec, a.tv_sec * 1000000000LL + a.tv_nsec);
    // With no descriptors, poll simply times out after 1 ms and returns 0.
    EXPECT_EQ(os::poll(nullptr, 0, 1), 0);
}

}  // namespace

// What a command gets of the program's ignored signals, and a command that is stopped. Each in a
// child process, whose signal dispositions the test may change.
TEST_F(OsLinux, CommandsStartWithTheDefaultsAskedForAndAStoppedOneIsContinued) {
    // The command's exit status is whether it ignores the signal.
    const char* const kIgnores = "exit $(( 0x$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status) >> (%d - 1) & 1 ))";
    // Each child first ignores the signal. The shell command exits with bit sig-1 of its SigIgn
    // mask, so 1 means the command still ignores it. Exit 9 marks a status that is no plain exit,
    // or a program-side disposition that system did not restore to ignored.
    const struct {
        const char* description;
        int sig;
        bool to_default;
        int ignored_in_command;
    } cases[] = {
        {"an ignored signal asked for at its default", SIGTSTP, true, 0},
        {"an ignored signal not asked for", SIGHUP, false, 1},
        {"quit, which system(3) itself ignores meanwhile, asked for", SIGQUIT, true, 0},
        {"quit not asked for stays as the program has it", SIGQUIT, false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_child([&](int) {
                      struct sigaction ignore {};
                      ignore.sa_handler = SIG_IGN;
                      ::sigaction(c.sig, &ignore, nullptr);
                      sigset_t defaults;
                      sigemptyset(&defaults);
                      if (c.to_default) sigaddset(&defaults, c.sig);
                      // Only the signals in this set are returned to their default for the
                      // command. An empty set leaves the program's dispositions in place.
                      os::system_setsigdefault(&defaults);
                      char command[160];
                      std::snprintf(command, sizeof command, kIgnores, c.sig);
                      const int status = os::system(command);
                      struct sigaction after {};
                      ::sigaction(c.sig, nullptr, &after);
                      os::exit(after.sa_handler == SIG_IGN && WIFEXITED(status) ? WEXITSTATUS(status) : 9);
                  }).status,
                  c.ignored_in_command)
            << c.description;
    }
    // The shell stops itself with SIGSTOP. system has to continue it for the shell to reach exit
    // 4, which comes back as 4<<8.
    EXPECT_EQ(os::system("kill -STOP $$; exit 4"), 4 << 8) << "the stopped shell was continued";
}
