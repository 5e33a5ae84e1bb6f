// bootmgr-sim driven through a pseudo-terminal as a person at a serial terminal
// drives the switch: texts awaited with time-outs, keys typed, Ctrl-C as the
// terminal's interrupt key, and a real XMODEM-1K transfer with lrzsz's sx to
// the board's rx. Every text read is checked against patterns that must never
// show. The time-outs only bound a failure; nothing waits for time to pass.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "support/host.h"
#include "support/images.h"

namespace {

using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Texts that mean the switch or the simulator went wrong, whatever the scenario.
const char* const kBadPatterns[] = {
    "died of signal",    "Sanitizer", "runtime error:",   "Segmentation fault",   "Security Violation",
    "command not found", "rejected",  "voiding download", "No valid image found", "malformed",
};

std::string run_command(const std::string& command) {
    const ChildRun run = run_shell(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    return run.output;
}

// One run of bootmgr-sim on the slave side of a new pseudo-terminal.
class Terminal {
  public:
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    void start(const Strings& args) {
        const char* sim = std::getenv("BOOTMGR_SIM");
        ASSERT_NE(sim, nullptr) << "BOOTMGR_SIM names the bootmgr-sim binary";
        std::vector<std::string> argv{sim};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
    }

    // Reads until text shows after the last awaited text; a failure with what the terminal showed
    // when it does not.
    bool expect(const std::string& text, double seconds = 20) {
        if (wait_quietly(text, seconds)) return true;
        ADD_FAILURE() << "no \"" << text << "\" in time; after the last awaited text the terminal showed:\n"
                      << transcript_.substr(seen_);
        return false;
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The terminal's interrupt key: its line discipline turns it into SIGINT for the switch.
    // A person presses it while the prompt waits; a key sent the instant the prompt shows
    // could land before the program has gone back into its read, where it only sets the flag.
    void interrupt() { control_key(VINTR); }
    // Another of the terminal's signal keys (VQUIT, VSUSP), pressed the same way.
    void control_key(int which) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        struct termios t;
        ASSERT_EQ(::tcgetattr(master_, &t), 0);
        send(std::string(1, static_cast<char>(t.c_cc[which])));
    }

    // Enter until the text that follows it shows: a key pressed while the switch
    // empties the line's input queue is lost, as on a real line.
    bool enter_until(const std::string& text) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            send("\r");
            const size_t before = seen_;
            if (wait_quietly(text, 2)) return true;
            seen_ = before;
        }
        return expect(text, 0);
    }

    // Presses Enter at 115200 bps until the receiver asks for the first block, then
    // sends the file with sx -k (XMODEM-1K). sx talks through pipes, its bytes carried
    // to and from the master: handed the master, it would change the line's settings
    // under the receiver, since both ends of a pseudo-terminal share them.
    bool send_xmodem(const std::string& file) {
        size_t request = std::string::npos;
        for (int attempt = 0; attempt < 5 && request == std::string::npos; ++attempt) {
            send("\r");
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (request == std::string::npos && Clock::now() < deadline && read_some(50))
                request = transcript_.find_first_of(
                    "\x15"
                    "C",
                    seen_);
        }
        if (request == std::string::npos) {
            ADD_FAILURE() << "the receiver never asked for a block:\n" << transcript_.substr(seen_);
            return false;
        }
        int to_sx[2], from_sx[2];
        if (::pipe(to_sx) != 0 || ::pipe(from_sx) != 0) return false;
        const pid_t sx = ::fork();
        if (sx == 0) {
            ::dup2(to_sx[0], 0);
            ::dup2(from_sx[1], 1);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 2);
            ::execlp("sx", "sx", "-k", "-q", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_sx[0]);
        ::close(from_sx[1]);
        std::string pending = transcript_.substr(request);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        bool sx_open = true;
        while (sx_open && Clock::now() < deadline) {
            if (!pending.empty() && ::write(to_sx[1], pending.data(), pending.size()) > 0) pending.clear();
            struct pollfd fds[2] = {{master_, POLLIN, 0}, {from_sx[0], POLLIN, 0}};
            ::poll(fds, 2, 50);
            if (fds[0].revents & POLLIN) {
                const size_t before = transcript_.size();
                read_some(0);
                pending += transcript_.substr(before);
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                const ssize_t n = ::read(from_sx[0], buf, sizeof buf);
                if (n > 0)
                    send(std::string(buf, n));
                else
                    sx_open = false;
            }
        }
        ::close(to_sx[1]);
        ::close(from_sx[0]);
        int status = -1;
        if (sx_open) ::kill(sx, SIGKILL);
        ::waitpid(sx, &status, 0);
        seen_ = request + 1;  // what the switch showed after the transfer is still to be awaited
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Waits for the run to end; its exit status.
    int finish(double seconds = 20) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            read_some(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (read_some(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        ADD_FAILURE() << "bootmgr-sim did not end:\n" << transcript_.substr(seen_);
        return -1;
    }

    const std::string& transcript() const { return transcript_; }

  private:
    // Reads what the terminal shows within the wait; false once the slave side has closed.
    bool read_some(int wait_ms) {
        struct pollfd fd = {master_, POLLIN, 0};
        if (::poll(&fd, 1, wait_ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        const size_t before = transcript_.size();
        transcript_.append(buf, n);
        for (const char* bad : kBadPatterns) {
            const size_t from = before > 64 ? before - 64 : 0;
            EXPECT_EQ(transcript_.find(bad, from), std::string::npos) << "the terminal showed \"" << bad << "\":\n"
                                                                      << transcript_.substr(from);
        }
        return true;
    }

    // Reads until text shows after the last awaited text; false after the time-out or at the end.
    bool wait_quietly(const std::string& text, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t at = transcript_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (Clock::now() > deadline || !read_some(50)) return false;
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string transcript_;
    size_t seen_ = 0;
};

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v sx >/dev/null && command -v rx >/dev/null"), 0)
            << "lrzsz's sx and rx are needed (scripts/setup.sh test installs them)";
        work_ = make_temp_dir("bootmgr-e2e");
        ASSERT_NE(work_, "");
        board_ = work_ + "/board";
    }
    void TearDown() override {
        if (!work_.empty() && !std::getenv("BOOTMGR_KEEP_BOARDS")) remove_tree(work_);
    }

    std::string sim(const std::string& args) {
        return run_command(std::string(std::getenv("BOOTMGR_SIM")) + " " + args);
    }
    // A container of one record made by imgtool; signed with the test production key unless sign is false.
    std::string container(const std::string& name, const std::string& type, const std::string& version,
                          const std::string& payload_file, bool sign = true) {
        const std::string out = work_ + "/" + name;
        const std::string key = std::string(BOOTMGR_TEST_KEY_DIR) + "/production_key.private.pem";
        run_command(std::string(std::getenv("IMGTOOL")) + " create -o '" + out + "' --type " + type + " --version " +
                    version + (sign ? " --sign '" + key + "' '" : " '") + payload_file + "'");
        return out;
    }
    std::string application(const std::string& name, const std::string& version) {
        const std::string archive = work_ + "/" + name + ".tar.gz";
        sim::write_file(archive, make_archive(work_, demo_application()));
        return container(name, "app", version, archive);
    }
    std::string board_file(const std::string& switch_path) {
        std::string contents;
        sim::read_file(board_ + switch_path, &contents);
        return contents;
    }
    size_t count_events(const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = board_file("/events.log").find(text, at)) != std::string::npos; at += text.size())
            ++n;
        return n;
    }

    std::string work_, board_;
    Terminal term_;
};

const std::string kOption = "Option? : ";

TEST_F(ConsoleTest, AnImageSentWithXmodemIsInstalledLoggedAndStartedByTheNextBoot) {
    const std::string image = application("app.img", "1.2.3.4");
    sim("init '" + board_ + "'");
    sim("env '" + board_ + "' diagnostics=rescue");
    term_.start({"run", board_, "--fast", "--boots", "2"});
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("x");
    ASSERT_TRUE(term_.expect("before initiating the download."));
    ASSERT_TRUE(term_.send_xmodem(image));
    ASSERT_TRUE(term_.expect("Change the baud rate back to 9600 bps, hit the <ENTER> key"));
    ASSERT_TRUE(term_.enter_until("Install image as image 1 or 2 (hit return to just boot image): "));
    term_.send("1\r");
    ASSERT_TRUE(term_.expect("Image1 updated succeeded"));
    ASSERT_TRUE(term_.expect("File image installed from xmodem at "));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("r");
    ASSERT_TRUE(term_.expect("the switch rebooted (boot 1 of 2)"));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("E");
    ASSERT_TRUE(term_.expect("Booting image '1'"));
    ASSERT_TRUE(term_.expect("application A=1 B=2"));
    EXPECT_EQ(term_.finish(), 0);

    std::string sent;
    sim::read_file(image, &sent);
    EXPECT_EQ(board_file("/user/images/image1"), sent);
    EXPECT_THAT(board_file("/user/install.log"), StartsWith("File image installed from xmodem at "));
    EXPECT_EQ(count_events("serial ttyS0 115200 bps raw"), 1u);
}

TEST_F(ConsoleTest, TheRescueMenuTakesEachOptionAnUnknownKeyAndTheInterruptKey) {
    sim("init '" + board_ + "'");
    sim("env '" + board_ + "' diagnostics=rescue");
    term_.start({"run", board_, "--fast"});
    ASSERT_TRUE(term_.expect("Entering Rescue Mode."));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("z");
    ASSERT_TRUE(term_.expect("unknown option \"Z\". Please try again"));
    ASSERT_TRUE(term_.expect(kOption));
    term_.interrupt();
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("v");
    ASSERT_TRUE(term_.expect("Installed images versions"));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("u");
    ASSERT_TRUE(term_.expect("Choose file number to install (q to quit): "));
    term_.send("q\r");
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("p");
    ASSERT_TRUE(term_.expect("Do you wish to continue y/N? "));
    term_.send("n");
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("d");  // a new board's blank root file system counts as a developer's
    ASSERT_TRUE(term_.expect("NOTE: switch running developer signed images"));
    ASSERT_TRUE(term_.expect("y/N: "));
    term_.send("n");
    ASSERT_TRUE(term_.expect("Booting diags image..."));
    ASSERT_TRUE(term_.expect(kOption));
    // Exit: the start-up goes on, finds no slot and ends in the menu again.
    term_.send("e");
    ASSERT_TRUE(term_.expect("Failed to open Application image 2."));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("R");
    EXPECT_EQ(term_.finish(), 7);  // the rescue menu's Reboot, nothing booted
    EXPECT_EQ(count_events("system reboot"), 1u);
    EXPECT_EQ(count_events("flash_eraseall"), 0u);
}

// Ctrl-\ and Ctrl-Z reach the switch and the simulator alike, as signals of the terminal.
TEST_F(ConsoleTest, TheQuitAndSuspendKeysChangeNothingAtTheMenu) {
    sim("init '" + board_ + "'");
    sim("env '" + board_ + "' diagnostics=rescue");
    term_.start({"run", board_, "--fast"});
    ASSERT_TRUE(term_.expect(kOption));
    for (int key : {VQUIT, VSUSP}) {
        term_.control_key(key);
        term_.send("v");
        ASSERT_TRUE(term_.expect("Installed images versions"));
        ASSERT_TRUE(term_.expect(kOption));
    }
    term_.send("r");
    EXPECT_EQ(term_.finish(), 7);
}

TEST_F(ConsoleTest, TheUsbChooserInstallsTheSecondListedFile) {
    const std::string first = application("first.img", "1.0.0.1");
    const std::string second = application("second.img", "1.0.0.2");
    sim("init '" + board_ + "'");
    sim("env '" + board_ + "' diagnostics=rescue");
    sim("usb '" + board_ + "' insert '" + first + "' '" + second + "'");
    ASSERT_EQ(::mkdir((board_ + "/mnt/usb/folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("first.img", (board_ + "/mnt/usb/link").c_str()), 0);
    // The names in the directory's own order, folders left out, as the switch lists them.
    Strings listed;
    DIR* dir = ::opendir((board_ + "/mnt/usb").c_str());
    while (struct dirent* e = dir ? ::readdir(dir) : nullptr) {
        struct stat st;
        if (::lstat((board_ + "/mnt/usb/" + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            listed.push_back(e->d_name);
    }
    if (dir) ::closedir(dir);
    ASSERT_EQ(listed.size(), 3u);

    term_.start({"run", board_, "--fast"});
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("U");
    for (size_t i = 0; i < listed.size(); ++i) ASSERT_TRUE(term_.expect(std::to_string(i + 1) + ": " + listed[i]));
    ASSERT_TRUE(term_.expect("Choose file number to install (q to quit): "));
    term_.send("2\r");
    ASSERT_TRUE(term_.expect("Installing " + listed[1]));
    ASSERT_TRUE(term_.expect("Install image as image 1 or 2 (hit return to just boot image): "));
    term_.send("1\r");
    ASSERT_TRUE(term_.expect("File /mnt/usb/" + listed[1] + " installed from USB at "));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("e");
    ASSERT_TRUE(term_.expect("application A=1 B=2"));
    EXPECT_EQ(term_.finish(), 0);
    std::string chosen;
    sim::read_file(board_ + "/mnt/usb/" + listed[1], &chosen);
    EXPECT_EQ(board_file("/user/images/image1"), chosen);
}

TEST_F(ConsoleTest, PhysicalPresenceReadFromTheLedUnlocksTheDiagnosticsWhichEraseNothingWithoutAnImage) {
    const std::string payload = work_ + "/rfs.bin";
    sim::write_file(payload, std::string(4096, 'r'));
    const std::string rfs = container("rfs.img", "rfs", "1.0.0.0", payload);
    sim("init '" + board_ + "' --rfs '" + rfs + "'");
    sim("env '" + board_ + "' diagnostics=rescue");
    sim::write_file(board_ + "/user/config", "saved settings");
    term_.start({"run", board_, "--fast"});
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("d");
    ASSERT_TRUE(term_.expect("Standalone diags cannot be run on a secured switch"));
    ASSERT_TRUE(term_.expect("Please establish physical presence first"));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("p");
    ASSERT_TRUE(term_.expect("Do you wish to continue y/N? "));
    term_.send("y");
    ASSERT_TRUE(term_.expect("The blue location LED will blink a number of times."));
    const size_t lit_before = count_events("led blue on");
    term_.send(" ");
    ASSERT_TRUE(term_.expect("How many times did the LED blink? "));
    term_.send(std::to_string(count_events("led blue on") - lit_before) + "\r");
    ASSERT_TRUE(term_.expect("Correct. Physical presence established and low security mode enabled"));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("d");
    ASSERT_TRUE(term_.expect("y/N: "));
    term_.send("n");
    ASSERT_TRUE(term_.expect("Booting diags image..."));
    ASSERT_TRUE(term_.expect(kOption));
    EXPECT_EQ(board_file("/user/config"), "saved settings");
    // The rescue partition holds nothing to boot: /user is not given up for it.
    term_.send("d");
    ASSERT_TRUE(term_.expect("y/N: "));
    term_.send("y");
    ASSERT_TRUE(term_.expect("Image not found... "));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("r");
    EXPECT_EQ(term_.finish(), 7);  // the rescue menu's Reboot, nothing booted
    EXPECT_EQ(board_file("/user/config"), "saved settings");
    EXPECT_EQ(count_events("tool flash_eraseall /dev/mtd-user-char"), 0u);
}

TEST_F(ConsoleTest, ABootWithEverySlotBrokenEndsInTheRescueMenuAndReboot) {
    const std::string payload = work_ + "/kernel.bin";
    sim::write_file(payload, std::string(2048, 'k'));
    const std::string kernel_only = container("kernel.img", "kernel", "1.0.0.0", payload);
    sim("init '" + board_ + "'");
    run_command("mkdir '" + board_ + "/user/images' && cp '" + kernel_only + "' '" + board_ +
                "/user/images/image1' && cp '" + kernel_only + "' '" + board_ + "/user/images/image2'");
    term_.start({"run", board_, "--fast"});
    ASSERT_TRUE(term_.expect("Image1 has invalid header... trying Image2."));
    ASSERT_TRUE(term_.expect("No valid application image found. Trying rescue image"));
    ASSERT_TRUE(term_.expect("Entering Rescue Mode."));
    ASSERT_TRUE(term_.expect(kOption));
    term_.send("R");
    ASSERT_TRUE(term_.expect("the switch rebooted (boot 1 of 1)"));
    EXPECT_EQ(term_.finish(), 7);  // the rescue menu's Reboot, nothing booted
    EXPECT_EQ(count_events("system reboot"), 1u);
}

}  // namespace
