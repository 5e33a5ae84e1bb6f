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

#include "boot/build_version.h"
#include "hw/flash.h"
#include "sim/board.h"
#include "sim/eeprom.h"
#include "sim/harness/campaign.h"
#include "sim/harness/env_check.h"
#include "sim/harness/event_log.h"
#include "sim/harness/json.h"
#include "sim/harness/runner.h"
#include "sim/harness/status.h"
#include "sim/i2c_model.h"
#include "sim/runtime.h"
#include "sim/uboot_env.h"
#include "sim/usb.h"
#include "system/boot_settings.h"

namespace {

// The top-level help page that main prints for --help, -h or help. Its exit statuses 1 and 2 are
// the ones fail and usage_error return, and run_board's constants supply the rest.
const char* const kUsage =
    "usage: bootmgr-sim COMMAND ...\n"
    "The switch's boot program on a simulated board, and the commands that make and inspect boards.\n"
    "\n"
    "commands:\n"
    "  init      make a new board\n"
    "  run       power the switch on\n"
    "  status    the slots, installed versions, EEPROM fields, key files and install log at a glance\n"
    "  env       print or edit the boot loader environment\n"
    "  settings  the boot settings the boot program reads\n"
    "  eeprom    show or set unit EEPROM fields\n"
    "  fault     list, set or clear injected faults\n"
    "  usb       the USB stick\n"
    "  campaign  power cuts at every point of an install on nine boards, or every device fault\n"
    "  log       print the event log\n"
    "  demo      boot a fresh board in a temporary directory\n"
    "\n"
    "  bootmgr-sim COMMAND --help   a command's own page\n"
    "  bootmgr-sim --version        the version and the git description of the build\n"
    "\n"
    "exit status: 0 done, 1 a missing or broken board or a failure (env NAME: a variable not set),\n"
    "2 a bad option or value;\n"
    "run and demo: see 'bootmgr-sim run --help'.\n";

// The command being run, for the hint to its page.
std::string current_command;
// A --json command says what went wrong in JSON on standard output too, for the script reading it.
bool json_errors = false;

// Every error message goes through here. With json_errors set, it prints one JSON object on
// standard output and drops the hint, so a script reading the output gets the error in the same
// stream. Otherwise it writes the message and hint to standard error. Either way the caller's
// status is passed back, so call sites can write "return fail(...)".
int report_error(const std::string& message, int status, const std::string& hint) {
    if (json_errors) {
        std::printf("{\"schema\": %d, \"error\": %s, \"exit_status\": %d}\n", sim::json::kSchema,
                    sim::json::text(message).c_str(), status);
        return status;
    }
    // Without this flush, buffered standard output could appear after the error message when both
    // streams go to the same terminal or file.
    std::fflush(stdout);  // what was printed before it comes first
    std::fprintf(stderr, "bootmgr-sim: %s\n%s", message.c_str(), hint.c_str());
    return status;
}

// Status 1 covers a missing or broken board or any failure after the arguments were accepted. It
// gives no hint, because the command line itself was fine.
int fail(const std::string& message) { return report_error(message, 1, ""); }

// Status 2 is for a bad option or value. Before main picks a command, current_command is empty and
// the hint reads "Try 'bootmgr-sim --help'". After that it points to the command's own page, for
// example "Try 'bootmgr-sim env --help'".
int usage_error(const std::string& message) {
    const std::string hint = current_command.empty() ? "--help" : current_command + " --help";
    return report_error(message, 2, "Try 'bootmgr-sim " + hint + "'.\n");
}

// A thin wrapper so that every command opens a board the same way and reports the error text that
// Board::open fills in.
bool open_board(const std::string& dir, sim::Board* board, std::string* error) { return board->open(dir, error); }

// A role is valid only if it names one of the default partitions. Both init's --size/--erase-size
// and fault's mtd-ROLE names are checked against this list.
bool is_role(const std::string& role) {
    for (const sim::PartitionSpec& p : sim::default_partitions())
        if (p.role == role) return true;
    return false;
}

// init's EEPROM options and the fields they set.
const std::map<std::string, std::string> kEepromOptions = {
    {"--serial", "serial"}, {"--boot-image", "boot-image"}, {"--usb-enable", "usb-enable"}};

// Validation happens in two passes before anything is made on disk. The first collects the options
// into board settings and EEPROM fields. The second checks every partition's size against its
// erase block. Only then are the board created and opened, the EEPROM fields written and the
// optional rfs image copied in. A usage error therefore never leaves a half-made board behind.
int cmd_init(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("init: missing BOARD");
    // A lone "-" is one character long and passes as a BOARD name. Anything longer that starts
    // with "-" is taken as a misplaced option.
    if (args[0].size() > 1 && args[0][0] == '-')
        return usage_error("init: '" + args[0] + "' looks like an option, not a BOARD (the BOARD comes first)");
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> eeprom_fields;
    std::string rfs_file;
    // Options that take a value only match when a value follows. A trailing "--rfs" or "--serial"
    // falls through to the unknown-option error at the end of the loop.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--no-serial") {  // twelve zero bytes: the key store then uses the built-in keys
            eeprom_fields.emplace_back("serial", "");
            continue;
        }
        // This stores the bus 0, address 0x54 "absent" fault in the settings that Board::create
        // receives, the same key form that the fault command writes with the "fault." prefix.
        if (opt == "--eeprom-unreadable") {
            settings["fault.i2c-0.0x54.absent"] = "1";
            continue;
        }
        if (opt == "--rfs" && i + 1 < args.size()) {  // a root file system record: signed or not, by whom
            rfs_file = args[++i];
            continue;
        }
        // An EEPROM value is checked here, while parsing, so a bad value is a usage error (status
        // 2). It is only written after the board exists. Given twice, a field is set twice, in
        // command-line order.
        auto eeprom_option = kEepromOptions.find(opt);
        if (eeprom_option != kEepromOptions.end() && i + 1 < args.size()) {
            std::string error;
            if (!sim::eeprom::check(eeprom_option->second, args[i + 1], &error)) return usage_error("init: " + error);
            eeprom_fields.emplace_back(eeprom_option->second, args[++i]);
            continue;
        }
        // Only --size and --erase-size remain at this point. Either of them without a following
        // value is reported as an unknown option.
        if ((opt != "--size" && opt != "--erase-size") || i + 1 >= args.size())
            return usage_error("init: unknown option '" + opt + "'");
        const std::string& spec = args[++i];
        size_t eq = spec.find('=');
        uint32_t bytes;
        // The spec must be ROLE=BYTES with a known role and a size that parse_size accepts. For
        // example, "kernel=64K" passes, while "kernel" (no '=') or "boot=64K" (unknown role) is
        // rejected.
        if (eq == std::string::npos || !is_role(spec.substr(0, eq)) || !sim::parse_size(spec.substr(eq + 1), &bytes))
            return usage_error("init: bad value '" + spec + "' for " + opt +
                               " (expected ROLE=BYTES with ROLE one of "
                               "uboot, ubootenv, devicetree, kernel, rfs, rescue)");
        // The size is stored as plain decimal bytes, for example "partition.kernel.size" = "65536"
        // for 64K. The check below reads it back with stoul, and Board::create receives the same
        // map.
        settings["partition." + spec.substr(0, eq) + (opt == "--size" ? ".size" : ".erase")] = std::to_string(bytes);
    }
    // The flash writes whole erase blocks in 1 KiB pieces: a block is a power of two from 1 KiB.
    for (const sim::PartitionSpec& p : sim::default_partitions()) {
        // Every default partition is checked, not only those named on the command line. An
        // --erase-size override alone is still tested against the default size of that partition.
        const auto size = settings.find("partition." + p.role + ".size");
        const auto erase = settings.find("partition." + p.role + ".erase");
        const uint32_t bytes = size == settings.end() ? p.size : static_cast<uint32_t>(std::stoul(size->second));
        const uint32_t block = erase == settings.end() ? p.erase_size : static_cast<uint32_t>(std::stoul(erase->second));
        // A power of two has a single bit set, so block & (block - 1) is zero. For example, 4096 &
        // 4095 = 0 passes, while 3072 & 3071 = 2048 is rejected.
        if (block < 1024 || (block & (block - 1)) != 0)
            return usage_error("init: bad value '" + p.role + "=" + std::to_string(block) +
                               "' for --erase-size (a power of two from 1K)");
        // For example, an rfs size of 98304 (0x18000) with a 65536-byte erase block leaves 32768
        // over and is refused. A zero size is refused as well.
        if (bytes == 0 || bytes % block != 0)
            return usage_error("init: bad value '" + p.role + "=" + std::to_string(bytes) + "' for --size (" +
                               p.role + " must be a whole number of its " + std::to_string(block) +
                               "-byte erase blocks)");
    }
    std::string error;
    // The board is created with the partition and fault settings first. It is then opened, because
    // the EEPROM edits and the rfs copy work on an open Board.
    if (!sim::Board::create(args[0], settings, &error)) return fail("init: " + error);
    sim::Board board;
    if (!open_board(args[0], &board, &error)) return fail("init: " + error);
    for (const auto& [field, value] : eeprom_fields)
        if (!sim::eeprom::set(board, field, value, &error)) return fail("init: " + error);
    // The rfs file is read whole and must not exceed the partition size from the opened board. It
    // is then written as the board's mtd-rfs device file under board.root().
    if (!rfs_file.empty()) {
        std::string bytes;
        sim::PartitionSpec rfs;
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

// How a run ended, as its exit status says.
constexpr int kRunLaunched = 0;  // an application (or the diagnostics image) was launched
// Statuses start at 3 because fail and usage_error already use 1 and 2. Scripts can then tell a
// run's outcome from a command-line or board error.
constexpr int kRunRebooted = 3;  // the switch rebooted with nothing booted and no boots remain
constexpr int kRunPowerCut = 4;  // the power was cut (power.cut-at)
constexpr int kRunEnded = 5;     // the boot program ended without a launch or a reboot
constexpr int kRunDied = 6;      // the boot program died of a signal
constexpr int kRunRescueLeft = 7;  // the rescue menu was left by Exit or Reboot, then a reboot with nothing booted

// The last boot's events after its power-on.
bool last_boot_has(const sim::Board& board, const std::string& kind_and_detail) {
    // This uses no kind filter, the last power-on (the same -1 that "log --boot last" sets) and
    // unfolded flash lines. The leading space in the search keeps a match at the start of the kind
    // field rather than inside another word.
    const std::vector<std::string> lines = sim::filter_events(board.events(), {{}, -1, false});
    for (const std::string& line : lines)
        if (line.find(" " + kind_and_detail) != std::string::npos) return true;
    return false;
}

// The board is powered on up to boots times. After each boot, the last boot's event log decides
// the outcome, in this order: a power cut, then a launch, then whether the switch rebooted at all.
// Only a reboot goes on to the next boot. typed is passed to every boot, so input meant for the
// first boot is offered again after a reboot.
int run_board(const std::string& dir, const sim::RunOptions& options, int boots, const std::string& typed = "") {
    sim::Board board;
    std::string error;
    if (!open_board(dir, &board, &error)) return fail(error);
    for (int boot = 1; boot <= boots; ++boot) {
        // The returned status is examined with the wait macros (WIFSIGNALED, WEXITSTATUS) below,
        // so it is a process wait status.
        int status = sim::power_on(board, options, typed);
        // A cut is checked first so that it wins over any launch or reboot events logged in the
        // same boot.
        if (last_boot_has(board, "power cut at point")) {
            std::fprintf(stderr, "[bootmgr-sim: the power was cut (boot %d)]\n", boot);
            return kRunPowerCut;
        }
        if (last_boot_has(board, "exec ")) {
            std::fprintf(stderr, "[bootmgr-sim: an application was launched (boot %d)]\n", boot);
            return kRunLaunched;
        }
        // With no reboot, the boot program either died of a signal or exited. The exit status is
        // only reported for information, and the run ends here.
        if (!sim::rebooted(board)) {
            if (WIFSIGNALED(status)) {
                fail("the boot program died of signal " + std::to_string(WTERMSIG(status)));
                return kRunDied;
            }
            std::fprintf(stderr, "[bootmgr-sim: the boot program ended with status %d]\n", WEXITSTATUS(status));
            return kRunEnded;
        }
        std::fprintf(stderr, "[bootmgr-sim: the switch rebooted (boot %d of %d)]\n", boot, boots);
        // Only the final allowed boot picks between 7 and 3. An earlier reboot just starts the
        // next boot, even after the rescue menu.
        if (boot == boots) return last_boot_has(board, "console rescue menu") ? kRunRescueLeft : kRunRebooted;
    }
    // Reached only when boots is below 1, since every pass where boot equals boots returns above.
    return kRunRebooted;
}

// BOARD must come first. The remaining arguments may appear in any order, and a repeated --boots
// takes its last value.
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
            // strtol with a check on *end rejects trailing text such as "3x". An empty value gives
            // 0 and fails the lower bound.
            if (*end || n < 1 || n > 1000) return usage_error("run: bad value '" + args[i] + "' for --boots");
            boots = static_cast<int>(n);
        } else {
            return usage_error("run: unknown option '" + args[i] + "'");
        }
    }
    sim::RunOptions options;
    // The virtual clock lets sleeps and time-outs pass at once. The real clock makes the boot
    // program wait as it would on the switch.
    options.clock = fast ? sim::ClockMode::virtual_ : sim::ClockMode::real;
    options.console = sim::ConsoleMode::terminal;
    return run_board(args[0], options, boots);
}

// Standard output is flushed first so the warnings follow the printed variables when both streams
// share a terminal.
void print_environment_warnings(const sim::Environment& env) {
    std::fflush(stdout);
    for (const std::string& warning : sim::environment_warnings(env))
        std::fprintf(stderr, "bootmgr-sim: warning: %s\n", warning.c_str());
}

// env BOARD prints every variable, env BOARD NAME... those named (as fw_printenv does), and
// NAME=VALUE and -NAME edit.
int cmd_env(const std::vector<std::string>& args) {
    // Each argument after BOARD is sorted by shape. A leading '-' or any '=' makes it an edit, and
    // anything else is a name to print. "-" alone and "=VALUE" are rejected.
    if (args.empty()) return usage_error("env: missing BOARD");
    std::vector<std::string> names, edits;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const size_t eq = a.find('=');
        if (a.empty() || a == "-" || eq == 0)
            return usage_error("env: expected NAME, NAME=VALUE or -NAME, got '" + a + "'");
        (a[0] == '-' || eq != std::string::npos ? edits : names).push_back(a);
    }
    // Printing and editing cannot be mixed in one call, so a script never gets partial output from
    // a command that also writes.
    if (!names.empty() && !edits.empty())
        return usage_error("env: either NAME... to print variables or NAME=VALUE and -NAME to edit them");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    sim::Environment env;
    bool crc_ok = false;
    // A CRC mismatch does not stop the read: printing only warns about it. Editing writes the
    // environment back through write_environment.
    if (!sim::read_environment(board, &env, &crc_ok, &error)) return fail("env: " + error);
    if (edits.empty()) {
        if (!crc_ok) std::fprintf(stderr, "bootmgr-sim: warning: environment CRC mismatch\n");
        int status = 0;
        // Variables are printed in the environment's own order, not the order of the arguments. A
        // name given twice is printed once.
        for (const auto& [name, value] : env)
            if (names.empty() || std::find(names.begin(), names.end(), name) != names.end())
                std::printf("%s=%s\n", name.c_str(), value.c_str());
        // Every missing name gets its own error message after the found ones are printed. The
        // status becomes 1 if any name was missing.
        for (const std::string& name : names)
            if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }))
                status = fail("env: no variable '" + name + "'");
        // The warnings about boot variables come only with the full listing, not when specific
        // names were asked for.
        if (names.empty()) print_environment_warnings(env);
        return status;
    }
    // Edits are applied in argument order, so "a=1 -a" sets a and then removes it. A removal of a
    // missing variable fails before anything is written, leaving the stored environment as it was.
    for (const std::string& edit : edits) {
        if (edit[0] == '-') {
            const std::string name = edit.substr(1);
            auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
            if (it == env.end()) return fail("env: no variable '" + name + "'");
            env.erase(it);
            continue;
        }
        const size_t eq = edit.find('=');
        const std::string name = edit.substr(0, eq);
        // An existing variable keeps its place and takes the new value. A new variable is appended
        // at the end. The value is everything after the first '=', so "a=b=c" sets a to "b=c".
        auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
        if (it != env.end())
            it->second = edit.substr(eq + 1);
        else
            env.emplace_back(name, edit.substr(eq + 1));
    }
    if (!sim::write_environment(board, env, &error)) return fail("env: " + error);
    print_environment_warnings(env);
    return 0;
}

// The settings are read by the boot program's own code rather than by reimplementing its rules.
// attach binds the runtime to the board, the flash partitions are opened, and read_boot_settings
// fills the global boot_settings, in that order.
int cmd_settings(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("settings: expected BOARD");
    std::string error;
    sim::RunOptions options;
    options.console = sim::ConsoleMode::terminal;
    if (!sim::attach(args[0], options, &error)) return fail(error);
    flash_open_partitions();
    read_boot_settings();
    const BootSettings& s = boot_settings;
    std::printf("gdb %d\ngdbserver %d\ngdbport %d\nshell %d\nmemchk %d\nrescue %d\ndiags %d\nlowsec %d\n", s.gdb,
                s.gdbserver, s.gdb_port, s.shell, s.memchk, s.rescue, s.diags, s.lowsec);
    return 0;
}

// Without fields, every EEPROM field is shown. Otherwise FIELD shows a field and FIELD=VALUE sets
// one, and the two may be mixed in one call.
int cmd_eeprom(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("eeprom: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    std::vector<std::string> shown(args.begin() + 1, args.end());
    if (shown.empty()) shown = sim::eeprom::field_names();
    // Every argument is checked before any edit is made.
    std::string value;
    // In the first pass, every name to show must be readable and every assignment must pass check.
    // Any failure is a usage error returned before the second pass writes anything.
    for (const std::string& arg : shown) {
        size_t eq = arg.find('=');
        bool ok = eq == std::string::npos ? sim::eeprom::show(board, arg, &value, &error)
                                          : sim::eeprom::check(arg.substr(0, eq), arg.substr(eq + 1), &error);
        if (!ok) return usage_error("eeprom: " + error);
    }
    // The second pass shows and sets in argument order, so "serial=X serial" prints the new value.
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

// Faults live in the board's settings under the "fault." prefix. Without SPECs the command lists
// them with the prefix stripped. With SPECs, each one is validated and applied in order, and the
// board is saved once at the end.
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
        // clear drops every fault that exists at this point. Later SPECs in the same call still
        // apply, so "clear mtd-rfs.read=2" leaves just that one fault.
        if (spec == "clear") {
            std::vector<std::string> keys;
            for (const auto& [key, value] : board.settings())
                if (key.rfind("fault.", 0) == 0) keys.push_back(key);
            for (const std::string& key : keys) board.erase(key);
            continue;
        }
        // A leading '-' turns the SPEC into a removal of that fault name. Any "=VALUE" is then not
        // needed.
        bool remove = spec[0] == '-';
        if (remove) spec = spec.substr(1);
        size_t eq = spec.find('=');
        std::string name = spec.substr(0, eq);
        // A SPEC without '=' is stored with the value "1", as in i2c-0.missing=1.
        std::string value = eq == std::string::npos ? "1" : spec.substr(eq + 1);
        // The name splits at its last dot into device and operation. For example, "mtd-rfs.write"
        // gives "mtd-rfs" and "write", and "i2c-0.0x54.read" gives "i2c-0.0x54" and "read".
        size_t dot = name.rfind('.');
        std::string device = name.substr(0, dot == std::string::npos ? 0 : dot);
        std::string op = dot == std::string::npos ? "" : name.substr(dot + 1);
        uint32_t block;
        sim::PartitionSpec partition{};
        // The block range check applies only to a set (not a removal) of an mtd fault with a
        // parseable value on a partition the board has.
        const bool has_block = device.rfind("mtd-", 0) == 0 && eq != std::string::npos && !remove &&
                               board.partition(device.substr(4), &partition) && sim::parse_size(value, &block);
        // The valid blocks are 0 up to size / erase_size - 1. For example, a 65536-byte partition
        // with 16384-byte erase blocks has 4 blocks, so "=4" is refused with the range 0 to 3.
        if (has_block && block >= partition.size / partition.erase_size)
            return usage_error("fault: bad fault '" + args[i] + "': the " + device.substr(4) + " partition has " +
                               std::to_string(partition.size / partition.erase_size) + " blocks (0 to " +
                               std::to_string(partition.size / partition.erase_size - 1) + ")");
        // An mtd fault is known when its role is valid and its operation is open (its value
        // unchecked) or read/erase/write with a BLOCK when setting. Otherwise the i2c check
        // decides. That check gets the name by pointer, so the stored key is the name as it leaves
        // that call.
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
    // The board is saved only after every SPEC has passed, so a bad SPEC anywhere returns before
    // save is called.
    if (!board.save(&error)) return fail(error);
    return 0;
}

// The stick state lives in board settings (usb.inserted, usb.mount-after). Listing falls back to a
// mount delay of 2 s when none is set.
int cmd_usb(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("usb: missing BOARD");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    if (args.size() == 1) {
        std::printf("stick %s, mounted %s s after power-on\n", board.get("usb.inserted") == "1" ? "inserted" : "out",
                    board.get("usb.mount-after", "2").c_str());
        for (const std::string& name : sim::usb::files(board)) std::printf("  %s\n", name.c_str());
        return 0;
    }
    const std::string& action = args[1];
    if (action == "insert") {
        // FILE [AS-NAME] ...: a word that names no existing file is the stick name of the file before it,
        // one name per file.
        std::vector<std::pair<std::string, std::string>> files;
        bool named = false;
        // A word that stat finds is a FILE, with the part after its last '/' as its default stick
        // name. Any other word renames the FILE just before it. For example, "a.img Boot.img
        // b.bin" puts a.img on the stick as Boot.img, provided Boot.img is not an existing path.
        for (size_t i = 2; i < args.size(); ++i) {
            struct stat st;
            // stat succeeds for any existing path, so an AS-NAME that matches a file in the
            // current directory is taken as another FILE.
            if (::stat(args[i].c_str(), &st) == 0) {
                files.emplace_back(args[i], args[i].substr(args[i].rfind('/') + 1));
                named = false;
            } else if (files.empty() || named) {
                return usage_error("usb: insert: '" + args[i] + "' is no file" +
                                   (named ? " (each FILE takes one AS-NAME)" : ""));
            } else {
                files.back().second = args[i];
                named = true;
            }
        }
        if (files.empty()) return usage_error("usb: insert: needs at least one FILE");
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
        // end == start rejects an empty or non-numeric value that strtod would otherwise read as
        // 0. *end rejects trailing text such as "2s".
        if (*end || end == args[2].c_str() || seconds < 0 || seconds > 3600)
            return usage_error("usb: bad value '" + args[2] + "' for mount-after (seconds, 0 to 3600)");
        // The text is stored as typed, for example "1.5", not the parsed number.
        board.set("usb.mount-after", args[2]);
        if (!board.save(&error)) return fail(error);
        return 0;
    }
    return usage_error("usb: expected insert FILE [AS-NAME] ..., eject or mount-after SECONDS");
}

// --every is accepted only in the exact form "power-cut --every N". The else-if below guarantees
// args[0] exists before it is read.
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
    // The return value says whether every outcome was safe. rows gets one entry per point or fault
    // for the summary, and the table goes to standard output as the campaign runs.
    const bool safe = args[0] == "power-cut" ? sim::campaign::power_cut(stdout, every, &rows, &error)
                                             : sim::campaign::faults(stdout, &rows, &error);
    // A non-empty error means the campaign itself failed. It is reported as status 1 whatever the
    // verdicts were.
    if (!error.empty()) return fail("campaign: " + error);
    const sim::campaign::Counts c = sim::campaign::count(rows);
    if (args[0] == "power-cut")
        std::printf("%zu points: %zu safe, %zu boot loader recovery needed, %zu unsafe\n", rows.size(), c.safe,
                    c.boot_loader_recovery, c.unsafe);
    else
        std::printf("%zu points, %zu unsafe\n", rows.size(), c.unsafe);
    // Exit 0 only when no outcome was unsafe, so a script can gate on the campaign.
    return safe ? 0 : 1;
}

// Options are parsed before the board is opened, so a bad option is a usage error even for a
// missing board. --kind may repeat, and each one adds a kind to keep.
int cmd_log(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("log: expected BOARD");
    sim::EventFilter filter;
    bool json = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--raw") {
            filter.fold = false;
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--kind" && i + 1 < args.size()) {
            const std::string& kind = args[++i];
            const std::vector<std::string>& kinds = sim::event_kinds();
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
                std::string known;
                for (const std::string& k : kinds) known += (known.empty() ? "" : ", ") + k;
                return usage_error("log: bad value '" + kind + "' for --kind (" + known + ")");
            }
            filter.kinds.push_back(kind);
        } else if (args[i] == "--boot" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // "last" is tested before the numeric checks, because strtol stops at its first letter
            // and would make *end non-zero.
            if (v == "last")
                filter.boot = -1;
            else if (v.empty() || *end || n < 1)
                return usage_error("log: bad value '" + v + "' for --boot (a number from 1, or last)");
            else
                filter.boot = static_cast<int>(n);
        } else {
            return usage_error("log: unknown option '" + args[i] + "'");
        }
    }
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    // The same filter_events that run_board uses picks and folds the lines. The JSON output is
    // built from these filtered lines too.
    const std::vector<std::string> lines = sim::filter_events(board.events(), filter);
    if (json) {
        std::printf("%s", sim::events_json(lines).c_str());
        return 0;
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}

int cmd_status(const std::vector<std::string>& args) {
    // --json is only accepted as the single argument after BOARD. main has already set json_errors
    // for it, so this usage error also comes out as JSON.
    const bool json = args.size() == 2 && args[1] == "--json";
    if (args.size() != 1 && !json) return usage_error("status: expected BOARD [--json]");
    sim::Board board;
    std::string error;
    if (!open_board(args[0], &board, &error)) return fail(error);
    std::printf("%s", (json ? sim::board_status_json(board) : sim::board_status(board)).c_str());
    return 0;
}

// A fresh board boots once; with a container, the whole road: the container on a USB stick
// as the boot image, its install with the operator answering 1 at the slot question, the
// reboot, and the boot of the new slot.
int cmd_demo(const std::vector<std::string>& args) {
    // The board is made in a fresh temporary directory that is removed at the end, and the run's
    // status is returned.
    if (args.size() > 1) return usage_error("demo: expected at most a CONTAINER");
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bootmgr-demo-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in the string in place, so dir names the directory it
    // created.
    if (!::mkdtemp(dir.data())) return fail("demo: " + dir + ": " + std::strerror(errno));
    std::string error;
    std::map<std::string, std::string> settings;
    sim::Board board;
    // Empty settings give the default partitions and EEPROM. run_board opens its own Board on the
    // same directory.
    if (!sim::Board::create(dir, settings, &error) || !board.open(dir, &error)) return fail("demo: " + error);
    sim::RunOptions options;
    options.clock = sim::ClockMode::virtual_;
    options.console = sim::ConsoleMode::terminal;
    int status;
    if (args.empty()) {
        std::fprintf(stderr, "[bootmgr-sim: a new switch on board %s, powering on]\n", dir.c_str());
        status = run_board(dir, options, 1);
    } else {
        // The USB check is turned on in the EEPROM and the container goes on the stick under that
        // fixed name. The later console messages name it as the boot image that the install path
        // uses.
        if (!sim::eeprom::set(board, "usb-enable", "on", &error) ||
            !sim::usb::insert(board, {{args[0], "TQL5520_Boot.img"}}, &error))
            return fail("demo: " + error);
        // In script mode, the typed answer "1\n" is fed to the console and echoed, with the
        // output, to file descriptor 1, so the transcript reads like a session at the console.
        options.console = sim::ConsoleMode::script;
        options.echo_fd = 1;
        options.echo_input = true;
        std::fprintf(stderr,
                     "[bootmgr-sim: %s is on the USB stick as TQL5520_Boot.img; the operator answers 1 when asked]\n"
                     "[bootmgr-sim: a new switch on board %s, powering on]\n",
                     args[0].c_str(), dir.c_str());
        // Only a reboot with nothing launched leads to the second boot. A launch, a cut or a crash
        // on the first boot ends the demo with that status.
        status = run_board(dir, options, 1, "1\n");
        // The operator takes the stick out before the switch comes up again, or it would install once more.
        if (status == kRunRebooted) {
            // The board is opened again because the first run changed its files through another
            // Board object. The eject must start from that state, not from the one loaded before
            // the run.
            if (!board.open(dir, &error) || !sim::usb::eject(board, &error)) return fail("demo: " + error);
            std::fprintf(stderr, "[bootmgr-sim: the USB stick is taken out]\n");
            status = run_board(dir, options, 1);
        }
    }
    std::fprintf(stderr, "[bootmgr-sim: event log of %s]\n", dir.c_str());
    std::fflush(stderr);
    // Standard error is flushed before and standard output after, so the heading, the log lines
    // and any later messages appear in order on a shared terminal.
    cmd_log({dir});
    std::fflush(stdout);
    // The directory is emptied first because rmdir only removes an empty directory.
    sim::clear_directory(dir);
    ::rmdir(dir.c_str());
    return status;
}

// One entry in the command table. run gets the arguments after the command name, and help is the
// page printed for --help or -h.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
    // When set, appendix returns text printed right after help. env uses it so the list of boot
    // variables stays beside the code that describes them.
    const char* (*appendix)() = nullptr;  // more of the page, kept beside what it describes
};

// main looks commands up in this order by exact name.
const Command kCommands[] = {
    {"init", cmd_init,
     "usage: bootmgr-sim init BOARD [--size ROLE=BYTES] [--erase-size ROLE=BYTES]\n"
     "                        [--serial TEXT | --no-serial | --eeprom-unreadable] [--boot-image N]\n"
     "                        [--usb-enable on|off|N] [--rfs FILE]\n"
     "Makes a new board in BOARD, a directory that must not exist or be empty. ROLE is uboot, ubootenv,\n"
     "devicetree, kernel, rfs or rescue; sizes take 65536, 0x10000, 64K or 3M; an erase size is a power of\n"
     "two from 1K, and a partition a whole number of its erase blocks. The EEPROM options set its\n"
     "fields (defaults: serial SIM000000001, boot image 1, USB check off); --rfs writes a root file system\n"
     "record to the rfs partition.\n"},
    {"run", cmd_run,
     "usage: bootmgr-sim run BOARD [--fast] [--boots N]\n"
     "Powers the switch on: the boot program runs on this terminal; after a reboot the next boot starts,\n"
     "up to N boots (default 1). --fast uses the virtual clock: sleeps and time-outs pass at once.\n"
     "exit status (run and demo):\n"
     "  0  an application (or the diagnostics image) was launched\n"
     "  1  the board is missing or broken\n"
     "  2  a bad option or value\n"
     "  3  the switch rebooted with nothing booted, and no boots remain\n"
     "  4  the power was cut (power.cut-at in board.conf)\n"
     "  5  the boot program ended without a launch or a reboot\n"
     "  6  the boot program died of a signal\n"
     "  7  the rescue menu was left by Exit or Reboot (or a closed console), then the switch rebooted with\n"
     "     nothing booted, and no boots remain\n"},
    {"status", cmd_status,
     "usage: bootmgr-sim status BOARD [--json]\n"
     "Both image slots (present, version, CRC), the boot loader, root file system, kernel and device tree\n"
     "versions as the rescue menu's V lists them, the boot and running image bytes in words, the install\n"
     "times as dates, the key files, the USB check and the last lines of the install log.\n"
     "--json: one JSON object (\"schema\": 1, the whole install log); an error is a JSON object too\n"
     "({\"schema\", \"error\", \"exit_status\"}) on standard output, with the exit status.\n"},
    {"env", cmd_env,
     "usage: bootmgr-sim env BOARD [NAME ... | NAME=VALUE ... -NAME ...]\n"
     "Prints the boot loader environment (NAME...: only those variables, as fw_printenv does; a missing\n"
     "one is an error), or sets (NAME=VALUE) and removes (-NAME) variables. Warns about a variable the\n"
     "boot program reads that it will not see whole, or whose value it does not take.\n",
     sim::boot_variables_help},
    {"settings", cmd_settings,
     "usage: bootmgr-sim settings BOARD\n"
     "The boot settings the boot program reads from the environment: gdb, gdbserver, gdbport, shell,\n"
     "memchk and lowsec by their variable's name, rescue and diags from diagnostics.\n"},
    {"eeprom", cmd_eeprom,
     "usage: bootmgr-sim eeprom BOARD [FIELD[=VALUE] ...]\n"
     "Shows (all fields without arguments) or sets unit EEPROM fields: serial, boot-image, running-image,\n"
     "usb-enable, image1-time, image2-time (raw BCD bytes, shown with their date), or a byte by offset\n"
     "(0x13b). Every argument is checked before anything is written.\n"},
    {"fault", cmd_fault,
     "usage: bootmgr-sim fault BOARD [SPEC ... | -SPEC ... | clear]\n"
     "Lists, sets or removes injected faults: mtd-ROLE.open, mtd-ROLE.read=BLOCK, mtd-ROLE.erase=BLOCK,\n"
     "mtd-ROLE.write=BLOCK, i2c-BUS.missing, i2c-BUS.ADDR.absent, i2c-BUS.ADDR.read=N, i2c-BUS.ADDR.write=N.\n"
     "ROLE is uboot, ubootenv, devicetree, kernel, rfs or rescue; BLOCK counts erase blocks from 0 and must\n"
     "lie in the partition; BUS is 0 or 1; ADDR a 7-bit address (0x54); N counts transfers from 1.\n"},
    {"usb", cmd_usb,
     "usage: bootmgr-sim usb BOARD [insert FILE [AS-NAME] ... | eject | mount-after SECONDS]\n"
     "Shows the stick, puts files on it (each FILE may be followed by one AS-NAME, its name on the stick),\n"
     "takes it out, or sets when /tmp/usb appears after power-on (default 2 s).\n"},
    {"campaign", cmd_campaign,
     "usage: bootmgr-sim campaign power-cut [--every N] | faults\n"
     "On temporary boards: cuts the power at every point of an install (every N-th cut only with --every),\n"
     "on nine starting boards, and gives each cut a verdict: safe, boot loader recovery needed (a single-copy\n"
     "partition half written) or unsafe; or injects each device fault. Prints a table and exits 0 only\n"
     "when no outcome is unsafe.\n"},
    {"log", cmd_log,
     "usage: bootmgr-sim log BOARD [--kind KIND ...] [--boot N|last] [--raw] [--json]\n"
     "Prints the event log: seconds since power-on, kind, detail. --kind keeps events of a kind (power,\n"
     "system, tool, flash, eeprom, expander, led, i2c, serial, file, usb, console, exec, exit), --boot\n"
     "those of one power-on. Consecutive flash writes of one partition show as one line with their range,\n"
     "unless --raw. --json: one JSON object ({\"schema\": 1, \"events\": [{\"time\", \"kind\", \"detail\"}]});\n"
     "an error is a JSON object too ({\"schema\", \"error\", \"exit_status\"}) on standard output.\n"},
    {"demo", cmd_demo,
     "usage: bootmgr-sim demo [CONTAINER]\n"
     "Makes a fresh board in a temporary directory ($TMPDIR or /tmp), boots it once and removes it. With\n"
     "a container, the whole road: the container on a USB stick as TQL5520_Boot.img, its install with the\n"
     "operator typing 1 at the slot question, the stick taken out, the reboot and the boot of the new slot.\n"
     "The exit status is run's.\n"},
};

}  // namespace

// Global options are handled first. The command is then dispatched from kCommands, with
// current_command and json_errors set before any error can be reported, and any unknown word is a
// usage error.
int main(int argc, char** argv) {
    if (argc < 2) return usage_error("missing COMMAND");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    if (command == "--version") {
        std::printf("bootmgr-sim %s\n", kBuildVersion);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (command != c.name) continue;
        current_command = command;
        // json_errors is set for status and log when "--json" appears anywhere in the arguments.
        // Even errors that come before that option is parsed are then printed as JSON.
        json_errors = (command == "status" || command == "log") &&
                      std::find(args.begin(), args.end(), "--json") != args.end();
        // Any argument equal to --help or -h shows the page instead of running the command, even
        // where a value was expected. For example, "env BOARD -h" prints help rather than removing
        // h.
        for (const std::string& a : args) {
            if (a == "--help" || a == "-h") {
                std::printf("%s%s", c.help, c.appendix ? c.appendix() : "");
                return 0;
            }
        }
        // Each command's return value is the process exit status.
        return c.run(args);
    }
    return usage_error("unknown command '" + command + "'");
}
