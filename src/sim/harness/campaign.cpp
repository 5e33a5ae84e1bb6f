#include "sim/harness/campaign.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "image/container.h"
#include "image/crc32.h"
#include "image/record_writer.h"
#include "security/builtin_keys.h"
#include "security/key_store.h"
#include "sim/eeprom.h"
#include "sim/harness/runner.h"
#include "sim/uboot_env.h"
#include "sim/usb.h"
#include "system/paths.h"

namespace sim::campaign {

const char* verdict_words(Verdict verdict) {
    switch (verdict) {
        case Verdict::safe: return "safe";
        case Verdict::boot_loader_recovery: return "boot loader recovery needed";
        case Verdict::unsafe: return "unsafe";
    }
    return "";
}

Counts count(const std::vector<Row>& rows) {
    Counts c;
    for (const Row& r : rows) {
        (r.verdict == Verdict::safe                   ? c.safe
         : r.verdict == Verdict::boot_loader_recovery ? c.boot_loader_recovery
                                                      : c.unsafe) += 1;
    }
    return c;
}

namespace {

constexpr uint32_t kBlock = 4096;       // small erase blocks: many power points, quickly
constexpr unsigned kGuardSeconds = 60;  // a boot still running after this long has hung
constexpr char kTyped[] = "yyyy1\n";   // four "Install image anyway?" keys for the full install, then slot 1

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> record(uint32_t type, uint32_t id, const std::string& payload) {
    return build_record(type, id, 1, {}, reinterpret_cast<const uint8_t*>(payload.data()),
                        static_cast<uint32_t>(payload.size()));
}

std::string pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

// An application archive that prints which version runs, padded with padding bytes of
// incompressible data so that its slot file is written in several pieces.
bool make_application(const std::string& work, const std::string& name, const std::string& version, size_t padding,
                      std::string* archive, std::string* error) {
    const std::string root = work + "/app-" + name;
    if (std::system(("mkdir -p '" + root + "/home/bin'").c_str()) != 0 ||
        !write_file(root + "/home/bin/mp.elf.strip", "#!/bin/sh\necho \"application " + version + " running\"\n",
                    0755) ||
        (padding && !write_file(root + "/home/bin/padding", pattern(padding, version.size()))) ||
        std::system(("tar czf '" + root + ".tar.gz' -C '" + root + "' home").c_str()) != 0 ||
        !read_file(root + ".tar.gz", archive)) {
        *error = "cannot make an application archive in " + work + " (tar)";
        return false;
    }
    return true;
}

// A flash partition that holds the switch's only copy of what it holds.
struct SingleCopy {
    const char* role;
    const char* name;
    bool header;  // holds a record from offset 0 (the boot loader partition holds its payload alone)
};

constexpr SingleCopy kSingleCopies[] = {
    {"uboot", "boot loader", false}, {"kernel", "kernel", true},   {"rfs", "rfs", true},
    {"devicetree", "device tree", true}, {"rescue", "rescue", true},
};

struct Images {
    std::map<std::string, std::string> old_partition, new_partition;  // by role, from offset 0
    std::string old_app, new_app, small_app;                            // application records
    std::string full_stick;  // boot loader, kernel, rfs, device tree, diagnostics and application records
};

// A boot loader payload whose version block at byte 240 repeats its record's len, magic and id.
std::string boot_loader(size_t length, uint32_t id, unsigned seed) {
    std::string payload = pattern(length, seed);
    const uint32_t words[3] = {static_cast<uint32_t>(length), kTypeBootLoader, id};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) payload[244 + 4 * w + b] = static_cast<char>(words[w] >> (24 - 8 * b));
    return payload;
}

// What the campaign cuts: a full install, or an application alone.
bool make_images(const std::string& work, Images* images, std::string* error) {
    std::string old_app, new_app, small_app;
    if (!make_application(work, "old", "1.0", 150 * 1024, &old_app, error) ||
        !make_application(work, "new", "2.0", 150 * 1024, &new_app, error) ||
        !make_application(work, "small", "1.0", 0, &small_app, error))
        return false;
    constexpr uint32_t kOld = 0x01000000, kNew = 0x02000000;
    auto& was = images->old_partition;
    auto& now = images->new_partition;
    was["uboot"] = boot_loader(5000, kOld, 5);
    now["uboot"] = boot_loader(6000, kNew, 6);
    was["kernel"] = as_text(record(kTypeKernel, kOld, pattern(9000, 1)));
    now["kernel"] = as_text(record(kTypeKernel, kNew, pattern(11000, 2)));
    was["rfs"] = as_text(record(kTypeRootFs, kOld, pattern(5000, 3)));
    now["rfs"] = as_text(record(kTypeRootFs, kNew, pattern(6000, 4)));
    was["devicetree"] = as_text(record(kTypeDeviceTree, kOld, pattern(2000, 7)));
    now["devicetree"] = as_text(record(kTypeDeviceTree, kNew, pattern(3000, 8)));
    was["rescue"] = as_text(record(kTypeDiagnostics, kOld, pattern(2500, 9)));
    now["rescue"] = as_text(record(kTypeDiagnostics, kNew, pattern(3500, 10)));
    images->old_app = as_text(record(kTypeApplication, kOld, old_app));
    images->new_app = as_text(record(kTypeApplication, kNew, new_app));
    images->small_app = as_text(record(kTypeApplication, kOld, small_app));
    images->full_stick = as_text(record(kTypeBootLoader, kNew, now["uboot"])) + now["kernel"] + now["rfs"] +
                         now["devicetree"] + now["rescue"] + images->new_app;
    return true;
}

// What the USB stick carries: the full install, an application alone, or no stick.
enum class Stick { full, application, none };
// Room on /user for the install: plenty; for the new record but not for a second copy of a
// slot; not for the new record at all (20 KiB free).
enum class Room { plenty, no_second_copy, not_the_new_record };

// The board the campaign starts from, before the install.
struct StartingBoard {
    const char* name;
    Stick stick = Stick::full;
    bool slot2 = true;          // slot 2 holds the old application as well as slot 1
    bool small_slot1 = false;   // slot 1 holds a small old application
    bool stick_stays = false;   // the stick is left in after the cut, and the person answers again
    Room room = Room::plenty;
    bool leftover = false;      // image2.new of a whole image's size, left by a cut just before its rename
    bool unit_keys = false;     // the key files hold the unit's keys, not those built into the program
    bool glitch = false;        // the EEPROM's serial number cannot be read at the power-on after the cut
    int recovery_slot = 0;      // the diagnostics entry copies the rescue partition's application there
};

constexpr StartingBoard kBoards[] = {
    {.name = "both slots full"},
    {.name = "only slot 1 full", .slot2 = false},
    {.name = "stick left in", .slot2 = false, .stick_stays = true},
    {.name = "/user nearly full", .room = Room::no_second_copy},
    {.name = "/user cannot hold the new record",
     .stick = Stick::application,
     .slot2 = false,
     .small_slot1 = true,
     .room = Room::not_the_new_record},
    {.name = "leftover temporary",
     .stick = Stick::application,
     .slot2 = false,
     .room = Room::no_second_copy,
     .leftover = true},
    {.name = "serial number unreadable after the cut", .stick = Stick::application, .unit_keys = true, .glitch = true},
    {.name = "recovery copy into slot 1", .stick = Stick::none, .slot2 = false, .recovery_slot = 1},
    {.name = "recovery copy into slot 2", .stick = Stick::none, .recovery_slot = 2},
};

// What the person types during the install: "Install image anyway?" for each unsigned image that
// asks, then the slot; for the recovery copy, no to the erase and then the slot.
std::string typed_for(const StartingBoard& start) {
    switch (start.stick) {
        case Stick::full: return kTyped;
        case Stick::application: return "y1\n";
        case Stick::none: break;
    }
    return "n" + std::to_string(start.recovery_slot) + "\n";
}

uint64_t files_bytes = 0;
int add_file(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F) files_bytes += st->st_size;
    return 0;
}

// Bytes of the files under dir.
uint64_t bytes_under(const std::string& dir) {
    files_bytes = 0;
    ::nftw(dir.c_str(), add_file, 16, FTW_PHYS);
    return files_bytes;
}

// The unit's own keys, encrypted under its serial number as the key store keeps them: the
// built-in keys swapped, so that a key file made again from a built-in key shows.
bool write_unit_keys(const Board& board, std::string* error) {
    uint8_t serial[12];
    if (!eeprom::read(board, 0x0D, serial, sizeof serial)) {
        *error = "cannot read the serial number of " + board.root();
        return false;
    }
    const std::pair<const char*, const char*> files[] = {{kProductionKeyPath, kBuiltinDevelopmentKey},
                                                         {kDevelopmentKeyPath, kBuiltinProductionKey}};
    for (const auto& [path, key] : files) {
        int length = 0;
        const std::unique_ptr<unsigned char[]> cipher = imgsign_encrypt(
            serial, sizeof serial, reinterpret_cast<const unsigned char*>(key), kBuiltinKeySize, &length);
        if (!cipher || !write_file(board.map(path), std::string(reinterpret_cast<char*>(cipher.get()), length))) {
            *error = "cannot write the key file " + board.map(path);
            return false;
        }
    }
    return true;
}

// A board whose partitions and slots hold the old images, with the stick its install needs;
// unsigned images are installed after the person's yes in low security mode on a switch
// running developer images (its rfs partition has no version 3 header).
bool make_board(const std::string& dir, const StartingBoard& start, const Images& images, std::string* error) {
    std::map<std::string, std::string> settings;
    const std::pair<const char*, const char*> sizes[] = {
        {"uboot", "16384"}, {"kernel", "65536"}, {"rfs", "65536"}, {"devicetree", "16384"}, {"rescue", "262144"}};
    for (const auto& [role, size] : sizes) {
        settings[std::string("partition.") + role + ".size"] = size;
        settings[std::string("partition.") + role + ".erase"] = std::to_string(kBlock);
    }
    if (!Board::create(dir, settings, error)) return false;
    Board board;
    if (!board.open(dir, error)) return false;
    bool written = ::mkdir((dir + "/user/images").c_str(), 0755) == 0;
    for (const auto& [role, bytes] : images.old_partition) {
        const bool recovery_image = role == "rescue" && start.recovery_slot;
        written = written && write_file(dir + "/dev/mtd-" + role, recovery_image ? images.new_app : bytes);
    }
    written = written && write_file(dir + "/user/images/image1", start.small_slot1 ? images.small_app : images.old_app);
    if (start.slot2) written = written && write_file(dir + "/user/images/image2", images.old_app);
    if (start.leftover) written = written && write_file(dir + "/user/images/image2.new", images.old_app);
    if (!written) {
        *error = "cannot prepare the board in " + dir;
        return false;
    }
    if (start.unit_keys && !write_unit_keys(board, error)) return false;
    if (!eeprom::set(board, "boot-image", "1", error)) return false;
    if (start.stick != Stick::none) {
        const std::string stick = dir + "/stick.img";
        if (!write_file(stick, start.stick == Stick::full ? images.full_stick : images.new_app) ||
            !eeprom::set(board, "usb-enable", "on", error) ||
            !usb::insert(board, {{stick, "TQL5520_Boot.img"}}, error)) {
            if (error->empty()) *error = "cannot put the stick in " + dir;
            return false;
        }
    }
    Environment env;
    bool crc_ok = false;
    if (!read_environment(board, &env, &crc_ok, error)) return false;
    env.emplace_back("lowsec", "authorised");
    if (start.recovery_slot) env.emplace_back("diagnostics", "diags");
    const uint64_t used = bytes_under(dir + "/user");
    if (start.room == Room::no_second_copy) {
        // Room for the key files, the logs and a slot that grows a little, not for a second slot.
        const uint64_t growth =
            images.new_app.size() > images.old_app.size() ? images.new_app.size() - images.old_app.size() : 0;
        board.set("user.quota", std::to_string(used + growth + 4096));
    } else if (start.room == Room::not_the_new_record) {
        board.set("user.quota", std::to_string(used + 20 * 1024));
    }
    return board.save(error) && write_environment(board, env, error);
}

bool copy_board(const std::string& from, const std::string& to, std::string* error) {
    if (std::system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()) != 0) {
        *error = "cannot copy the board " + from;
        return false;
    }
    return true;
}

RunOptions quiet_options(int echo_fd) {
    RunOptions options;
    options.clock = ClockMode::virtual_;
    options.console = ConsoleMode::script;
    options.echo_fd = echo_fd;
    return options;
}

// What the switch did after a power-on: the boot's events and console tell.
struct Boot {
    int status;
    std::string console;
    std::vector<std::string> events;
};

Boot boot(Board& board, const std::string& typed) {
    const size_t before = board.events().size();
    const std::string console_file = board.root() + "/.sim/console";
    const int fd = ::open(console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Boot b;
    b.status = power_on(board, quiet_options(fd), typed, kGuardSeconds);
    ::close(fd);
    read_file(console_file, &b.console);
    const std::vector<std::string> all = board.events();
    for (size_t i = before; i < all.size(); ++i) b.events.push_back(all[i].substr(all[i].find(' ') + 1));
    return b;
}

// The outcome of a boot with nobody at the console, and whether it counts as up.
std::string describe(const Boot& b, bool* up) {
    *up = false;
    if (WIFSIGNALED(b.status)) {
        return WTERMSIG(b.status) == SIGALRM ? "HUNG" : "CRASHED (signal " + std::to_string(WTERMSIG(b.status)) + ")";
    }
    std::string running;
    for (const std::string& e : b.events) {
        if (e.rfind("eeprom 0x013a=", 0) == 0) running = e.substr(14);
    }
    const size_t app = b.console.find("application ");
    if (app != std::string::npos && b.console.find(" running", app) != std::string::npos) {
        *up = true;
        const std::string version = b.console.substr(app + 12, b.console.find(' ', app + 12) - app - 12);
        return "application " + version +
               (running.empty() ? " (running image byte not written)"
                                : " from slot " + std::to_string(std::strtol(running.c_str(), nullptr, 16)));
    }
    if (b.console.find("Entering Rescue Mode.") != std::string::npos) {
        *up = true;
        return "rescue menu";
    }
    return "REBOOTED without an application";
}

void print_table(FILE* out, const std::vector<Row>& rows, const char* first_column) {
    std::fprintf(out, "%-58s %-6s %s\n", first_column, "safe", "outcome");
    for (const Row& r : rows)
        std::fprintf(out, "%-58s %-6s %s\n", r.point.c_str(), r.verdict == Verdict::safe ? "yes" : "NO",
                     r.outcome.c_str());
}

bool make_temp(std::string* dir, std::string* error) {
    char templ[] = "/tmp/bootmgr-campaign-XXXXXX";
    if (!::mkdtemp(templ)) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    *dir = templ;
    return true;
}

// A power point of the install, as the survey run logged it.
struct Point {
    long number;
    size_t bytes;  // of a write; 0 for other points
    std::string what;
};

std::vector<Point> points_of(const std::vector<std::string>& events) {
    std::vector<Point> points;
    const std::string prefix = "power point ";
    for (const std::string& e : events) {
        if (e.rfind(prefix, 0) != 0) continue;
        char* end = nullptr;
        Point p{std::strtol(e.c_str() + prefix.size(), &end, 10), 0, ""};
        if (*end == ' ' && end[1] == '[') p.bytes = std::strtoul(end + 2, nullptr, 10);
        p.what = e.substr(e.find(": ") + 2);
        points.push_back(p);
    }
    return points;
}

// The flash partition that a point rewrites, or null.
const SingleCopy* partition_of(const std::string& what) {
    for (const SingleCopy& s : kSingleCopies)
        for (const char* op : {"erase ", "write "})
            if (what.rfind(std::string(op) + s.role + " ", 0) == 0) return &s;
    return nullptr;
}

// Bytes of a partition from offset 0, as many as length; erased flash past the file's end.
std::string partition_bytes(const Board& board, const std::string& role, size_t length) {
    std::string bytes;
    read_file(board.root() + "/dev/mtd-" + role, &bytes);
    bytes.resize(std::max(bytes.size(), length), '\xff');
    return bytes;
}

// Why a boot loader that checks the record at offset 0 refuses it, or "" when it is whole.
std::string record_fault(const std::string& bytes) {
    RecordHeader h;
    if (bytes.size() < kRecordProbeLength ||
        decode_record_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h) != HeaderCheck::ok ||
        h.total_length > bytes.size())
        return "no valid record header at offset 0";
    if (image_crc32(bytes.data() + 4, h.total_length - 4, kCrcStart) != h.crc)
        return "its record header's CRC does not match";
    return "";
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
    return text;
}

const char* const kKeyFiles[] = {kProductionKeyPath, kDevelopmentKeyPath};

// The key files' bytes; nothing for a missing one.
std::vector<std::optional<std::string>> key_files(const Board& board) {
    std::vector<std::optional<std::string>> keys;
    for (const char* key : kKeyFiles) {
        std::string bytes;
        keys.push_back(read_file(board.map(key), &bytes) ? std::optional<std::string>(bytes) : std::nullopt);
    }
    return keys;
}

// Powers the switch on until it stays up: an install from the stick reboots it once more.
Boot boot_through_installs(Board& board, const std::string& typed) {
    Boot b = boot(board, typed);
    for (int i = 0; i < 2 && rebooted(board) && b.console.find("Updating install log") != std::string::npos; ++i)
        b = boot(board, typed);
    return b;
}

// One starting board: its run without a cut, then a cut at (or inside) each point.
class Cuts {
  public:
    // Makes its boards in dir and dir-pristine.
    Cuts(const std::string& dir, const StartingBoard& start, const Images& images, unsigned every)
        : start_(start),
          images_(images),
          every_(every),
          typed_(typed_for(start)),
          pristine_(dir + "-pristine"),
          dir_(dir) {}

    bool run(std::vector<Row>* rows, std::string* error) {
        if (!make_board(pristine_, start_, images_, error) || !copy_board(pristine_, dir_, error) ||
            !board_.open(dir_, error))
            return false;
        for (const SingleCopy& s : kSingleCopies) original_[s.role] = partition_bytes(board_, s.role, 0);
        for (int slot = 1; slot <= 2; ++slot) {
            std::string bytes;
            if (read_file(board_.map(slot_path(slot)), &bytes)) slots_[slot] = bytes;
        }
        const std::vector<std::optional<std::string>> held = key_files(board_);
        board_.set("power.log", "1");
        if (!board_.save(error)) return false;
        const std::vector<Point> points = points_of(boot(board_, typed_).events);
        if (points.empty()) {
            *error = std::string(start_.name) + ": the install passed no power point";
            return false;
        }
        // The keys the switch held before, or, on its first start, those that start made.
        keys_ = held[0] || held[1] ? held : key_files(board_);
        Row uncut{"no power cut", "", Verdict::unsafe, start_.name, false};
        if (!judge(nullptr, &uncut, error)) return false;
        rows->push_back(uncut);
        // A cut before each point, and one with half of each write of more than a byte landed.
        size_t cut = 0;
        for (const Point& p : points) {
            const size_t halves[] = {0, p.bytes / 2};
            for (size_t c = 0; c < (p.bytes >= 2 ? 2u : 1u); ++c, ++cut) {
                if (cut % every_ != 0) continue;
                Row row;
                if (!cut_at(p, halves[c], &row, error)) return false;
                rows->push_back(row);
            }
        }
        std::system(("rm -rf '" + pristine_ + "' '" + dir_ + "'").c_str());
        return true;
    }

  private:
    bool cut_at(const Point& p, size_t within, Row* row, std::string* error) {
        const std::string n = std::to_string(p.number);
        row->board = start_.name;
        row->point = "#" + n + " " + p.what +
                     (within ? ", " + std::to_string(within) + " of " + std::to_string(p.bytes) + " bytes in" : "");
        row->partition = partition_of(p.what) != nullptr;
        row->verdict = Verdict::unsafe;
        if (!copy_board(pristine_, dir_, error) || !board_.open(dir_, error)) return false;
        board_.set("power.cut-at", n);
        if (within) board_.set("power.cut-within", std::to_string(within));
        if (!board_.save(error)) return false;
        bool cut_there = false;
        for (const std::string& e : boot(board_, typed_).events)
            cut_there |= e.rfind("power cut at point " + n + (within ? " after " : ":"), 0) == 0;
        board_.erase("power.cut-at");
        board_.erase("power.cut-within");
        if (!board_.save(error)) return false;
        if (!cut_there) {
            row->outcome = "the power cut did not happen there";
            return true;
        }
        return judge(&p, row, error);
    }

    // "old", "new" or "half written", and why a boot loader would refuse it.
    std::string partition_state(const SingleCopy& s, std::string* fault) {
        const std::string& was = original_.at(s.role);
        const std::string& now = images_.new_partition.at(s.role);
        const std::string bytes = partition_bytes(board_, s.role, std::max(was.size(), now.size()));
        *fault = s.header ? record_fault(bytes) : "";
        if (fault->empty() && bytes.compare(0, now.size(), now) == 0) return "new";
        if (fault->empty() && bytes.compare(0, was.size(), was) == 0) return "old";
        return "half written";
    }

    // The single-copy partitions that a cut left half written, described.
    std::vector<std::string> half_written() {
        std::vector<std::string> half;
        for (const SingleCopy& s : kSingleCopies) {
            std::string fault;
            if (partition_state(s, &fault) == "half written")
                half.push_back(std::string(s.name) + " partition half written" + (fault.empty() ? "" : " (" + fault + ")"));
        }
        return half;
    }

    // After the boot loader's recovery, an install from the stick: every partition and slot 1
    // hold the new images and the new application runs.
    bool repaired(const Boot& b, std::string* detail) {
        for (const SingleCopy& s : kSingleCopies) {
            std::string fault;
            const std::string state = partition_state(s, &fault);
            if (state != "new") {
                *detail = std::string(s.name) + " partition " + (state == "old" ? "still old" : state);
                return false;
            }
        }
        bool up = false;
        const std::string outcome = describe(b, &up);
        const std::string slot1 = slot_state(1);
        if (outcome.rfind("application 2.0", 0) != 0 || slot1 != "new") {
            *detail = outcome + ", slot 1 " + slot1;
            return false;
        }
        return true;
    }

    // "old", "new", "missing", "EMPTY" or "HALF WRITTEN": what a slot file holds.
    std::string slot_state(int slot) const {
        std::string bytes;
        if (!read_file(board_.map(slot_path(slot)), &bytes)) return "missing";
        const auto was = slots_.find(slot);
        if (was != slots_.end() && bytes == was->second) return "old";
        if (bytes == images_.new_app) return "new";
        return bytes.empty() ? "EMPTY" : "HALF WRITTEN";
    }

    // The next power-on, as the board's person and luck make it: the stick pulled out (unless it
    // stays, or a partition needs the next install), diagnostics left, the serial number unreadable.
    bool power_on_again(bool stick_in, Boot* next, std::string* error) {
        if (!stick_in && !usb::files(board_).empty() && !usb::eject(board_, error)) return false;
        if (start_.recovery_slot) {
            Environment env;
            bool crc_ok = false;
            if (!read_environment(board_, &env, &crc_ok, error)) return false;
            std::erase_if(env, [](const auto& entry) { return entry.first == "diagnostics"; });
            if (!write_environment(board_, env, error)) return false;
        }
        if (start_.glitch) board_.set("fault.i2c-0.0x54.read", "1");
        if (!board_.save(error)) return false;
        *next = stick_in ? boot_through_installs(board_, typed_) : boot(board_, "");
        board_.erase("fault.i2c-0.0x54.read");
        return board_.save(error);
    }

    // A cut (p null: the install without one) and the power-on after it.
    bool judge(const Point* p, Row* row, std::string* error) {
        const std::vector<std::string> half = half_written();
        const SingleCopy* cut = p ? partition_of(p->what) : nullptr;
        std::string fault;
        const std::string cut_state = cut ? partition_state(*cut, &fault) : "";
        Boot next;
        if (!power_on_again(!half.empty() || start_.stick_stays, &next, error)) return false;
        bool whole = true;
        if (half.empty()) {
            bool up = false;
            if (cut)
                row->outcome = std::string(cut->name) + " partition " +
                               (cut_state == "old" ? "still the old image; " : "holds the new image; ");
            row->outcome += describe(next, &up);
            whole = up;
        } else {
            // The simulator loads no kernel: the boot loader's recovery is taken as done, and the
            // boot program's next install from the stick must put every partition right.
            std::string detail;
            const bool fixed = repaired(next, &detail);
            row->outcome = join(half, ", ") + ": boot loader recovery needed; " +
                           (fixed ? "then the next install from the stick repairs it"
                                  : "then the next install from the stick does NOT repair it: " + detail);
            whole = fixed;
        }
        for (int slot = 1; slot <= 2; ++slot) {
            const std::string state = slot_state(slot);
            row->outcome += "; slot " + std::to_string(slot) + " " + state;
            if (state == "old" || state == "new" || !slots_.count(slot)) continue;
            // With no room for a copy beside it, a slot is rewritten in place while the other
            // slot holds a whole image to come up on.
            const std::string other = slot_state(3 - slot);
            if (p && p->what.rfind("write " + slot_path(slot) + " ", 0) == 0 && (other == "old" || other == "new")) {
                row->outcome += " (written in place: no room for a copy)";
                continue;
            }
            whole = false;
        }
        const std::vector<std::optional<std::string>> keys = key_files(board_);
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == keys_[k]) continue;
            row->outcome += std::string("; ") + kKeyFiles[k] +
                            (!keys[k]    ? " MISSING"
                             : !keys_[k] ? " made"
                                         : " REWRITTEN (" + std::to_string(keys[k]->size()) + " bytes)");
            whole = false;
        }
        row->verdict = !whole ? Verdict::unsafe : half.empty() ? Verdict::safe : Verdict::boot_loader_recovery;
        return true;
    }

    const StartingBoard& start_;
    const Images& images_;
    const unsigned every_;
    const std::string typed_, pristine_, dir_;
    Board board_;
    std::map<std::string, std::string> original_;  // partitions at the start, by role
    std::map<int, std::string> slots_;             // slots at the start that held a file
    std::vector<std::optional<std::string>> keys_;
};

void print_cuts(FILE* out, const std::vector<Row>& rows) {
    std::fprintf(out,
                 "verdicts: safe (the switch comes up on a whole application or the rescue menu, every whole image\n"
                 "and key kept); recovery (a single-copy partition is half written: the switch's boot loader must\n"
                 "recover it); UNSAFE (an application image or a key lost, a reboot loop, a hang)\n");
    const char* board = nullptr;
    for (const Row& r : rows) {
        if (!board || r.board != board) {
            board = r.board.c_str();
            std::fprintf(out, "\nstarting board: %s\n%-62s %-9s %-8s %s\n", board, "power cut before", "kind",
                         "verdict", "outcome");
        }
        const char* verdict = r.verdict == Verdict::safe                   ? "safe"
                              : r.verdict == Verdict::boot_loader_recovery ? "recovery"
                                                                           : "UNSAFE";
        std::fprintf(out, "%-62s %-9s %-8s %s\n", r.point.c_str(), r.partition ? "partition" : "slot", verdict,
                     r.outcome.c_str());
    }
    std::fprintf(out, "\n");
    for (const StartingBoard& start : kBoards) {
        std::vector<Row> mine;
        for (const Row& r : rows)
            if (r.board == start.name) mine.push_back(r);
        const Counts c = count(mine);
        std::fprintf(out, "%s: %zu rows: %zu safe, %zu boot loader recovery needed, %zu unsafe\n", start.name,
                     mine.size(), c.safe, c.boot_loader_recovery, c.unsafe);
    }
}

}  // namespace

bool power_cut(FILE* out, unsigned every, std::vector<Row>* rows, std::string* error) {
    std::string work;
    if (!make_temp(&work, error)) return false;
    Images images;
    if (!make_images(work, &images, error)) return false;
    for (const StartingBoard& start : kBoards) {
        Cuts cuts(work + "/board" + std::to_string(&start - kBoards), start, images, every ? every : 1);
        if (!cuts.run(rows, error)) return false;
    }
    print_cuts(out, *rows);
    std::system(("rm -rf '" + work + "'").c_str());
    return count(*rows).unsafe == 0;
}

bool faults(FILE* out, std::vector<Row>* rows, std::string* error) {
    std::string work;
    if (!make_temp(&work, error)) return false;
    const std::string pristine = work + "/pristine";
    Images images;
    if (!make_images(work, &images, error) || !make_board(pristine, kBoards[0], images, error)) return false;

    struct Fault {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        const char* typed;
        std::string message;  // what the boot program must say
    };
    const Fault cases[] = {
        {"i2c-0 missing", {{"fault.i2c-0.missing", "1"}}, "", "ERROR: driver /dev/i2c-0 couldn't be opened\n"},
        {"i2c-1 missing", {{"fault.i2c-1.missing", "1"}}, kTyped, "ERROR: driver /dev/i2c-1 couldn't be opened\n"},
        {"EEPROM absent",
         {{"fault.i2c-0.0x54.absent", "1"}},
         "",
         "I2C error - device 0xa8 writing bus 0 offset 256: 6\n"},
        {"clock absent", {{"fault.i2c-0.0x68.absent", "1"}}, "", "I2C error - device 0xd0 writing bus 0 offset 0: 6\n"},
        {"expander register read", {{"fault.i2c-1.0x20.read", "1"}}, kTyped, "Image1 updated succeeded\n"},
        {"ubootenv does not open", {{"fault.mtd-ubootenv.open", "1"}}, "", "Could not get MTD device info "},
        {"kernel read",
         {{"fault.mtd-kernel.read", "1"}},
         kTyped,
         "Flash Write mtd read failed.\n\nkernel image update failed\n"},
        {"kernel erase",
         {{"fault.mtd-kernel.erase", "1"}},
         kTyped,
         "Flash Write mtd erase failed.\n\nkernel image update failed\n"},
        {"kernel write",
         {{"fault.mtd-kernel.write", "2"}},
         kTyped,
         "Flash Write mtd write failed.\n\nkernel image update failed\n"},
        {"kernel partition does not open",
         {{"fault.mtd-kernel.open", "1"}},
         kTyped,
         "Could not get MTD device info kernel image update failed\n"},
    };
    const std::string board_dir = work + "/board";
    bool all_safe = true;
    for (const Fault& f : cases) {
        Board board;
        if (!copy_board(pristine, board_dir, error) || !board.open(board_dir, error)) return false;
        for (const auto& [key, value] : f.settings) board.set(key, value);
        if (!board.save(error)) return false;
        const Boot b = boot(board, f.typed);
        bool up = false;
        std::string outcome = describe(b, &up);
        const bool said = b.console.find(f.message) != std::string::npos;
        std::string shown = f.message;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        for (size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
        Row row{f.name, (said ? "said \"" : "did NOT say \"") + shown + "\"; " + outcome,
                said && !WIFSIGNALED(b.status) ? Verdict::safe : Verdict::unsafe, "", false};
        all_safe &= row.verdict == Verdict::safe;
        rows->push_back(row);
    }
    // An EEPROM write failing at the 4th timestamp byte: the transfer count that lands there
    // depends on the reads before it, so the campaign finds it, then checks what was said and kept.
    Row stamp{"EEPROM write of the 4th timestamp byte", "the install never reached the timestamp", Verdict::unsafe, "",
              false};
    for (int n = 1; n <= 80 && stamp.verdict != Verdict::safe; ++n) {
        Board board;
        if (!copy_board(pristine, board_dir, error) || !board.open(board_dir, error)) return false;
        board.set("fault.i2c-0.0x54.write", std::to_string(n));
        if (!board.save(error)) return false;
        const Boot b = boot(board, kTyped);
        size_t third = b.events.size();
        for (size_t i = 0; i < b.events.size(); ++i)
            if (b.events[i].rfind("eeprom 0x010a=", 0) == 0) third = i;
        const std::string failed = "i2c i2c-0 0x54 write " + std::to_string(n) + " failed (injected)";
        bool here = false;
        for (size_t i = third; i < b.events.size(); ++i) here |= b.events[i] == failed;
        if (!here) continue;
        bool up = false;
        const bool said = b.console.find("Error setting image timestamp at offset 0x108 byte 3\n") != std::string::npos;
        stamp = {stamp.point,
                 std::string(said ? "said" : "did NOT say") +
                     " \"Error setting image timestamp at offset 0x108 byte 3\", bytes 0 to 2 kept; " +
                     describe(b, &up),
                 said && !WIFSIGNALED(b.status) ? Verdict::safe : Verdict::unsafe, "", false};
    }
    all_safe &= stamp.verdict == Verdict::safe;
    rows->push_back(stamp);
    print_table(out, *rows, "fault");
    std::system(("rm -rf '" + work + "'").c_str());
    return all_safe;
}

}  // namespace sim::campaign
