// Descriptor dispatch: what each descriptor the boot program opened stands for on the board
// (a flash partition, an I2C bus, the console port, a file under /user), and the calls on
// descriptors that go to the device models, the scripted console or the file itself.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <variant>

#include "os/os.h"
#include "sim/backend.h"
#include "sim/flash_model.h"
#include "sim/i2c_model.h"
#include "sim/power.h"

namespace sim {
namespace {

// /dev/mtd-<role>.
struct FlashPartition {
    std::string role;
};
// /dev/ttyS0, the console's own line.
struct ConsolePort {};
// A file under /user opened for writing: its writes are power points.
struct UserFile {
    std::string path;
};
// An I2C bus behind /dev/i2c-<n> is an i2c::Client.
using Device = std::variant<FlashPartition, i2c::Client, ConsolePort, UserFile>;

struct Descriptors {
    std::map<int, Device> devices;
    i2c::Chips chips;
};

Descriptors& descriptors() {
    static Descriptors d;
    return d;
}

// The device behind a descriptor when it is of that kind, or nullptr.
template <typename Kind>
Kind* device(int fd) {
    auto it = descriptors().devices.find(fd);
    return it == descriptors().devices.end() ? nullptr : std::get_if<Kind>(&it->second);
}

// How a fast run's read of the console port waits for a key in real time.
constexpr int kFastPortWaitMs = 100;

off_t user_bytes = 0;
int add_file_size(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F) user_bytes += st->st_size;
    return 0;
}

// Bytes that the files under /user hold.
off_t user_usage() {
    user_bytes = 0;
    ::nftw(board().map("/user").c_str(), add_file_size, 16, FTW_PHYS);
    return user_bytes;
}

// How many of count bytes at offset at of a file now size bytes long fit within the board's
// user.quota; all of them when it has none.
size_t bytes_that_fit(off_t size, off_t at, size_t count) {
    uint32_t quota;
    if (!parse_size(board().get("user.quota"), &quota)) return count;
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
        log_event("file", what + " no space (of " + std::to_string(count) + ")");
        errno = ENOSPC;
        return -1;
    }
    power::write_point(board(), what, n, [&](size_t landed) {
        if (::write(fd, buf, landed) < 0) return;
    });
    const ssize_t written = ::write(fd, buf, n);
    if (written >= 0) log_event("file", what);
    return written;
}

}  // namespace

namespace backend {

bool console_port(int fd) { return device<ConsolePort>(fd) != nullptr; }

void close_devices() {
    Descriptors& d = descriptors();
    for (const auto& [fd, device] : d.devices) ::close(fd);
    d.devices.clear();
    d.chips = {};
}

}  // namespace backend
}  // namespace sim

namespace os {

using namespace sim::backend;
using sim::device;

int open(const char* path, int flags, mode_t mode) {
    const bool on_board = attached();
    std::map<int, sim::Device>& devices = sim::descriptors().devices;
    // The kernel's own devices are the PC's, unless the board holds its own urandom (fixed bytes for
    // tests) or has it taken away (fault.urandom.missing).
    if (on_board && std::strcmp(path, "/dev/urandom") == 0) {
        if (sim::board().get("fault.urandom.missing") == "1") {
            errno = ENOENT;
            return -1;
        }
        struct stat st;
        if (::stat(mapped(path).c_str(), &st) != 0) return ::open(path, flags, mode);
    }
    if (on_board && std::strcmp(path, "/dev/null") == 0) return ::open(path, flags, mode);
    static const char kMtdPrefix[] = "/dev/mtd-";
    if (on_board && std::strncmp(path, kMtdPrefix, sizeof kMtdPrefix - 1) == 0) {
        std::string role = path + sizeof kMtdPrefix - 1;
        sim::PartitionSpec spec;
        if (sim::board().partition(role, &spec)) {
            if (sim::flash::open_fails(sim::board(), role)) {
                errno = ENODEV;
                return -1;
            }
            int fd = ::open(mapped(path).c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
            if (fd >= 0) devices[fd] = sim::FlashPartition{role};
            return fd;
        }
    }
    if (on_board && std::strcmp(path, "/dev/ttyS0") == 0) {
        // The console's own line: the terminal of standard input, or the scripted console.
        const char* tty = scripted() ? "/dev/null" : ::ttyname(0);
        int fd = tty ? ::open(tty, flags | O_CLOEXEC) : -1;
        if (fd >= 0) devices[fd] = sim::ConsolePort{};
        return fd;
    }
    const int bus = on_board ? sim::i2c::bus_of_path(path) : -1;
    if (bus >= 0) {
        if (sim::i2c::open_fails(sim::board(), bus)) {
            errno = ENOENT;
            return -1;
        }
        int fd = ::open(mapped(path).c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
        if (fd >= 0) devices[fd] = sim::i2c::Client{bus};
        return fd;
    }
    const int fd = ::open(mapped(path).c_str(), flags, mode);
    if (fd >= 0 && on_board && (flags & O_ACCMODE) != O_RDONLY && in_user(path)) devices[fd] = sim::UserFile{path};
    return fd;
}

int close(int fd) {
    sim::descriptors().devices.erase(fd);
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
        if (virtual_clock()) ::poll(&line, 1, sim::kFastPortWaitMs);
    }
    if (const auto* client = device<sim::i2c::Client>(fd))
        return sim::descriptors().chips.read(sim::board(), *client, buf, count);
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if ((fd == 1 || fd == 2 || console_port(fd)) && scripted()) {
        console_write(static_cast<const char*>(buf), count, fd == 2);
        return static_cast<ssize_t>(count);
    }
    if (const auto* client = device<sim::i2c::Client>(fd))
        return sim::descriptors().chips.write(sim::board(), *client, buf, count);
    if (const auto* file = device<sim::UserFile>(fd)) return sim::user_file_write(fd, file->path, buf, count);
    return ::write(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    if (const auto* partition = device<sim::FlashPartition>(fd))
        return sim::flash::pread(sim::board(), partition->role, fd, buf, count, offset);
    return ::pread(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (const auto* partition = device<sim::FlashPartition>(fd))
        return sim::flash::pwrite(sim::board(), partition->role, fd, buf, count, offset);
    return ::pwrite(fd, buf, count, offset);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto* client = device<sim::i2c::Client>(fd))
        return sim::descriptors().chips.ioctl(sim::board(), client, request, arg);
    if (const auto* partition = device<sim::FlashPartition>(fd))
        return sim::flash::ioctl(sim::board(), partition->role, fd, request, arg);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    errno = ENOTTY;
    return -1;
}

int fsync(int fd) {
    if (const auto* file = device<sim::UserFile>(fd)) sim::power::point(sim::board(), "fsync " + file->path);
    return ::fsync(fd);
}

int statvfs(const char* path, struct statvfs* st) {
    if (::statvfs(mapped(path).c_str(), st) != 0) return -1;
    uint32_t quota;
    const bool on_user = attached() && (in_user(path) || std::strcmp(path, "/user") == 0);
    if (!on_user || !sim::parse_size(sim::board().get("user.quota"), &quota)) return 0;
    // Within the board's user.quota, counted in bytes: the room is what the quota leaves.
    const off_t used = sim::user_usage();
    st->f_bsize = st->f_frsize = 1;
    st->f_blocks = quota;
    st->f_bfree = st->f_bavail = quota > used ? quota - used : 0;
    return 0;
}

}  // namespace os
