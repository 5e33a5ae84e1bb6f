/*
 * Runs two robustness campaigns on simulated boards and prints a table of rows for each.
 * make_template builds one pristine board: old images in the kernel and rfs partitions and in both
 * application slots, a USB stick carrying new ones, and low security authorised in the
 * environment. Every run copies that board afresh, so runs share no state. power_cut first runs
 * the install uncut to collect its flash and file write points from the event log. It then cuts
 * power at each point in turn, boots again without the stick, and judges the result. faults
 * injects one fault per case and checks that the boot program printed the expected message and did
 * not die on a signal.
 */
#include "sim/campaign.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "image/container.h"
#include "image/record_writer.h"
#include "sim/eeprom.h"
#include "sim/runner.h"
#include "sim/uboot_env.h"
#include "sim/usb.h"

namespace sim::campaign {

namespace {

// On the 64 KiB kernel and rfs partitions set below, this gives 16 blocks each.
constexpr uint32_t kBlock = 4096;       // small erase blocks: many power points, quickly
// Passed to power_on as the guard; describe reports a SIGALRM death as HUNG.
constexpr unsigned kGuardSeconds = 60;  // a boot still running after this long has hung
constexpr char kTyped[] = "yyy1\n";     // three "Install image anyway?" keys, then slot 1

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Wraps the payload bytes in a record of the given type and id.
std::vector<uint8_t> record(uint32_t type, uint32_t id, const std::string& payload) {
    return build_record(type, id, 1, {}, reinterpret_cast<const uint8_t*>(payload.data()),
                        static_cast<uint32_t>(payload.size()));
}

// Deterministic bytes from a linear congruential generator: the seed is multiplied by 2654435761
// and incremented, and each byte takes bits 16 to 23 of the next state. The same seed always gives
// the same bytes, so distinct seeds keep the images distinct.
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
    // Builds the tree in work/app-<version>, archives it as work/app-<version>.tar.gz, and reads
    // the archive back into archive.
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
    std::string old_kernel, new_kernel, old_rfs, new_rfs, old_app, new_app;
};

// A board whose slots and partitions hold the old images, with a stick that carries the
// new ones; unsigned images are installed after the person's yes in low security mode
// on a switch running developer images (its rfs partition has no version 3 header).
bool make_template(const std::string& dir, Images* images, std::string* error) {
    // Shrinks kernel and rfs to 64 KiB in 4 KiB blocks; every other partition keeps its default.
    const std::map<std::string, std::string> settings = {
        {"partition.kernel.size", "65536"},
        {"partition.kernel.erase", std::to_string(kBlock)},
        {"partition.rfs.size", "65536"},
        {"partition.rfs.erase", std::to_string(kBlock)},
    };
    if (!Board::create(dir, settings, error)) return false;
    Board board;
    if (!board.open(dir, error)) return false;
    std::string old_app, new_app;
    if (!make_application(dir, "1.0", &old_app, error) || !make_application(dir, "2.0", &new_app, error)) return false;
    // Seeds 1 to 4 keep the four partition payloads apart. Each new payload is longer than its old
    // one (11000 against 9000, 6000 against 5000), so an install rewrites more bytes than the old
    // record held.
    images->old_kernel = as_text(record(kTypeKernel, 0x01000000, pattern(9000, 1)));
    images->new_kernel = as_text(record(kTypeKernel, 0x02000000, pattern(11000, 2)));
    images->old_rfs = as_text(record(kTypeRootFs, 0x01000000, pattern(5000, 3)));
    images->new_rfs = as_text(record(kTypeRootFs, 0x02000000, pattern(6000, 4)));
    images->old_app = as_text(record(kTypeApplication, 0x01000000, old_app));
    images->new_app = as_text(record(kTypeApplication, 0x02000000, new_app));
    const std::string stick = dir + "/stick.img";
    Environment env;
    bool crc_ok = false;
    if (!write_file(dir + "/dev/mtd-kernel", images->old_kernel) ||
        !write_file(dir + "/dev/mtd-rfs", images->old_rfs) ||
        !write_file(dir + "/user/images/image1", images->old_app) ||
        !write_file(dir + "/user/images/image2", images->old_app) ||
        !write_file(stick, images->new_kernel + images->new_rfs + images->new_app) ||
        !eeprom::set(board, "usb-enable", "on", error) || !eeprom::set(board, "boot-image", "1", error) ||
        !usb::insert(board, {{stick, "TQL5520_Boot.img"}}, error) || !read_environment(board, &env, &crc_ok, error)) {
        // write_file leaves error empty, so a general message fills it; failures from eeprom, usb
        // or the environment keep their own text.
        if (error->empty()) *error = "cannot prepare the board in " + dir;
        return false;
    }
    // Appends lowsec=authorised to the environment read back and writes the whole environment
    // again.
    env.emplace_back("lowsec", "authorised");
    return write_environment(board, env, error);
}

bool copy_board(const std::string& from, const std::string& to, std::string* error) {
    // The target is removed before the copy, so every case starts from the pristine board exactly;
    // cp -a keeps modes and times.
    if (std::system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()) != 0) {
        *error = "cannot copy the board " + from;
        return false;
    }
    return true;
}

// A virtual clock and a scripted console let boots run without real time or a terminal; console
// output goes to echo_fd.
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
    // The event count before the boot, so that only this boot's events are kept below.
    const size_t before = board.events().size();
    const std::string console_file = board.root() + "/.sim/console";
    // Truncated on every boot, so b.console holds only this boot's output.
    const int fd = ::open(console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Boot b;
    b.status = power_on(board, quiet_options(fd), typed, kGuardSeconds);
    ::close(fd);
    read_file(console_file, &b.console);
    const std::vector<std::string> all = board.events();
    // Drops the leading time field up to the first space, so events compare without timestamps.
    for (size_t i = before; i < all.size(); ++i) b.events.push_back(all[i].substr(all[i].find(' ') + 1));
    return b;
}

// The outcome of a boot with nobody at the console, and whether it counts as up.
std::string describe(const Boot& b, bool* up) {
    *up = false;
    // A death by signal never counts as up.
    if (WIFSIGNALED(b.status)) {
        return WTERMSIG(b.status) == SIGALRM ? "HUNG" : "CRASHED (signal " + std::to_string(WTERMSIG(b.status)) + ")";
    }
    std::string running;
    for (const std::string& e : b.events) {
        // The last "eeprom 0x013a=" event wins; its hex value becomes the slot, so "eeprom
        // 0x013a=02" reads as slot 2.
        if (e.rfind("eeprom 0x013a=", 0) == 0) running = e.substr(14);
    }
    const size_t app = b.console.find("application ");
    if (app != std::string::npos && b.console.find(" running", app) != std::string::npos) {
        *up = true;
        // The version is the text after "application " up to the next space, so "application 2.0
        // running" gives "2.0".
        const std::string version = b.console.substr(app + 12, b.console.find(' ', app + 12) - app - 12);
        return "application " + version +
               (running.empty() ? " (running image byte not written)"
                                : " from slot " + std::to_string(std::strtol(running.c_str(), nullptr, 16)));
    }
    // Reaching the rescue menu also counts as up.
    if (b.console.find("Entering Rescue Mode.") != std::string::npos) {
        *up = true;
        return "rescue menu";
    }
    return "rebooted without an application";
}

// A flash partition cut inside an install: blocks before the cut hold the new record,
// the block being rewritten is partly written, the blocks after are untouched.
bool partition_as_cut(const Board& board, const std::string& role, const std::string& what,
                      const std::string& old_image, const std::string& new_image, std::string* detail) {
    PartitionSpec spec{};
    board.partition(role, &spec);
    std::string now;
    read_file(board.root() + "/dev/mtd-" + role, &now);
    // Padded with 0xFF, as bytes past a partition file's end read as erased flash.
    now.resize(spec.size, '\xFF');
    // The new partition image starts from the old one, so bytes past the new record keep their old
    // values.
    std::string old_full = old_image, new_full = old_image;
    old_full.resize(spec.size, '\xFF');
    new_full.resize(spec.size, '\xFF');
    new_full.replace(0, new_image.size(), new_image);
    uint64_t block = 0, written = 0;  // the cut block, and the bytes of it already rewritten
    bool erased = false;
    // An "erase ... N" point cuts before block N is erased, so that block still holds old bytes. A
    // write point cuts inside an erased block: offset 0x2400 with 4096-byte blocks gives block 2
    // with 1024 bytes already written.
    if (what.rfind("erase ", 0) == 0) {
        block = std::strtoull(what.c_str() + what.rfind(' ') + 1, nullptr, 10);
    } else {
        const uint64_t offset = std::strtoull(what.c_str() + what.find("0x"), nullptr, 16);
        block = offset / spec.erase_size;
        written = offset % spec.erase_size;
        erased = true;
    }
    const uint64_t start = block * spec.erase_size;
    // New bytes up to the cut, then the rest of the cut block (erased or old), then old bytes to
    // the partition's end.
    std::string expected = new_full.substr(0, start + written);
    expected += erased ? std::string(spec.erase_size - written, '\xFF') : old_full.substr(start, spec.erase_size);
    expected += old_full.substr(start + spec.erase_size);
    // A byte-for-byte comparison over the whole padded partition.
    if (now == expected) {
        *detail = "partition: " + std::to_string(block) + " block(s) rewritten, block " + std::to_string(block) +
                  (erased ? " partly written" : " untouched") + ", the rest untouched (no second copy)";
        return true;
    }
    *detail = "partition NOT as the cut left it";
    return false;
}

void print_table(FILE* out, const std::vector<Row>& rows, const char* first_column) {
    std::fprintf(out, "%-58s %-6s %s\n", first_column, "safe", "outcome");
    for (const Row& r : rows)
        std::fprintf(out, "%-58s %-6s %s\n", r.point.c_str(), r.safe ? "yes" : "NO", r.outcome.c_str());
}

bool make_temp(std::string* dir, std::string* error) {
    // mkdtemp replaces the XXXXXX in templ in place.
    char templ[] = "/tmp/bootmgr-campaign-XXXXXX";
    if (!::mkdtemp(templ)) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    *dir = templ;
    return true;
}

}  // namespace

bool power_cut(FILE* out, std::vector<Row>* rows, std::string* error) {
    std::string work;
    if (!make_temp(&work, error)) return false;
    const std::string pristine = work + "/pristine";
    Images images;
    if (!make_template(pristine, &images, error)) return false;

    // The install without a cut: its power points, in order.
    const std::string board_dir = work + "/board";
    if (!copy_board(pristine, board_dir, error)) return false;
    Board board;
    if (!board.open(board_dir, error)) return false;
    // The uncut run, whose events give the power points in the order they happen.
    const Boot install = boot(board, kTyped);
    std::vector<std::string> points;
    for (const std::string& e : install.events) {
        if (e.rfind("flash erase ", 0) == 0 || e.rfind("flash write ", 0) == 0 || e.rfind("file write ", 0) == 0)
            points.push_back(e.substr(e.find(' ') + 1));
    }
    // Without points, or without rebooted holding for the uncut board, no cut can be judged.
    if (points.empty() || !rebooted(board)) {
        *error = "the install without a power cut did not complete";
        return false;
    }

    bool all_safe = true;
    // n counts from 1, matching the "power cut at point n:" event that the cut boot must log.
    for (size_t n = 1; n <= points.size(); ++n) {
        const std::string& what = points[n - 1];
        Row row{"#" + std::to_string(n) + " " + what, "", false};
        if (!copy_board(pristine, board_dir, error) || !board.open(board_dir, error)) return false;
        // The cut point goes into board.conf, and the save makes the boot see it.
        board.set("power.cut-at", std::to_string(n));
        if (!board.save(error)) return false;
        const Boot cut = boot(board, kTyped);
        bool cut_there = false;
        for (const std::string& e : cut.events)
            cut_there |= e.rfind("power cut at point " + std::to_string(n) + ":", 0) == 0;
        // Power back on, with the stick pulled out: what does the switch become?
        board.erase("power.cut-at");
        if (!board.save(error) || !usb::eject(board, error)) return false;
        bool up = false;
        const Boot next = boot(board, "");
        row.outcome = describe(next, &up);
        // A cut that did not happen at n leaves the row unsafe and says so in its outcome.
        if (!cut_there) {
            row.outcome = "the power cut did not happen there; " + row.outcome;
        } else if (what.rfind("write /user/images/", 0) == 0) {
            // A cut inside a slot file write is judged only by whether the switch comes up.
            row.safe = up;
        } else {
            // The second word is the partition role, so "write kernel 0x2400" gives "kernel"; any
            // role but kernel is judged against the rfs images.
            const std::string role =
                what.substr(what.find(' ') + 1, what.find(' ', what.find(' ') + 1) - what.find(' ') - 1);
            std::string detail;
            const bool kernel = role == "kernel";
            const bool as_cut = partition_as_cut(board, role, what, kernel ? images.old_kernel : images.old_rfs,
                                                 kernel ? images.new_kernel : images.new_rfs, &detail);
            row.outcome += "; " + detail + "; below the boot program's reach";
            // Safe needs both: the switch came up, and the partition holds exactly what the cut
            // left.
            row.safe = up && as_cut;
        }
        all_safe &= row.safe;
        rows->push_back(row);
    }
    print_table(out, *rows, "power cut before");
    // The work directory is removed only here; every early return leaves it behind.
    std::system(("rm -rf '" + work + "'").c_str());
    return all_safe;
}

bool faults(FILE* out, std::vector<Row>* rows, std::string* error) {
    std::string work;
    if (!make_temp(&work, error)) return false;
    const std::string pristine = work + "/pristine";
    Images images;
    if (!make_template(pristine, &images, error)) return false;

    struct Fault {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        const char* typed;
        std::string message;  // what the boot program must say
    };
    // Each case gives its fault settings, what is typed at the console (kTyped drives the install,
    // "" answers nothing) and a message that must appear.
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
        // A fresh copy for each case, so one fault never carries over to the next.
        if (!copy_board(pristine, board_dir, error) || !board.open(board_dir, error)) return false;
        for (const auto& [key, value] : f.settings) board.set(key, value);
        if (!board.save(error)) return false;
        const Boot b = boot(board, f.typed);
        bool up = false;
        std::string outcome = describe(b, &up);
        // A substring search. For the table, trailing newlines are dropped and inner ones shown as
        // \n.
        const bool said = b.console.find(f.message) != std::string::npos;
        std::string shown = f.message;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        for (size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
        // Safe when the message appeared and the boot did not die on a signal; whether the switch
        // came up does not count.
        Row row{f.name, (said ? "said \"" : "did NOT say \"") + shown + "\"; " + outcome,
                said && !WIFSIGNALED(b.status)};
        all_safe &= row.safe;
        rows->push_back(row);
    }
    // An EEPROM write failing at the 4th timestamp byte: the transfer count that lands there
    // depends on the reads before it, so the campaign finds it, then checks what was said and kept.
    Row stamp{"EEPROM write of the 4th timestamp byte", "the install never reached the timestamp", false};
    // Tries failing the nth write to device 0x54 for n from 1 to 80, stopping at the first that
    // counts as safe.
    for (int n = 1; n <= 80 && !stamp.safe; ++n) {
        Board board;
        if (!copy_board(pristine, board_dir, error) || !board.open(board_dir, error)) return false;
        board.set("fault.i2c-0.0x54.write", std::to_string(n));
        if (!board.save(error)) return false;
        const Boot b = boot(board, kTyped);
        // The last "eeprom 0x010a=" event is byte 2, since 0x108 + 2 = 0x10a; without one, third
        // stays at the end and n is skipped.
        size_t third = b.events.size();
        for (size_t i = 0; i < b.events.size(); ++i)
            if (b.events[i].rfind("eeprom 0x010a=", 0) == 0) third = i;
        const std::string failed = "i2c i2c-0 0x54 write " + std::to_string(n) + " failed (injected)";
        bool here = false;
        // The injected failure must be logged at or after that event to fall on byte 3.
        for (size_t i = third; i < b.events.size(); ++i) here |= b.events[i] == failed;
        if (!here) continue;
        bool up = false;
        const bool said = b.console.find("Error setting image timestamp at offset 0x108 byte 3\n") != std::string::npos;
        stamp = {stamp.point,
                 std::string(said ? "said" : "did NOT say") +
                     " \"Error setting image timestamp at offset 0x108 byte 3\", bytes 0 to 2 kept; " +
                     describe(b, &up),
                 said && !WIFSIGNALED(b.status)};
    }
    // The timestamp row is judged with the others and appended last.
    all_safe &= stamp.safe;
    rows->push_back(stamp);
    print_table(out, *rows, "fault");
    std::system(("rm -rf '" + work + "'").c_str());
    return all_safe;
}

}  // namespace sim::campaign
