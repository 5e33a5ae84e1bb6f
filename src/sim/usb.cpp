/*
 * Simulates the USB stick as the directory mnt/usb under the board root, with the board setting
 * usb.inserted recording whether it is in. insert copies host files into that directory, then
 * marks the stick inserted and saves the board; eject unlinks each listed entry, then marks it out
 * and saves. mount_time_us tells the clock when mount is due, and mount creates the tmp/usb ready
 * marker and logs the event.
 */
#include "sim/usb.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/runtime.h"

namespace sim::usb {

namespace {

constexpr double kDefaultMountSeconds = 2;

std::string stick(const Board& board) { return board.root() + "/mnt/usb"; }

}  // namespace

int64_t mount_time_us(const Board& board) {
    if (board.get("usb.inserted") != "1") return -1;
    const std::string after = board.get("usb.mount-after");
    // An unset usb.mount-after means two seconds; atof turns unparsable text into 0, so the mount
    // is due at power-on. "0.5" gives 500000.
    const double seconds = after.empty() ? kDefaultMountSeconds : std::atof(after.c_str());
    return static_cast<int64_t>(seconds * 1e6);
}

void mount(const Board& board) {
    write_file(board.root() + "/tmp/usb", "");
    log_event("usb", "mounted on /mnt/usb");
}

std::vector<std::string> files(const Board& board) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(stick(board).c_str());
    // A missing directory gives an empty list; the names are sorted so callers see a fixed order.
    if (!dir) return names;
    while (struct dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool insert(Board& board, const std::vector<std::pair<std::string, std::string>>& files, std::string* error) {
    for (const auto& [host, name] : files) {
        std::string contents;
        if (!read_file(host, &contents)) {
            *error = host + ": " + std::strerror(errno);
            return false;
        }
        // This check follows the host read, so a bad name is reported only when its host file is
        // readable. Files copied before any failure stay on the stick, and usb.inserted is left as
        // it was.
        if (name.empty() || name.find('/') != std::string::npos) {
            *error = "'" + name + "' is not a file name for the stick's root directory";
            return false;
        }
        if (!write_file(stick(board) + "/" + name, contents)) {
            *error = stick(board) + "/" + name + ": " + std::strerror(errno);
            return false;
        }
    }
    board.set("usb.inserted", "1");
    return board.save(error);
}

bool eject(Board& board, std::string* error) {
    // The first entry that cannot be unlinked ends the eject before usb.inserted is cleared or the
    // board saved.
    for (const std::string& name : files(board)) {
        const std::string path = stick(board) + "/" + name;
        if (::unlink(path.c_str()) != 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    board.set("usb.inserted", "0");
    return board.save(error);
}

}  // namespace sim::usb
