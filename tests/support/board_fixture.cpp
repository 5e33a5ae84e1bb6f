#include "support/board_fixture.h"

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "console/interrupt.h"
#include "hw/i2c.h"
#include "os/os.h"
#include "sim/usb.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

std::map<std::string, std::string> BoardTest::board_settings() const {
    std::map<std::string, std::string> s;
    for (const char* role : {"uboot", "devicetree", "kernel", "rfs", "rescue"})
        s[std::string("partition.") + role + ".size"] = "262144";
    return s;
}

void BoardTest::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bootmgr-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::string error;
    ASSERT_TRUE(sim::Board::create(dir_, board_settings(), &error)) << error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
    console_interrupted = 0;  // a power-on, not what an earlier test left behind
}

void BoardTest::TearDown() {
    sim::detach();
    if (!dir_.empty() && !std::getenv("BOOTMGR_KEEP_BOARDS"))
        ::nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> BoardTest::events() const {
    std::vector<std::string> lines;
    for (const std::string& line : sim::board().events()) {
        size_t space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

void BoardTest::insert_stick(const std::map<std::string, std::vector<uint8_t>>& files, const char* mount_after) {
    std::vector<std::pair<std::string, std::string>> inserted;
    for (const auto& [name, bytes] : files) {
        const std::string host = dir_ + "/stick-" + name;
        ASSERT_TRUE(sim::write_file(host, std::string(bytes.begin(), bytes.end())));
        inserted.emplace_back(host, name);
    }
    std::string error;
    ASSERT_TRUE(sim::usb::insert(board(), inserted, &error)) << error;
    board().set("usb.mount-after", mount_after);
    ASSERT_TRUE(board().save(&error)) << error;
    reattach();
}

void BoardTest::reattach() {
    std::string error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
}

void BoardTest::configure(const std::string& key, const std::string& value) {
    std::string error;
    board().set(key, value);
    ASSERT_TRUE(board().save(&error)) << error;
    ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
}

BoardTest::Outcome BoardTest::run_to_end(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        sim::clear_console_output();
        sim::set_echo_fd(fds[1]);
        body();
        os::exit(254);
    }
    ::close(fds[1]);
    Outcome outcome{0, ""};
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) outcome.console.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

void BusesTest::SetUp() {
    BoardTest::SetUp();
    ASSERT_EQ(i2c_open_buses(), 0);
}

void BusesTest::TearDown() {
    i2c_close_buses();
    BoardTest::TearDown();
}

void BusesTest::set(const std::string& key, const std::string& value) {
    i2c_close_buses();
    configure(key, value);
    i2c_open_buses();
}

std::string file_contents(const std::string& host_path) {
    std::string contents;
    sim::read_file(host_path, &contents);
    return contents;
}
