// bootmgr-sim: the boot program on a simulated board, and the commands that
// make and inspect boards.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_settings.h"
#include "hw/flash.h"
#include "sim/board.h"
#include "sim/campaign.h"
#include "sim/eeprom.h"
#include "sim/i2c_model.h"
#include "sim/runner.h"
#include "sim/runtime.h"
#include "sim/uboot_env.h"
#include "sim/usb.h"

namespace {

// Printed by help and after every usage error.
const char* const kUsage =
    "usage: bootmgr-sim COMMAND ...\n"
    "  init BOARD [--size ROLE=BYTES] [--erase-size ROLE=BYTES]\n"
    "       [--serial TEXT | --no-serial | --eeprom-unreadable] [--boot-image N]\n"
    "       [--usb-enable on|off|N] [--rfs FILE]  make a new board\n"
    "  run BOARD [--fast] [--boots N]        power the switch on (N boots, default 1)\n"
    "  env BOARD [NAME=VALUE | -NAME ...]    print or edit the boot loader environment\n"
    "  settings BOARD                        the boot settings the boot program reads\n"
    "  eeprom BOARD [FIELD[=VALUE] ...]      show or set unit EEPROM fields\n"
    "  fault BOARD [SPEC ... | clear]        list, set or clear injected faults\n"
    "  usb BOARD [insert FILE [AS-NAME] ... | eject | mount-after SECONDS]   the USB stick\n"
    "  campaign power-cut [--every N]|faults cut the power at every point of an install (every N-th\n"
    "                                        cut only), or inject each device fault, on temporary\n"
    "                                        boards; a table\n"
    "  log BOARD                             print the event log\n"
    "  demo [CONTAINER]                      boot a fresh board in a temporary directory; with a\n"
    "                                        container, install it from a USB stick and boot it\n";

// Runtime failures exit with status 1; usage errors below exit with 2 and also print the usage
// text.
int fail(const std::string& message) {
    std::fprintf(stderr, "bootmgr-sim: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "bootmgr-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool open_board(const std::string& dir, sim::Board* board, std::string* error) { return board->open(dir, error); }

// Roles are those of the default partition table, whatever the board itself holds.
bool is_role(const std::string& role) {
    for (const sim::PartitionSpec& p : sim::default_partitions())
        if (p.role == role) return true;
    return false;
}

// init's EEPROM options and the fields they set.
const std::map<std::string, std::string> kEepromOptions = {
    {"--serial", "serial"}, {"--boot-image", "boot-image"}, {"--usb-enable", "usb-enable"}};

// All options are parsed and EEPROM values checked before the board is created, so a usage error
// creates nothing. Partition sizes and the unreadable-EEPROM fault go into the settings given at
// creation. EEPROM fields and the rfs file need an opened board, so they are applied afterwards,
// and a failure there returns 1 with the board already made.
int cmd_init(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("init: missing BOARD");
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> eeprom_fields;
    std::string rfs_file;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--no-serial") {  // twelve zero bytes: the key store then uses the built-in keys
            // An empty serial value, added without going through eeprom::check as the other EEPROM
            // options do.
            eeprom_fields.emplace_back("serial", "");
            continue;
        }
        if (opt == "--eeprom-unreadable") {
            // Stored as the same setting the fault command manages, so fault BOARD clear removes
            // it again.
            settings["fault.i2c-0.0x54.absent"] = "1";
            continue;
        }
        // Without a following argument, --rfs falls through to the unknown-option error.
        if (opt == "--rfs" && i + 1 < args.size()) {  // a root file system record: signed or not, by whom
            rfs_file = args[++i];
            continue;
        }
        auto eeprom_option = kEepromOptions.find(opt);
        if (eeprom_option != kEepromOptions.end() && i + 1 < args.size()) {
            std::string error;
            if (!sim::eeprom::check(eeprom_option->second, args[i + 1], &error)) return usage_error("init: " + error);
            eeprom_fields.emplace_back(eeprom_option->second, args[++i]);
            continue;
        }
        // Anything left that is not --size or --erase-size with a value is an unknown option.
        if ((opt != "--size" && opt != "--erase-size") || i + 1 >= args.size())
            return usage_error("init: unknown option '" + opt + "'");
        const std::string& spec = args[++i];
        size_t eq = spec.find('=');
        uint32_t bytes;
        // The part before '=' must be a default role and the rest must parse as a size; e.g.
        // --erase-size rfs=X stores partition.rfs.erase as the decimal byte count parse_size
        // returns.
        if (eq == std::string::npos || !is_role(spec.substr(0, eq)) || !sim::parse_size(spec.substr(eq + 1), &bytes))
            return usage_error("init: bad value '" + spec + "' for " + opt +
                               " (expected ROLE=BYTES with ROLE one of "
                               "uboot, ubootenv, devicetree, kernel, rfs, rescue)");
        settings["partition." + spec.substr(0, eq) + (opt == "--size" ? ".size" : ".erase")] = std::to_string(bytes);
    }
    std::string error;
    if (!sim::Board::create(args[0], settings, &error)) return fail("init: " + error);
    sim::Board board;
    if (!open_board(args[0], &board, &error)) return fail("init: " + error);
    for (const auto& [field, value] : eeprom_fields)
        if (!sim::eeprom::set(board, field, value, &error)) return fail("init: " + error);
    if (!rfs_file.empty()) {
        std::string bytes;
        sim::PartitionSpec rfs;
        // The size checked against is the rfs partition as created, including any --size rfs given
        // on the same command line.
        board.partition("rfs", &rfs);
        if (!sim::read_file(rfs_file, &bytes)) return fail("init: " + rfs_file + ": " + std::strerror(errno));
        if (bytes.size() > rfs.size)
            return fail("init: " + rfs_file + " does not fit the rfs partition of " + std::to_string(rfs.size) +
                        " bytes");
        if (!sim::write_file(board.root() + "/dev/mtd-rfs", bytes))
            return fail(std::string("init: ") + std::strerror(errno));
    }
    return 0;
}

// Each power-on that leaves the reboot marker goes on to the next, up to boots. Any other end
// stops the loop: a death by signal returns 1, a normal end returns the boot program's own exit
// status, and 0 means every requested boot rebooted.
int run_board(const std::string& dir, const sim::RunOptions& options, int boots, const std::string& typed = "") {
    sim::Board board;
    std::string error;
    if (!open_board(dir, &board, &error)) return fail(error);
    for (int boot = 1; boot <= boots; ++boot) {
        int status = sim::power_on(board, options, typed);
        if (!sim::rebooted(board)) {
            if (WIFSIGNALED(status)) return fail("the boot program died of signal " + std::to_string(WTERMSIG(status)));
            std::fprintf(stderr, "[bootmgr-sim: the boot program ended with status %d]\n", WEXITSTATUS(status));
            return WEXITSTATUS(status);
        }
        std::fprintf(stderr, "[bootmgr-sim: the switch rebooted (boot %d of %d)]\n", boot, boots);
    }
    return 0;
}

// --boots takes 1 to 1000 with no trailing characters. --fast selects the virtual clock, otherwise
// real time is used, and the console is always the terminal.
int cmd_run(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("run: missing BOARD");
    bool fast = false;
    int boots = 1;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--fast") {
            fast = true;
        } else if (args[i] == "--boots" && i + 1 < args.size()) {
            char* end = nullptr;
            long n = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || n < 1 || n > 1000) return usage_error("run: bad value '" + args[i] + "' for --boots");
            boots = static_cast<int>(n);
        } else {
            return usage_error("run: unknown option '" + args[i] + "'");
        }
    }
    sim::RunOptions options;
    options.clock = fast ? sim::ClockMode::virtual_ : sim::ClockMode::real;
    options.console = sim::ConsoleMode::terminal;
    return run_board(args[0], options, boots);
}

// With no edits, prints the variables in their stored order and warns on a CRC mismatch. Edits
// apply to the read copy in argument order and are written once at the end, so a bad edit writes
// nothing. Later edits see earlier ones, e.g. "a=1 -a" leaves no a.
int cmd_env(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("env: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    sim::Environment env;
    bool crc_ok = false;
    if (!sim::read_environment(board, &env, &crc_ok, &error)) return fail("env: " + error);
    if (args.size() == 1) {
        if (!crc_ok) std::fprintf(stderr, "bootmgr-sim: warning: environment CRC mismatch\n");
        for (const auto& [name, value] : env) std::printf("%s=%s\n", name.c_str(), value.c_str());
        return 0;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& edit = args[i];
        // A lone "-" is not a removal; it reaches the NAME=VALUE check below and is rejected.
        if (edit.size() > 1 && edit[0] == '-') {
            std::string name = edit.substr(1);
            auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
            if (it == env.end()) return fail("env: no variable '" + name + "'");
            env.erase(it);
            continue;
        }
        size_t eq = edit.find('=');
        // An empty name or a missing '=' is rejected, while an empty value such as "a=" is
        // allowed.
        if (eq == 0 || eq == std::string::npos)
            return usage_error("env: expected NAME=VALUE or -NAME, got '" + edit + "'");
        std::string name = edit.substr(0, eq);
        auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
        // An existing name keeps its position; a new name is appended at the end.
        if (it != env.end())
            it->second = edit.substr(eq + 1);
        else
            env.emplace_back(name, edit.substr(eq + 1));
    }
    if (!sim::write_environment(board, env, &error)) return fail("env: " + error);
    return 0;
}

// Attaches this process itself to the board, without forking, and runs the boot program's own
// partition opening and settings reader, then prints the fields they filled.
int cmd_settings(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("settings: expected BOARD");
    std::string error;
    sim::RunOptions options;
    options.console = sim::ConsoleMode::terminal;
    if (!sim::attach(args[0], options, &error)) return fail(error);
    flash_open_partitions();
    read_boot_settings();
    const BootSettings& s = boot_settings;
    std::printf("gdb %d\ngdbserver %d\ngdb_port %d\nshell %d\nmemchk %d\nrescue %d\ndiags %d\nlowsec %d\n", s.gdb,
                s.gdbserver, s.gdb_port, s.shell, s.memchk, s.rescue, s.diags, s.lowsec);
    return 0;
}

int cmd_eeprom(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("eeprom: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    std::vector<std::string> shown(args.begin() + 1, args.end());
    // With no fields given, every field name is shown.
    if (shown.empty()) shown = sim::eeprom::field_names();
    // Every argument is checked before any edit is made.
    std::string value;
    for (const std::string& arg : shown) {
        size_t eq = arg.find('=');
        // A bare name is validated by showing it; NAME=VALUE goes through eeprom::check, which
        // changes nothing.
        bool ok = eq == std::string::npos ? sim::eeprom::show(board, arg, &value, &error)
                                          : sim::eeprom::check(arg.substr(0, eq), arg.substr(eq + 1), &error);
        if (!ok) return usage_error("eeprom: " + error);
    }
    // Second pass: shows and sets in argument order, now that every argument has passed the check.
    for (const std::string& arg : shown) {
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            sim::eeprom::show(board, arg, &value, &error);
            std::printf("%s=%s\n", arg.c_str(), value.c_str());
        } else if (!sim::eeprom::set(board, arg.substr(0, eq), arg.substr(eq + 1), &error)) {
            return usage_error("eeprom: " + error);
        }
    }
    return 0;
}

// With no specs, lists every fault setting without its "fault." prefix. Specs apply in order to
// the settings in memory, and save runs once after all are accepted, so a bad spec saves none of
// them. "clear" also drops faults set by earlier specs of the same command.
int cmd_fault(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("fault: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    if (args.size() == 1) {
        for (const auto& [key, value] : board.settings())
            if (key.rfind("fault.", 0) == 0) std::printf("%s=%s\n", key.substr(6).c_str(), value.c_str());
        return 0;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        std::string spec = args[i];
        if (spec == "clear") {
            std::vector<std::string> keys;
            // Keys are collected first so that erasing does not happen while iterating over the
            // settings.
            for (const auto& [key, value] : board.settings())
                if (key.rfind("fault.", 0) == 0) keys.push_back(key);
            for (const std::string& key : keys) board.erase(key);
            continue;
        }
        bool remove = spec[0] == '-';
        if (remove) spec = spec.substr(1);
        size_t eq = spec.find('=');
        std::string name = spec.substr(0, eq);
        // A spec without '=' gets the value 1, as for i2c-0.0x54.absent.
        std::string value = eq == std::string::npos ? "1" : spec.substr(eq + 1);
        size_t dot = name.rfind('.');
        std::string device = name.substr(0, dot == std::string::npos ? 0 : dot);
        std::string op = dot == std::string::npos ? "" : name.substr(dot + 1);
        uint32_t block;
        // An mtd fault needs a default role and the op open, or read, erase or write with an
        // explicit =BLOCK that parse_size accepts (no value when removing). Everything else goes
        // to fault_name, which may rewrite name into its normal address form before the key is
        // stored or erased.
        bool known = (device.rfind("mtd-", 0) == 0 && is_role(device.substr(4)) &&
                      (op == "open" || ((op == "read" || op == "erase" || op == "write") &&
                                        (remove || (eq != std::string::npos && sim::parse_size(value, &block)))))) ||
                     sim::i2c::fault_name(&name, value, remove);
        if (!known)
            return usage_error("fault: bad fault '" + args[i] +
                               "' (expected mtd-ROLE.open, mtd-ROLE.read=BLOCK, mtd-ROLE.erase=BLOCK, "
                               "mtd-ROLE.write=BLOCK, i2c-BUS.missing, i2c-BUS.ADDR.absent, i2c-BUS.ADDR.read=N, "
                               "i2c-BUS.ADDR.write=N, -NAME or clear)");
        if (remove)
            board.erase("fault." + name);
        else
            board.set("fault." + name, value);
    }
    if (!board.save(&error)) return fail(error);
    return 0;
}

int cmd_usb(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("usb: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    // Without an action, prints whether the stick is in, the mount delay (2 when unset) and the
    // stick's files.
    if (args.size() == 1) {
        std::printf("stick %s, mounted %s s after power-on\n", board.get("usb.inserted") == "1" ? "inserted" : "out",
                    board.get("usb.mount-after", "2").c_str());
        for (const std::string& name : sim::usb::files(board)) std::printf("  %s\n", name.c_str());
        return 0;
    }
    const std::string& action = args[1];
    if (action == "insert") {
        // FILE [AS-NAME] ...: a word that names no existing file is the stick name of the file before it.
        std::vector<std::pair<std::string, std::string>> files;
        for (size_t i = 2; i < args.size(); ++i) {
            struct stat st;
            // The first word always starts a file, and a later word naming no host file renames
            // the one before it; e.g. "insert a.img b.img" with no b.img on the host puts a.img on
            // the stick as b.img.
            if (::stat(args[i].c_str(), &st) == 0 || files.empty()) {
                // rfind returns npos when there is no '/', and npos + 1 wraps to 0, giving the
                // whole word.
                files.emplace_back(args[i], args[i].substr(args[i].rfind('/') + 1));
            } else {
                files.back().second = args[i];
            }
        }
        if (!sim::usb::insert(board, files, &error)) return fail("usb: " + error);
        return 0;
    }
    if (action == "eject" && args.size() == 2) {
        if (!sim::usb::eject(board, &error)) return fail("usb: " + error);
        return 0;
    }
    if (action == "mount-after" && args.size() == 3) {
        char* end = nullptr;
        const double seconds = std::strtod(args[2].c_str(), &end);
        // Rejects empty text, trailing characters and values outside 0 to 3600; the argument text
        // itself is stored, not the parsed number.
        if (*end || end == args[2].c_str() || seconds < 0 || seconds > 3600)
            return usage_error("usb: bad value '" + args[2] + "' for mount-after (seconds, 0 to 3600)");
        board.set("usb.mount-after", args[2]);
        if (!board.save(&error)) return fail(error);
        return 0;
    }
    return usage_error("usb: expected insert FILE [AS-NAME] ..., eject or mount-after SECONDS");
}

// Accepts only power-cut, power-cut --every N with N from 1 to 1000, or faults. The campaign
// writes its table to stdout and fills rows. A non-empty error ends with status 1; otherwise the
// summary counts the rows not marked safe, and the exit status follows the campaign's own verdict.
int cmd_campaign(const std::vector<std::string>& args) {
    unsigned every = 1;
    if (args.size() == 3 && args[0] == "power-cut" && args[1] == "--every") {
        char* end = nullptr;
        const unsigned long n = std::strtoul(args[2].c_str(), &end, 10);
        if (*end || end == args[2].c_str() || n < 1 || n > 1000)
            return usage_error("campaign: bad value '" + args[2] + "' for --every (1 to 1000)");
        every = static_cast<unsigned>(n);
    } else if (args.size() != 1 || (args[0] != "power-cut" && args[0] != "faults")) {
        return usage_error("campaign: expected power-cut [--every N] or faults");
    }
    std::vector<sim::campaign::Row> rows;
    std::string error;
    const bool safe = args[0] == "power-cut" ? sim::campaign::power_cut(stdout, every, &rows, &error)
                                             : sim::campaign::faults(stdout, &rows, &error);
    if (!error.empty()) return fail("campaign: " + error);
    size_t unsafe = 0;
    for (const auto& r : rows) unsafe += !r.safe;
    std::printf("%zu points, %zu unsafe\n", rows.size(), unsafe);
    return safe ? 0 : 1;
}

int cmd_log(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("log: expected BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    // The board's event log, one line per event.
    for (const std::string& line : board.events()) std::printf("%s\n", line.c_str());
    return 0;
}

// A fresh board boots once; with a container, the whole road: the container on a USB stick
// as the boot image, its install with the operator answering 1 at the slot question, the
// reboot, and the boot of the new slot.
int cmd_demo(const std::vector<std::string>& args) {
    if (args.size() > 1) return usage_error("demo: expected at most a CONTAINER");
    // mkdtemp replaces the X characters in place, so dir then names the new directory, which stays
    // after the demo.
    char dir[] = "/tmp/bootmgr-demo-XXXXXX";
    if (!::mkdtemp(dir)) return fail(std::string("demo: ") + std::strerror(errno));
    std::string error;
    std::map<std::string, std::string> settings;
    if (!sim::Board::create(dir, settings, &error)) return fail("demo: " + error);
    sim::RunOptions options;
    options.clock = sim::ClockMode::virtual_;
    options.console = sim::ConsoleMode::terminal;
    int boots = 1;
    std::string typed;
    if (!args.empty()) {
        sim::Board board;
        // This opened board is used only for setup; run_board opens the directory again for the
        // boots.
        if (!board.open(dir, &error) || !sim::eeprom::set(board, "usb-enable", "on", &error) ||
            !sim::usb::insert(board, {{args[0], "TQL5520_Boot.img"}}, &error))
            return fail("demo: " + error);
        options.console = sim::ConsoleMode::script;
        // Descriptor 1 is standard output, so the scripted keys appear among the console output.
        options.echo_fd = 1;
        options.echo_input = true;
        boots = 2;
        typed = "1\n";
        std::fprintf(stderr,
                     "[bootmgr-sim: %s is on the USB stick as TQL5520_Boot.img; the operator answers 1 when asked]\n",
                     args[0].c_str());
    }
    std::fprintf(stderr, "[bootmgr-sim: a new switch on board %s, powering on]\n", dir);
    // The event log is printed whatever status the boots end with, after stderr is flushed so the
    // heading comes first.
    int status = run_board(dir, options, boots, typed);
    std::fprintf(stderr, "[bootmgr-sim: event log of %s]\n", dir);
    std::fflush(stderr);
    cmd_log({dir});
    return status;
}

}  // namespace

// Dispatches on the first word and hands the remaining arguments to that command. No command is a
// usage error with status 2; help or --help prints the usage to stdout with status 0.
int main(int argc, char** argv) {
    if (argc < 2) return usage_error("missing COMMAND");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "init") return cmd_init(args);
    if (command == "run") return cmd_run(args);
    if (command == "env") return cmd_env(args);
    if (command == "settings") return cmd_settings(args);
    if (command == "eeprom") return cmd_eeprom(args);
    if (command == "fault") return cmd_fault(args);
    if (command == "usb") return cmd_usb(args);
    if (command == "campaign") return cmd_campaign(args);
    if (command == "log") return cmd_log(args);
    if (command == "demo") return cmd_demo(args);
    if (command == "--help" || command == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    return usage_error("unknown command '" + command + "'");
}
