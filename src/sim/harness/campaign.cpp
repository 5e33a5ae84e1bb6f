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

#include "image/container.h"
#include "image/record_writer.h"
#include "sim/eeprom.h"
#include "sim/harness/runner.h"
#include "sim/uboot_env.h"
#include "sim/usb.h"

namespace sim::campaign {

namespace {

constexpr uint32_t kBlock = 4096;       // small erase blocks: many power points, quickly
constexpr unsigned kGuardSeconds = 60;  // a boot still running after this long has hung
constexpr char kTyped[] = "yyy1\n";     // three "Install image anyway?" keys, then slot 1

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

// An application archive that prints which version runs, padded with incompressible
// data so that its slot file is written in several pieces.
bool make_application(const std::string& work, const std::string& version, std::string* archive, std::string* error) {
    const std::string root = work + "/app-" + version;
    if (std::system(("mkdir -p '" + root + "/home/bin'").c_str()) != 0 ||
        !write_file(root + "/home/bin/mp.elf.strip", "#!/bin/sh\necho \"application " + version + " running\"\n",
                    0755) ||
        !write_file(root + "/home/bin/padding", pattern(150 * 1024, version.size())) ||
        std::system(("tar czf '" + root + ".tar.gz' -C '" + root + "' home").c_str()) != 0 ||
        !read_file(root + ".tar.gz", archive)) {
        *error = "cannot make an application archive in " + work + " (tar)";
        return false;
    }
    return true;
}

struct Images {
    std::string old_boot_loader, new_boot_loader;  // payloads: the uboot partition holds no header
    std::string old_kernel, new_kernel, old_rfs, new_rfs, old_app, new_app;
    std::string boot_loader_record;  // the new boot loader's record, for the stick
};

// A boot loader payload whose version block at byte 240 repeats its record's len, magic and id.
std::string boot_loader(size_t length, uint32_t id, unsigned seed) {
    std::string payload = pattern(length, seed);
    const uint32_t words[3] = {static_cast<uint32_t>(length), kTypeBootLoader, id};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) payload[244 + 4 * w + b] = static_cast<char>(words[w] >> (24 - 8 * b));
    return payload;
}

// What the campaign cuts: a boot loader, kernel, rfs and application install.
bool make_images(const std::string& work, Images* images, std::string* error) {
    std::string old_app, new_app;
    if (!make_application(work, "1.0", &old_app, error) || !make_application(work, "2.0", &new_app, error))
        return false;
    images->old_boot_loader = boot_loader(5000, 0x01000000, 5);
    images->new_boot_loader = boot_loader(6000, 0x02000000, 6);
    images->boot_loader_record = as_text(record(kTypeBootLoader, 0x02000000, images->new_boot_loader));
    images->old_kernel = as_text(record(kTypeKernel, 0x01000000, pattern(9000, 1)));
    images->new_kernel = as_text(record(kTypeKernel, 0x02000000, pattern(11000, 2)));
    images->old_rfs = as_text(record(kTypeRootFs, 0x01000000, pattern(5000, 3)));
    images->new_rfs = as_text(record(kTypeRootFs, 0x02000000, pattern(6000, 4)));
    images->old_app = as_text(record(kTypeApplication, 0x01000000, old_app));
    images->new_app = as_text(record(kTypeApplication, 0x02000000, new_app));
    return true;
}

// The board the campaign starts from, before the install.
struct StartingBoard {
    const char* name;
    bool slot2;        // slot 2 holds the old application as well as slot 1
    bool stick_stays;  // the stick is left in after the cut, and the person answers again
    bool nearly_full;  // /user has room for the install but not for a second copy of a slot
};

constexpr StartingBoard kBoards[] = {
    {"both slots full", true, false, false},
    {"only slot 1 full", false, false, false},
    {"stick left in", false, true, false},
    {"/user nearly full", true, false, true},
};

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

// A board whose partitions and slots hold the old images, with a stick that carries the
// new ones; unsigned images are installed after the person's yes in low security mode
// on a switch running developer images (its rfs partition has no version 3 header).
bool make_board(const std::string& dir, const StartingBoard& start, const Images& images, std::string* error) {
    const std::map<std::string, std::string> settings = {
        {"partition.uboot.size", "16384"},  {"partition.uboot.erase", std::to_string(kBlock)},
        {"partition.kernel.size", "65536"}, {"partition.kernel.erase", std::to_string(kBlock)},
        {"partition.rfs.size", "65536"},    {"partition.rfs.erase", std::to_string(kBlock)},
    };
    if (!Board::create(dir, settings, error)) return false;
    Board board;
    if (!board.open(dir, error)) return false;
    const std::string stick = dir + "/stick.img";
    Environment env;
    bool crc_ok = false;
    if (::mkdir((dir + "/user/images").c_str(), 0755) != 0 || !write_file(dir + "/dev/mtd-uboot", images.old_boot_loader) ||
        !write_file(dir + "/dev/mtd-kernel", images.old_kernel) || !write_file(dir + "/dev/mtd-rfs", images.old_rfs) ||
        !write_file(dir + "/user/images/image1", images.old_app) ||
        (start.slot2 && !write_file(dir + "/user/images/image2", images.old_app)) ||
        !write_file(stick, images.boot_loader_record + images.new_kernel + images.new_rfs + images.new_app) ||
        !eeprom::set(board, "usb-enable", "on", error) || !eeprom::set(board, "boot-image", "1", error) ||
        !usb::insert(board, {{stick, "TQL5520_Boot.img"}}, error) || !read_environment(board, &env, &crc_ok, error)) {
        if (error->empty()) *error = "cannot prepare the board in " + dir;
        return false;
    }
    env.emplace_back("lowsec", "authorised");
    if (start.nearly_full) {
        // Room for the key files, the logs and a slot that grows a little, not for a second slot.
        const uint64_t growth =
            images.new_app.size() > images.old_app.size() ? images.new_app.size() - images.old_app.size() : 0;
        board.set("user.quota", std::to_string(bytes_under(dir + "/user") + growth + 4096));
        if (!board.save(error)) return false;
    }
    return write_environment(board, env, error);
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
    return "rebooted without an application";
}

void print_table(FILE* out, const std::vector<Row>& rows, const char* first_column) {
    std::fprintf(out, "%-58s %-6s %s\n", first_column, "safe", "outcome");
    for (const Row& r : rows)
        std::fprintf(out, "%-58s %-6s %s\n", r.point.c_str(), r.safe ? "yes" : "NO", r.outcome.c_str());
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

// The flash partition that a point rewrites, or "".
std::string partition_of(const std::string& what) {
    for (const char* role : {"uboot", "kernel", "rfs"})
        for (const char* op : {"erase ", "write "})
            if (what.rfind(std::string(op) + role + " ", 0) == 0) return role;
    return "";
}

// "old", "new" or "half written": what a partition holds of the install.
std::string partition_state(const Board& board, const std::string& role, const Images& images) {
    const bool uboot = role == "uboot";
    const std::string& old_image = uboot              ? images.old_boot_loader
                                   : role == "kernel" ? images.old_kernel
                                                      : images.old_rfs;
    const std::string& new_image = uboot              ? images.new_boot_loader
                                   : role == "kernel" ? images.new_kernel
                                                      : images.new_rfs;
    std::string bytes;
    read_file(board.root() + "/dev/mtd-" + role, &bytes);
    if (bytes.compare(0, new_image.size(), new_image) == 0) return "new";
    if (bytes.compare(0, old_image.size(), old_image) == 0) return "old";
    return "half written";
}

std::string partition_name(const std::string& role) { return role == "uboot" ? "boot loader" : role; }

// "old", "new", "missing", "EMPTY" or "HALF WRITTEN": what a slot file holds.
std::string slot_state(const Board& board, int slot, const Images& images) {
    std::string bytes;
    if (!read_file(board.root() + "/user/images/image" + std::to_string(slot), &bytes)) return "missing";
    if (bytes == images.old_app) return "old";
    if (bytes == images.new_app) return "new";
    return bytes.empty() ? "EMPTY" : "HALF WRITTEN";
}

const char* const kKeyFiles[] = {"/user/production_key.pub.pem", "/user/development_key.pub.pem"};

// Sizes of the key files, as a complete first start leaves them.
std::vector<size_t> key_sizes(const Board& board) {
    std::vector<size_t> sizes;
    for (const char* key : kKeyFiles) {
        std::string bytes;
        read_file(board.map(key), &bytes);
        sizes.push_back(bytes.size());
    }
    return sizes;
}

// Powers the switch on until it stays up: an install from the stick reboots it once more.
Boot boot_through_installs(Board& board, const std::string& typed) {
    Boot b = boot(board, typed);
    for (int i = 0; i < 2 && rebooted(board) && b.console.find("Updating install log") != std::string::npos; ++i)
        b = boot(board, typed);
    return b;
}

// After an install from the stick: every partition and slot 1 hold the new images and
// the new application runs.
bool repaired(const Board& board, const Boot& b, const Images& images, std::string* detail) {
    for (const char* role : {"uboot", "kernel", "rfs"}) {
        const std::string state = partition_state(board, role, images);
        if (state != "new") {
            *detail = partition_name(role) + " partition " + (state == "old" ? "still old" : state);
            return false;
        }
    }
    bool up = false;
    const std::string outcome = describe(b, &up);
    if (outcome.rfind("application 2.0", 0) != 0 || slot_state(board, 1, images) != "new") {
        *detail = outcome + ", slot 1 " + slot_state(board, 1, images);
        return false;
    }
    return true;
}

// One starting board: its survey run, then a cut at (or inside) each point.
class Cuts {
  public:
    // Makes its boards in dir and dir-pristine.
    Cuts(const std::string& dir, const StartingBoard& start, const Images& images, unsigned every)
        : start_(start), images_(images), every_(every), pristine_(dir + "-pristine"), dir_(dir) {}

    bool run(std::vector<Row>* rows, std::string* error) {
        if (!make_board(pristine_, start_, images_, error) || !copy_board(pristine_, dir_, error) ||
            !board_.open(dir_, error))
            return false;
        board_.set("power.log", "1");
        if (!board_.save(error)) return false;
        const Boot survey = boot(board_, kTyped);
        const std::vector<Point> points = points_of(survey.events);
        if (points.empty() || !rebooted(board_)) {
            *error = std::string(start_.name) + ": the install without a power cut did not complete";
            return false;
        }
        keys_ = key_sizes(board_);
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
        const std::string role = partition_of(p.what);
        row->partition = !role.empty();
        row->safe = false;
        if (!copy_board(pristine_, dir_, error) || !board_.open(dir_, error)) return false;
        board_.set("power.cut-at", n);
        if (within) board_.set("power.cut-within", std::to_string(within));
        if (!board_.save(error)) return false;
        bool cut_there = false;
        for (const std::string& e : boot(board_, kTyped).events)
            cut_there |= e.rfind("power cut at point " + n + (within ? " after " : ":"), 0) == 0;
        board_.erase("power.cut-at");
        board_.erase("power.cut-within");
        if (!board_.save(error)) return false;
        if (!cut_there) {
            row->outcome = "the power cut did not happen there";
            return true;
        }
        if (row->partition) {
            judge_partition(role, row);
        } else {
            if (!start_.stick_stays && !usb::eject(board_, error)) return false;
            judge_slots(p, row);
        }
        return true;
    }

    // A cut in a flash partition: the simulator loads no kernel, so what counts is whether
    // the next install from the stick puts every partition right.
    void judge_partition(const std::string& role, Row* row) {
        const std::string state = partition_state(board_, role, images_);
        row->outcome = partition_name(role) + " partition " +
                       (state == "half written" ? "half written: the switch cannot boot it"
                        : state == "old"        ? "still the old image"
                                                : "holds the new image");
        const Boot next = boot_through_installs(board_, kTyped);
        std::string detail;
        row->safe = repaired(board_, next, images_, &detail);
        row->outcome += row->safe ? "; a new install from the stick repairs it"
                                  : "; the next install from the stick does NOT repair it: " + detail;
    }

    // A cut anywhere else: the switch must come up with every image it had still whole.
    void judge_slots(const Point& p, Row* row) {
        const Boot next = start_.stick_stays ? boot_through_installs(board_, kTyped) : boot(board_, "");
        bool up = false;
        row->outcome = describe(next, &up);
        bool whole = true;
        for (int slot = 1; slot <= 2; ++slot) {
            const std::string state = slot_state(board_, slot, images_);
            row->outcome += "; slot " + std::to_string(slot) + " " + state;
            if (state == "old" || state == "new" || (slot == 2 && !start_.slot2)) continue;
            // With no room for a copy beside it, a slot can only be rewritten in place.
            const bool in_place = p.what.rfind("write /user/images/image" + std::to_string(slot) + " ", 0) == 0;
            if (start_.nearly_full && in_place) {
                row->outcome += " (written in place: no room for a copy)";
                continue;
            }
            whole = false;
        }
        const std::vector<size_t> keys = key_sizes(board_);
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == keys_[k]) continue;
            row->outcome += std::string("; ") + kKeyFiles[k] + " holds " + std::to_string(keys[k]) + " of " +
                            std::to_string(keys_[k]) + " bytes";
            whole = false;
        }
        row->safe = up && whole;
    }

    const StartingBoard& start_;
    const Images& images_;
    const unsigned every_;
    const std::string pristine_, dir_;
    Board board_;
    std::vector<size_t> keys_;
};

void print_cuts(FILE* out, const std::vector<Row>& rows) {
    const char* board = nullptr;
    for (const Row& r : rows) {
        if (!board || r.board != board) {
            board = r.board.c_str();
            std::fprintf(out, "\nstarting board: %s\n%-62s %-9s %-5s %s\n", board, "power cut before", "kind", "safe",
                         "outcome");
        }
        std::fprintf(out, "%-62s %-9s %-5s %s\n", r.point.c_str(), r.partition ? "partition" : "slot",
                     r.safe ? "yes" : "NO", r.outcome.c_str());
    }
    std::fprintf(out, "\n");
    for (const StartingBoard& start : kBoards) {
        size_t slot = 0, slot_safe = 0, partition = 0, partition_safe = 0;
        for (const Row& r : rows) {
            if (r.board != start.name) continue;
            (r.partition ? partition : slot) += 1;
            (r.partition ? partition_safe : slot_safe) += r.safe;
        }
        std::fprintf(out, "%s: %zu slot rows, %zu safe; %zu partition rows, %zu repaired by the next install\n",
                     start.name, slot, slot_safe, partition, partition_safe);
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
    bool all_safe = true;
    for (const Row& r : *rows) all_safe &= r.safe;
    return all_safe;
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
                said && !WIFSIGNALED(b.status), "", false};
        all_safe &= row.safe;
        rows->push_back(row);
    }
    // An EEPROM write failing at the 4th timestamp byte: the transfer count that lands there
    // depends on the reads before it, so the campaign finds it, then checks what was said and kept.
    Row stamp{"EEPROM write of the 4th timestamp byte", "the install never reached the timestamp", false, "", false};
    for (int n = 1; n <= 80 && !stamp.safe; ++n) {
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
                 said && !WIFSIGNALED(b.status), "", false};
    }
    all_safe &= stamp.safe;
    rows->push_back(stamp);
    print_table(out, *rows, "fault");
    std::system(("rm -rf '" + work + "'").c_str());
    return all_safe;
}

}  // namespace sim::campaign
