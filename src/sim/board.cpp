/*
 * Keeps a simulated board as a directory on the host. board.conf holds KEY=VALUE settings,
 * dev/mtd-<role> files hold partition contents, and events.log takes one line per event. create
 * lays out a fresh board from the default partitions overridden by the given settings, checks
 * their geometry, makes the directories and empty partition files, stamps the clock, saves, then
 * hands off to tool, environment and I2C device creation. open reads board.conf back and requires
 * every default partition to parse. Settings live in memory until save rewrites the whole file, so
 * set and erase persist only after a save.
 */
#include "sim/board.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/i2c_model.h"
#include "sim/tools.h"
#include "sim/uboot_env.h"
#include "text/printable_name.h"

namespace sim {

namespace {

// Binary units, used by the default partition sizes and the K and M suffixes of parse_size.
constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

// Directories of the switch's file systems that a board holds.
// /user holds no images folder until the first install makes one, as on the switch.
const char* const kBoardDirs[] = {"dev", "user", "tmp", "mnt", "mnt/usb", "bin", "usr", "usr/bin", ".sim"};

// EEXIST counts as success, so making a directory that is already there is not an error.
bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A missing directory is usable; any other opendir failure, such as the path being a regular file,
// gives false.
bool dir_is_empty_or_missing(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    ::closedir(d);
    return empty;
}

std::string trim(const std::string& s) {
    // Trims spaces, tabs and carriage returns at both ends, so "  a=b \r" becomes "a=b" and an
    // all-blank line becomes "".
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

const std::vector<PartitionSpec>& default_partitions() {
    // Every default size is a whole number of its 64 KiB erase blocks, which create checks for the
    // merged settings.
    static const std::vector<PartitionSpec> partitions = {
        {"uboot", 512 * KiB, 64 * KiB}, {"ubootenv", 64 * KiB, 64 * KiB}, {"devicetree", 256 * KiB, 64 * KiB},
        {"kernel", 3 * MiB, 64 * KiB},  {"rfs", 15 * MiB, 64 * KiB},      {"rescue", 10 * MiB, 64 * KiB},
    };
    return partitions;
}

bool parse_size(const std::string& text, uint32_t* value) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10000" and "65536" give the
    // same value.
    unsigned long long v = std::strtoull(s, &end, 0);
    // A leading '-' is refused because strtoull would otherwise wrap it to a huge positive value.
    if (end == s || errno != 0 || s[0] == '-') return false;
    std::string suffix = end;
    if (suffix == "K" || suffix == "k")
        v *= KiB;
    else if (suffix == "M" || suffix == "m")
        v *= MiB;
    else if (!suffix.empty())
        return false;
    // Checked after the suffix: "3M" gives 3145728 and passes, while "4096M" gives 4294967296 and
    // is refused.
    if (v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool read_file(const std::string& path, std::string* contents) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // Cleared only once the open succeeded, so a missing file leaves contents as it was.
    contents->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) contents->append(buf, n);
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::string& contents, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::fchmod(fd, mode);
    // A failed close also fails the write.
    return ::close(fd) == 0 && ok;
}

bool Board::create(const std::string& dir, const std::map<std::string, std::string>& settings, std::string* error) {
    if (!dir_is_empty_or_missing(dir)) {
        *error = dir + ": already exists and is not an empty directory";
        return false;
    }
    if (!make_dir(dir)) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    Board board;
    // root_ is the resolved absolute path, so map and unmap compare against one spelling.
    char* real = ::realpath(dir.c_str(), nullptr);
    board.root_ = real;
    std::free(real);
    for (const PartitionSpec& p : default_partitions()) {
        board.settings_["partition." + p.role + ".size"] = std::to_string(p.size);
        board.settings_["partition." + p.role + ".erase"] = std::to_string(p.erase_size);
    }
    // Given settings override the defaults by key, so "partition.kernel.size" replaces the default
    // kernel size.
    for (const auto& [key, value] : settings) board.settings_[key] = value;
    for (const PartitionSpec& p : board.partitions()) {
        // Only partitions whose size and erase size parse are listed. 65536 with erase size 4096
        // passes as 16 blocks, while 65536 with 10000 is refused.
        if (p.erase_size == 0 || p.size % p.erase_size != 0) {
            *error = "partition " + p.role + ": size " + std::to_string(p.size) +
                     " is not a whole number of erase blocks of " + std::to_string(p.erase_size);
            return false;
        }
    }

    // Array order makes parents before children, as mnt before mnt/usb.
    for (const char* d : kBoardDirs) {
        if (!make_dir(board.root_ + "/" + d)) {
            *error = board.root_ + "/" + d + ": " + std::strerror(errno);
            return false;
        }
    }
    // A partition file holds the bytes written so far; bytes past its end read as erased flash.
    for (const PartitionSpec& p : board.partitions()) {
        if (!write_file(board.root_ + "/dev/mtd-" + p.role, "")) {
            *error = board.root_ + "/dev/mtd-" + p.role + ": " + std::strerror(errno);
            return false;
        }
    }
    // The clock setting starts at the host's current time in milliseconds since the epoch.
    board.settings_["clock"] = std::to_string(static_cast<long long>(std::time(nullptr)) * 1000);
    // Any failure here leaves the directory partly built; board.conf is written before the tools,
    // environment and I2C devices are made.
    if (!board.save(error) || !install_tools(board, error) || !write_default_environment(board, error) ||
        !i2c::create_devices(board, error))
        return false;
    return true;
}

bool Board::open(const std::string& dir, std::string* error) {
    std::string text;
    if (!read_file(dir + "/board.conf", &text)) {
        *error = dir + ": not a board (no board.conf)";
        return false;
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    // When the path cannot be resolved, root_ is dir as given.
    root_ = real ? real : dir;
    std::free(real);
    // Cleared so that reopening with the same Board keeps no keys from an earlier board.
    settings_.clear();
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Counts every line, blank and comment lines too, so an error names the file's own line
        // number.
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = dir + "/board.conf:" + std::to_string(line_no) + ": expected KEY=VALUE";
            return false;
        }
        // Splits at the first '=', so values may hold '='; a key seen twice keeps its last value.
        settings_[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // Every default role must parse with a nonzero erase size; extra keys are allowed.
    for (const PartitionSpec& p : default_partitions()) {
        PartitionSpec spec;
        if (!partition(p.role, &spec) || spec.erase_size == 0) {
            *error = dir + "/board.conf: partition " + p.role + " has no valid size and erase size";
            return false;
        }
    }
    return true;
}

std::string Board::map(const std::string& switch_path) const {
    if (switch_path.empty() || switch_path[0] != '/') return switch_path;
    // A path already under root_ + "/" is returned unchanged. With root /tmp/b, "/dev/mtd-kernel"
    // becomes "/tmp/b/dev/mtd-kernel", and mapping that again leaves it as is.
    if (switch_path.compare(0, root_.size() + 1, root_ + "/") == 0) return switch_path;
    return root_ + switch_path;
}

std::string Board::unmap(const std::string& host_path) const {
    // Keeps the leading '/', so "/tmp/b/dev/mtd-kernel" becomes "/dev/mtd-kernel".
    if (host_path.compare(0, root_.size() + 1, root_ + "/") == 0) return host_path.substr(root_.size());
    return host_path;
}

std::string Board::get(const std::string& key, const std::string& fallback) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? fallback : it->second;
}

void Board::set(const std::string& key, const std::string& value) { settings_[key] = value; }
void Board::erase(const std::string& key) { settings_.erase(key); }

bool Board::save(std::string* error) const {
    std::string text = "# Simulated switch board. Edit with bootmgr-sim commands or by hand.\n";
    // Keys are written in std::map's sorted order after one header line; comments from a
    // hand-edited file are not kept.
    for (const auto& [key, value] : settings_) text += key + "=" + value + "\n";
    if (!write_file(root_ + "/board.conf", text)) {
        *error = root_ + "/board.conf: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Board::partition(const std::string& role, PartitionSpec* spec) const {
    uint32_t size, erase;
    // Zero erase size passes here; open and create refuse it separately.
    if (!parse_size(get("partition." + role + ".size"), &size) ||
        !parse_size(get("partition." + role + ".erase"), &erase))
        return false;
    *spec = {role, size, erase};
    return true;
}

std::vector<PartitionSpec> Board::partitions() const {
    std::vector<PartitionSpec> result;
    // In default order, so a role that appears only in settings is never listed.
    for (const PartitionSpec& p : default_partitions()) {
        PartitionSpec spec;
        if (partition(p.role, &spec)) result.push_back(spec);
    }
    return result;
}

void Board::log(double seconds, const std::string& kind, const std::string& detail) const {
    char head[64];
    // snprintf cuts the head at 63 characters when kind is long.
    std::snprintf(head, sizeof head, "%.3f %s ", seconds, kind.c_str());
    // Control characters (the newline that ends a command line) show as C escapes, one event per line.
    const std::string line = head + printable_name(detail) + "\n";
    // Opened per call with O_APPEND, so each line lands at the end; a failed open or write drops
    // the event silently.
    int fd = ::open((root_ + "/events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

std::vector<std::string> Board::events() const {
    std::string text;
    std::vector<std::string> lines;
    if (!read_file(root_ + "/events.log", &text)) return lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A final newline ends the last line without adding an empty entry; a missing log gives no
        // lines.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace sim
