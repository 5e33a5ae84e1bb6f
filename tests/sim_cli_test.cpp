// bootmgr-sim as a person runs it: its commands, their output and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/container.h"
#include "image/record_writer.h"
#include "sim/board.h"
#include "support/host.h"
#include "support/tool_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the bootmgr-sim of this build (under the target's emulator when cross-built).
ChildRun sim_cli(const std::vector<std::string>& args) {
    // The emulator's words come first so that a cross-built program runs under it; splitting on
    // whitespace lets BOOTMGR_EMULATOR carry its own options, so "qemu-arm -L /sysroot" becomes
    // three words ahead of the program. Quoted words are not kept together.
    std::vector<std::string> argv;
    if (const char* emulator = std::getenv("BOOTMGR_EMULATOR")) {
        std::istringstream words(emulator);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    // With BOOTMGR_SIM unset, the bare name is passed, so the program is looked up by name rather
    // than by a path.
    const char* program = std::getenv("BOOTMGR_SIM");
    argv.push_back(program ? program : "bootmgr-sim");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// `command -v` exits 0 only when the shell can find the tool; tests that need outside tools use
// this to skip instead of failing.
bool have(const char* tool) { return run_shell(std::string("command -v ") + tool).status == 0; }

// Each test gets its own temporary directory, so boards never collide; board_ is only a path
// inside it until init() creates the board there.
class SimCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty path is how make_temp_dir reports failure; asserting here stops the test before
        // it can use board paths under "/board".
        tmp_ = make_temp_dir("bootmgr-cli");
        ASSERT_NE(tmp_, "");
        board_ = tmp_ + "/board";
    }
    // Removing the whole tree also removes the board and any files a test wrote beside it.
    void TearDown() override { remove_tree(tmp_); }
    // Two 256K partitions: the fault case expecting "the kernel partition has 4 blocks (0 to 3)"
    // depends on the kernel size given here.
    void init() { ASSERT_EQ(sim_cli({"init", board_, "--size", "kernel=256K", "--size", "rfs=256K"}).status, 0); }
    std::string tmp_, board_;
};

// One command line that must fail, the exit status it must give, and a substring its output must
// contain.
struct ErrorCase {
    std::vector<std::string> args;
    int status;
    const char* says;
};

TEST_F(SimCliTest, BadCommandsGiveOneClearLineAndAnExitCode) {
    init();
    // In these cases, syntax and value errors exit 2, while well-formed commands that fail on the
    // board (it already exists, is not a board, or lacks a variable) exit 1. The "/tmp/x" cases
    // are all rejected while parsing. The 100K case shows the size converted to bytes (100 × 1024
    // = 102400) before the message quotes it.
    const ErrorCase cases[] = {
        {{}, 2, "missing COMMAND"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"init", board_}, 1, "already exists"},
        {{"init", "/tmp/x", "--size", "kernel=lots"}, 2, "bad value 'kernel=lots' for --size"},
        {{"init", "/tmp/x", "--size", "flux=64K"}, 2, "bad value 'flux=64K' for --size"},
        {{"init", "/tmp/x", "--colour"}, 2, "unknown option '--colour'"},
        {{"run", "/nonexistent"}, 1, "/nonexistent: not a board"},
        {{"run", board_, "--boots", "0"}, 2, "bad value '0' for --boots"},
        {{"run", board_, "--slow"}, 2, "unknown option '--slow'"},
        {{"env", board_, "=x"}, 2, "expected NAME, NAME=VALUE or -NAME, got '=x'"},
        {{"env", board_, "shell", "memchk=on"}, 2, "either NAME... to print variables or NAME=VALUE and -NAME"},
        {{"env", board_, "nosuch"}, 1, "env: no variable 'nosuch'"},
        {{"init", "/tmp/x", "--erase-size", "kernel=3000"}, 2, "bad value 'kernel=3000' for --erase-size"},
        {{"init", "/tmp/x", "--size", "kernel=100K"}, 2, "bad value 'kernel=102400' for --size"},
        {{"log", board_, "--kind", "bogus"}, 2, "log: bad value 'bogus' for --kind (power, system, tool"},
        {{"fault", board_, "mtd-kernel.erase=4"}, 2, "the kernel partition has 4 blocks (0 to 3)"},
        {{"env", board_, "-nosuch"}, 1, "no variable 'nosuch'"},
        {{"settings"}, 2, "settings: expected BOARD"},
        {{"log", tmp_}, 1, "not a board"},
        {{"fault", board_, "mtd-kernel.write"}, 2, "bad fault 'mtd-kernel.write'"},
        {{"fault", board_, "i2c-2.missing"}, 2, "bad fault 'i2c-2.missing'"},
        {{"fault", board_, "i2c-0.0x54.write=0"}, 2, "bad fault 'i2c-0.0x54.write=0'"},
        {{"fault", board_, "i2c-1.0x80.absent"}, 2, "bad fault 'i2c-1.0x80.absent'"},
        {{"init", "/tmp/x", "--serial", "THIRTEEN-CHAR"}, 2, "bad value 'THIRTEEN-CHAR' for serial"},
        {{"init", "/tmp/x", "--boot-image", "256"}, 2, "bad value '256' for boot-image"},
        {{"eeprom", board_, "colour"}, 2, "no EEPROM field 'colour'"},
        {{"eeprom", board_, "0x8000=1"}, 2, "no EEPROM field '0x8000'"},
        {{"eeprom", board_, "usb-enable=maybe"}, 2, "bad value 'maybe' for usb-enable"},
        {{"eeprom", board_, "image1-time=4530"}, 2, "bad value '4530' for image1-time"},
        {{"init", "--serial", "X"}, 2, "init: '--serial' looks like an option, not a BOARD"},
        {{"usb", board_, "insert", "/etc/hostname", "a.img", "b.img"},
         2,
         "usb: insert: 'b.img' is no file (each FILE takes one AS-NAME)"},
        {{"usb", board_, "insert"}, 2, "usb: insert: needs at least one FILE"},
        {{"log", board_, "--boot", "0"}, 2, "bad value '0' for --boot"},
        {{"status"}, 2, "status: expected BOARD [--json]\nTry 'bootmgr-sim status --help'.\n"},
    };
    // SCOPED_TRACE labels each failure with its expected message, since the cases share one loop.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.says);
        ChildRun r = sim_cli(c.args);
        // Streaming the output shows what the program printed when the status does not match.
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.says));
        // Every error line, whatever the command, starts with the program's name.
        EXPECT_THAT(r.output, StartsWith("bootmgr-sim: "));
    }
}

// NAME=VALUE sets, -NAME removes, and several edits may share one call; settings then shows the
// switch's parsed view.
TEST_F(SimCliTest, EnvironmentEditsShowInTheSettings) {
    init();
    ASSERT_EQ(sim_cli({"env", board_, "gdbserver=on", "gdbport=4321", "-bootdelay"}).status, 0);
    ChildRun env = sim_cli({"env", board_});
    // env lists variables in the order they were set, so gdbserver comes before gdbport.
    EXPECT_THAT(env.output, HasSubstr("gdbserver=on\ngdbport=4321\n"));
    EXPECT_THAT(env.output, Not(HasSubstr("bootdelay")));
    ChildRun settings = sim_cli({"settings", board_});
    // Compared exactly: settings prints every setting in this fixed order, whether or not its
    // variable is set.
    EXPECT_EQ(settings.output, "gdb 1\ngdbserver 1\ngdbport 4321\nshell 0\nmemchk 0\nrescue 0\ndiags 0\nlowsec 0\n");
}

// One group of env edits and the warning they must draw.
struct EnvCase {
    std::vector<std::string> edits;
    const char* warning;  // "" when the switch takes the edit as meant
};

// The switch reads 1280 bytes of entries and takes only some values: env says so as it edits.
TEST_F(SimCliTest, EnvWarnsOfWhatTheSwitchWillNotSeeOrTake) {
    // 1260 bytes of 'x' make "bootargs=" plus value 1269 bytes, so a variable set after it starts
    // past the 1280-byte window the switch reads.
    init();
    const std::string long_value(1260, 'x');
    // The first case uses only values the switch accepts, so env must print nothing at all.
    const EnvCase cases[] = {
        {{"shell=on", "gdbport=2345", "diagnostics=diags", "lowsec=authorised", "gdb=off"}, ""},
        {{"shell=yes"}, "shell=yes: the switch turns it on only for a value beginning with \"on\""},
        {{"memchk=ON"}, "memchk=ON: the switch turns it on only"},
        {{"lowsec=authorized"}, "lowsec=authorized: the switch takes only authorised (spelt with s)"},
        {{"diagnostics=menu"}, "diagnostics=menu: the switch takes rescue or diags"},
        {{"gdbport=abc"}, "gdbport=abc: not a number: the switch keeps port 1234"},
        {{"bootargs=" + long_value, "memchk=on"}, "memchk=on lies at bytes "},
        {{"bootargs=" + long_value.substr(0, 1160), "shell=on-and-more-words"},
         "shell=on-and-more-words runs past the 1280 bytes the switch reads: it reads shell=on-and-mo\n"},
    };
    // Each case starts from init's environment, because the loop below removes every variable the
    // case set.
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.edits.front());
        std::vector<std::string> args = {"env", board_};
        args.insert(args.end(), c.edits.begin(), c.edits.end());
        const ChildRun edit = sim_cli(args);
        EXPECT_EQ(edit.status, 0);
        // An empty warning means the output must be exactly empty, not merely free of this
        // warning.
        if (*c.warning)
            EXPECT_THAT(edit.output, HasSubstr("bootmgr-sim: warning: " + std::string(c.warning)));
        else
            EXPECT_EQ(edit.output, "");
        // Removing each edit matters most for bootargs: left behind, it would shift the byte
        // offsets the later cases' warnings depend on.
        for (const std::string& e : c.edits) {
            std::string removal(1, '-');  // appended, not "-" + ...: GCC 12's -O3 warns falsely of that
            // For "shell=on" this gives "-shell"; an edit with no '=' has npos as its find result,
            // so substr keeps the whole word.
            removal += e.substr(0, e.find('='));
            ASSERT_EQ(sim_cli({"env", board_, removal}).status, 0);
        }
    }
    // One variable, or several, as fw_printenv prints them; one not set is an error.
    ASSERT_EQ(sim_cli({"env", board_, "shell=on"}).status, 0);
    // Asking for one name prints it as NAME=VALUE, as fw_printenv does.
    EXPECT_EQ(sim_cli({"env", board_, "shell"}).output, "shell=on\n");
    // Output follows the order of the arguments, not the order of the environment; baudrate is set
    // by init.
    EXPECT_EQ(sim_cli({"env", board_, "baudrate", "shell"}).output, "baudrate=9600\nshell=on\n");
    // A name that is not set still lets the earlier names print; the error line comes after them
    // and the status is 1.
    const ChildRun missing = sim_cli({"env", board_, "shell", "memchk"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "shell=on\nbootmgr-sim: env: no variable 'memchk'\n");
    // The help page names the spelling the switch takes, so a user can avoid the warning about
    // "authorized".
    EXPECT_THAT(sim_cli({"env", board_, "--help"}).output, HasSubstr("lowsec=authorised"));
}

// The board's env partition and its fw_env.config must work with the standard boot-loader tools in
// both directions.
TEST_F(SimCliTest, TheBootLoaderToolsShareTheEnvironment) {
    if (!have("mkenvimage") || !have("fw_printenv")) GTEST_SKIP() << "u-boot-tools or libubootenv-tool missing";
    init();
    ASSERT_TRUE(sim::write_file(tmp_ + "/env.txt", "gdbserver=on\ngdbport=4321\n"));
    // mkenvimage writes a 0x10000-byte image straight over the board's env partition file,
    // replacing the environment init wrote.
    const ChildRun made = run_shell("mkenvimage -s 0x10000 -o " + board_ + "/dev/mtd-ubootenv " + tmp_ + "/env.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    ChildRun settings = sim_cli({"settings", board_});
    EXPECT_THAT(settings.output, HasSubstr("gdb 1\ngdbserver 1\ngdbport 4321\n"));

    // fw_setenv finds the partition through the board's own config file, so it edits the same file
    // the simulator reads.
    const ChildRun set = run_shell("fw_setenv -c " + board_ + "/fw_env.config shell on");
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_THAT(sim_cli({"env", board_}).output, HasSubstr("shell=on"));
    ASSERT_EQ(sim_cli({"env", board_, "memchk=on"}).status, 0);
    // Discarding stderr leaves only the variable line to compare.
    EXPECT_EQ(run_shell("fw_printenv -c " + board_ + "/fw_env.config memchk 2>/dev/null").output, "memchk=on\n");
}

// --boots 2 ends the run after two power-ons; --fast is passed to every run in this file.
TEST_F(SimCliTest, RunBootsUntilTheBootsAreUsedUp) {
    init();
    ChildRun run = sim_cli({"run", board_, "--fast", "--boots", "2"});
    EXPECT_EQ(run.status, 7) << "the rescue menu left, rebooted with nothing booted\n" << run.output;
    ChildRun log = sim_cli({"log", board_});
    std::istringstream lines(log.output);
    std::vector<std::string> wanted;
    for (std::string line; std::getline(lines, line);) {
        // Log lines are "TIME WHAT"; this strips the time. A line with no space has npos as its
        // find result, so npos + 1 is 0 and the whole line is kept.
        std::string what = line.substr(line.find(' ') + 1);
        // The date command's time is the board clock's, whatever it is.
        if (what == "power on" || (what.rfind("system ", 0) == 0 && what.rfind("system date ", 0) != 0))
            wanted.push_back(what);
    }
    const std::vector<std::string> one_boot = {"power on", "system /bin/mount -o sync -t jffs2 /dev/mtd-user /user"};
    // Checked before indexing, so a short log fails here with the log shown instead of reading
    // past the end.
    ASSERT_GE(wanted.size(), 7u) << log.output;
    EXPECT_EQ(wanted[0], "power on");
    EXPECT_EQ(wanted[1], one_boot[1]);
    // Only the first boot runs the scan; the second goes straight from the mount to the reboot.
    EXPECT_EQ(wanted[2], "system /bin/summary-scan");
    EXPECT_EQ(wanted[3], "system reboot");
    EXPECT_EQ(wanted[4], "power on");  // the second boot finds the scan's marker
    EXPECT_EQ(wanted[5], one_boot[1]);
    EXPECT_EQ(wanted[6], "system reboot");
}

// A fault given without a value is listed as =1; "-NAME" removes one fault and "clear" removes
// them all.
TEST_F(SimCliTest, FaultsAreListedSetAndCleared) {
    init();
    ASSERT_EQ(sim_cli({"fault", board_, "mtd-kernel.erase=3", "mtd-rfs.open"}).status, 0);
    EXPECT_EQ(sim_cli({"fault", board_}).output, "mtd-kernel.erase=3\nmtd-rfs.open=1\n");
    ASSERT_EQ(sim_cli({"fault", board_, "-mtd-rfs.open"}).status, 0);
    EXPECT_EQ(sim_cli({"fault", board_}).output, "mtd-kernel.erase=3\n");
    ASSERT_EQ(sim_cli({"fault", board_, "clear"}).status, 0);
    EXPECT_EQ(sim_cli({"fault", board_}).output, "");
    ASSERT_EQ(sim_cli({"fault", board_, "i2c-1.missing", "i2c-0.54.absent", "i2c-0.0x68.read=3"}).status, 0);
    // The listing is sorted by name, not given in the order set: i2c-0 comes before i2c-1.
    // "i2c-0.54" comes back as 0x54, so the address is read as hex even without its prefix.
    EXPECT_EQ(sim_cli({"fault", board_}).output, "i2c-0.0x54.absent=1\ni2c-0.0x68.read=3\ni2c-1.missing=1\n");
}

// A second board, made with the EEPROM options, is created beside the fixture's board without
// calling init().
TEST_F(SimCliTest, EepromFieldsAreShownAndSetByName) {
    const std::string tmp_board = tmp_ + "/other";
    ASSERT_EQ(sim_cli({"init", tmp_board, "--serial", "AB1234", "--boot-image", "2", "--usb-enable", "on"}).status, 0);
    // Times that are all ff are reported as never set, not as a date.
    EXPECT_EQ(sim_cli({"eeprom", tmp_board}).output,
              "serial=AB1234\nboot-image=2\nrunning-image=255\nusb-enable=213\n"
              "image1-time=ffffffffffffff (never set)\nimage2-time=ffffffffffffff (never set)\n");
    init();
    EXPECT_EQ(sim_cli({"eeprom", board_, "serial", "boot-image", "usb-enable"}).output,
              "serial=SIM000000001\nboot-image=1\nusb-enable=0\n");
    // Fields can be set by name or by raw offset, and serial accepts a hex: form. One call sets
    // several at once.
    ASSERT_EQ(sim_cli({"eeprom", board_, "serial=hex:0000000000000000000000ff", "image2-time=45301703081226",
                       "0x13b=0xd5", "running-image=3"})
                  .status,
              0);
    // Raw offsets reach the same bytes as the named fields: 0xd5, written at 0x13b, reads back as
    // usb-enable=213, since 0xd5 is 213.
    EXPECT_EQ(sim_cli({"eeprom", board_, "serial", "image2-time", "usb-enable", "0x13a"}).output,
              "serial=hex:0000000000000000000000ff\nimage2-time=45301703081226 (2026-12-08 "
              "17:30:45)\nusb-enable=213\n0x13a=3\n");
    // A bad argument anywhere leaves every field as it was.
    EXPECT_EQ(sim_cli({"eeprom", board_, "boot-image=2", "usb-enable=maybe"}).status, 2);
    // usb-enable=maybe fails the whole call, so boot-image=2, given before it, is not stored
    // either.
    EXPECT_EQ(sim_cli({"eeprom", board_, "boot-image"}).output, "boot-image=1\n");
}

// The run's exit status tells how the switch ended: 4 for a power cut, 3 for an install followed
// by a reboot with nothing to boot, 7 for leaving the rescue menu.
TEST_F(SimCliTest, RunSaysHowTheSwitchEndedInItsStatus) {
    init();
    // A diagnostics record on the stick: its install erases flash, a point where the power can fail.
    const std::string payload(2000, 'd');
    // A 2000-byte diagnostics payload wrapped as a record, written to a host file and then
    // inserted on the simulated stick under the given name.
    const std::vector<uint8_t> record =
        build_record(kTypeDiagnostics, 0x01000000, 1, {}, reinterpret_cast<const uint8_t*>(payload.data()), 2000);
    ASSERT_TRUE(sim::write_file(tmp_ + "/diags.img", std::string(record.begin(), record.end())));
    ASSERT_EQ(sim_cli({"usb", board_, "insert", tmp_ + "/diags.img", "TQL5520_Boot.img"}).status, 0);
    ASSERT_EQ(sim_cli({"eeprom", board_, "usb-enable=on"}).status, 0);
    struct Case {
        const char* description;
        std::vector<std::string> setup;
        int status;
    };
    const Case cases[] = {
        {"a power cut at the first point", {"power.cut-at=1"}, 4},
        {"installed, rebooted, nothing to boot", {"power.cut-at=0"}, 3},
    };
    // board.conf keeps growing across the cases, so the second run reads both lines, with
    // power.cut-at=0 after the earlier =1; its expected status 3 relies on that later line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string conf;
        ASSERT_TRUE(sim::read_file(board_ + "/board.conf", &conf));
        for (const std::string& line : c.setup) conf += line + "\n";
        ASSERT_TRUE(sim::write_file(board_ + "/board.conf", conf));
        EXPECT_EQ(sim_cli({"run", board_, "--fast"}).status, c.status);
    }
    // Nothing on the stick and no slot: the rescue menu, left as the console closes, then the reboot.
    ASSERT_EQ(sim_cli({"usb", board_, "eject"}).status, 0);
    EXPECT_EQ(sim_cli({"run", board_, "--fast"}).status, 7);
}

// One page sums up the slots, the installed versions, the EEPROM fields, key files, leftover
// temporaries and the tail of the install log.
TEST_F(SimCliTest, StatusShowsTheBoardAtAGlance) {
    init();
    ASSERT_EQ(
        sim_cli({"eeprom", board_, "image2-time=45301703081226", "boot-image=2", "running-image=3", "usb-enable=on"})
            .status,
        0);
    // A 10-byte slot image with no record header, so status must report it as present without a
    // header.
    ASSERT_EQ(::mkdir((board_ + "/user/images").c_str(), 0755), 0);
    ASSERT_TRUE(sim::write_file(board_ + "/user/images/image2", std::string(10, 'x')));
    // Before any .new file exists, temporaries reads "none".
    EXPECT_NE(sim_cli({"status", board_}).output.find("\ntemporaries:    none\n"), std::string::npos);
    // What power cuts just before the renames left.
    ASSERT_TRUE(sim::write_file(board_ + "/user/images/image2.new", std::string(12, 'x')));
    ASSERT_TRUE(sim::write_file(board_ + "/user/production_key.pub.pem.new", "abc"));
    std::string log;
    for (int i = 1; i <= 7; ++i) log += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(sim::write_file(board_ + "/user/install.log", log));
    const ChildRun status = sim_cli({"status", board_});
    EXPECT_EQ(status.status, 0);
    // Compared exactly: erased partitions read as 255 in every part, the EEPROM values appear with
    // their meaning, and files ending in .new count as temporaries.
    EXPECT_EQ(status.output,
              "slot 1:         empty\n"
              "slot 2:         present, no record header (10 bytes)\n"
              "boot loader:    255.255.255.255 (erased: nothing installed)\n"
              "root fs:        255.255.255.255 (erased: nothing installed)\n"
              "kernel:         255.255.255.255 (erased: nothing installed)\n"
              "device tree:    255.255.255.255 (erased: nothing installed)\n"
              "boot image:     slot 2 (2)\n"
              "running image:  the USB stick's image (3)\n"
              "slot 1 install: ffffffffffffff (never set)\n"
              "slot 2 install: 45301703081226 (2026-12-08 17:30:45)\n"
              "USB check:      on (213)\n"
              "key files:      /user/production_key.pub.pem: missing (made from the built-in key at the next start)\n"
              "                /user/development_key.pub.pem: missing (made from the built-in key at the next start)\n"
              "temporaries:    /user/images/image2.new: 12 bytes (left by a power cut; removed at the next start)\n"
              "                /user/production_key.pub.pem.new: 3 bytes (left by a power cut; removed at the next start)\n"
              "install log:    last 5 of 7 lines\n"
              "  line 3\n  line 4\n  line 5\n  line 6\n  line 7\n");
}

// What the rescue menu's V lists: the version block of the boot loader, the first header of the
// root file system, kernel and device tree partitions.
TEST_F(SimCliTest, StatusShowsTheInstalledVersionsAsTheRescueMenuDoes) {
    // The boot-loader image is 4096 filler bytes with four version bytes placed 12 bytes into its
    // version block.
    init();
    std::string uboot(4096, 'u');
    const std::vector<uint8_t> kernel = build_record(kTypeKernel, 0x01020304, 1, {}, nullptr, 0);
    const std::vector<uint8_t> rfs = build_record(kTypeRootFs, 0xFF000001, 2, {}, nullptr, 0);
    uboot.replace(kVersionBlockOffset + 12, 4, std::string("\x02\x01\x00\x03", 4));
    ASSERT_TRUE(sim::write_file(board_ + "/dev/mtd-uboot", uboot));
    ASSERT_TRUE(sim::write_file(board_ + "/dev/mtd-kernel", std::string(kernel.begin(), kernel.end())));
    ASSERT_TRUE(sim::write_file(board_ + "/dev/mtd-rfs", std::string(rfs.begin(), rfs.end())));
    const ChildRun status = sim_cli({"status", board_});
    // The device-tree file is never written, so it still reads as erased.
    EXPECT_THAT(status.output, HasSubstr("boot loader:    2.1.0.3\n"
                                         "root fs:        255.0.0.1\n"
                                         "kernel:         1.2.3.4\n"
                                         "device tree:    255.255.255.255 (erased: nothing installed)\n"));
    // --json reports the same facts with an explicit erased flag, under a schema number.
    const ChildRun json = sim_cli({"status", board_, "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_THAT(json.output, StartsWith("{\"schema\": 1, \"slots\": [{\"slot\": 1, \"present\": false"));
    EXPECT_THAT(json.output, HasSubstr("\"installed\": {\"boot_loader\": {\"version\": \"2.1.0.3\", \"erased\": false}, "
                                       "\"rfs\": {\"version\": \"255.0.0.1\", \"erased\": false}, \"kernel\": "
                                       "{\"version\": \"1.2.3.4\", \"erased\": false}, \"devicetree\": {\"version\": "
                                       "\"255.255.255.255\", \"erased\": true}}"));
}

// A failing command run with --json, its exit status, and a substring of the error text.
struct JsonErrorCase {
    std::vector<std::string> args;
    int status;
    const char* error;
};

// A script reading --json output gets JSON whatever happens, and the exit status says which.
TEST_F(SimCliTest, JsonCommandsAnswerInJsonEvenWhenTheyFail) {
    init();
    // The log file is written by hand in its "TIME KIND DETAIL" form, so the exact JSON output can
    // be predicted; the quotes in the detail must come out escaped.
    ASSERT_TRUE(sim::write_file(board_ + "/events.log", "0.000 power on\n1.500 system echo \"hi\"\n"));
    EXPECT_EQ(sim_cli({"log", board_, "--json"}).output,
              "{\"schema\": 1, \"events\": [\n"
              "  {\"time\": 0.000, \"kind\": \"power\", \"detail\": \"on\"},\n"
              "  {\"time\": 1.500, \"kind\": \"system\", \"detail\": \"echo \\\"hi\\\"\"}\n"
              "]}\n");
    // A kind with no matching events still prints the whole object, with an empty array.
    EXPECT_EQ(sim_cli({"log", board_, "--json", "--kind", "exec"}).output, "{\"schema\": 1, \"events\": []}\n");
    const JsonErrorCase cases[] = {
        {{"log", board_, "--json", "--kind", "bogus"}, 2, "log: bad value 'bogus' for --kind"},
        {{"log", tmp_ + "/none", "--json"}, 1, "not a board"},
        {{"status", tmp_ + "/none", "--json"}, 1, "not a board"},
        {{"status", board_, "--json", "extra"}, 2, "status: expected BOARD [--json]"},
    };
    // Even usage errors and missing boards must produce a JSON object that holds the error and
    // repeats the exit status.
    for (const JsonErrorCase& c : cases) {
        SCOPED_TRACE(c.error);
        const ChildRun run = sim_cli(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.output, StartsWith("{\"schema\": 1, \"error\": \""));
        EXPECT_THAT(run.output, HasSubstr(c.error));
        EXPECT_THAT(run.output, HasSubstr("\"exit_status\": " + std::to_string(c.status) + "}\n"));
    }
}

// Boots are counted from each "power on"; "last" here is the second boot.
TEST_F(SimCliTest, LogFiltersByKindAndBootAndFoldsFlashWrites) {
    init();
    ASSERT_TRUE(sim::write_file(board_ + "/events.log",
                                "0.000 power on\n"
                                "0.100 system reboot\n"
                                "0.000 power on\n"
                                "0.200 flash write kernel 0x0+1024\n"
                                "0.201 flash write kernel 0x400+1024\n"
                                "0.202 flash write kernel 0x800+1024\n"
                                "0.203 flash write rfs 0xc00+1024\n"
                                "0.300 system reboot\n"));
    // A kind filter keeps matching lines from every boot.
    EXPECT_EQ(sim_cli({"log", board_, "--kind", "system"}).output, "0.100 system reboot\n0.300 system reboot\n");
    // Writes to one partition that follow on from each other fold into one line: 0x0, 0x400 and
    // 0x800, each 1024 bytes, span 0x0..0xc00 in 3 writes and 3072 bytes. The rfs write is another
    // partition, so it stays on its own line.
    EXPECT_EQ(sim_cli({"log", board_, "--boot", "last"}).output,
              "0.000 power on\n"
              "0.200 flash write kernel 0x0..0xc00 (3 writes, 3072 bytes)\n"
              "0.203 flash write rfs 0xc00+1024\n"
              "0.300 system reboot\n");
    EXPECT_EQ(sim_cli({"log", board_, "--boot", "1", "--kind", "power"}).output, "0.000 power on\n");
    // --raw turns the folding off and prints each write as logged.
    EXPECT_EQ(sim_cli({"log", board_, "--kind", "flash", "--raw"}).output,
              "0.200 flash write kernel 0x0+1024\n0.201 flash write kernel 0x400+1024\n"
              "0.202 flash write kernel 0x800+1024\n0.203 flash write rfs 0xc00+1024\n");
}

// --every 60 tries only every 60th cut point, which keeps the run short. The regex requires the
// summary as the last line, with at least one recovery case and no unsafe ones.
TEST_F(SimCliTest, ThePowerCutCampaignCountsItsThreeVerdicts) {
    // Every 60th cut: the run without a cut and a cut or two on each starting board.
    const ChildRun run = sim_cli({"campaign", "power-cut", "--every", "60"});
    EXPECT_THAT(run.output, HasSubstr("\nstarting board: recovery copy into slot 2\n"));
    EXPECT_THAT(run.output,
                ::testing::ContainsRegex("\n[0-9]+ points: [0-9]+ safe, [1-9][0-9]* boot loader recovery needed, 0 unsafe\n$"));
    EXPECT_EQ(run.status, 0);
    // Off a terminal, the per-row progress line must not appear in the output.
    EXPECT_THAT(run.output, Not(HasSubstr(": row 1 of "))) << "no progress line off a terminal";
}

// This builds the command by hand, like sim_cli, because it must run inside script(1).
TEST_F(SimCliTest, ThePowerCutCampaignShowsWhereItIsOnATerminal) {
    if (!have("script")) GTEST_SKIP() << "script(1) gives the campaign a terminal";
    std::string command;
    if (const char* emulator = std::getenv("BOOTMGR_EMULATOR")) command = std::string(emulator) + " ";
    const char* program = std::getenv("BOOTMGR_SIM");
    command += std::string(program ? program : "bootmgr-sim") + " campaign power-cut --every 200";
    // script -qec runs the command on a pseudo-terminal and throws away its typescript, so the
    // progress lines reach the captured output.
    const ChildRun run = run_shell("script -qec '" + command + "' /dev/null");
    // Nine starting boards, from both slots full to the recovery copy into slot 2; the first row
    // of the first and last is enough to show progress is printed.
    EXPECT_THAT(run.output, HasSubstr("board 1 of 9 (both slots full): row 1 of "));
    EXPECT_THAT(run.output, HasSubstr("board 9 of 9 (recovery copy into slot 2): row 1 of "));
    EXPECT_EQ(run.status, 0);
}

// Each command's page starts with its own usage line and does not list the other commands; only
// the program's --help does.
TEST_F(SimCliTest, EveryCommandHasItsOwnHelpPageAndTheProgramItsVersion) {
    for (const char* command :
         {"init", "run", "status", "env", "settings", "eeprom", "fault", "usb", "campaign", "log", "demo"}) {
        SCOPED_TRACE(command);
        const ChildRun help = sim_cli({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_THAT(help.output, StartsWith(std::string("usage: bootmgr-sim ") + command));
        EXPECT_THAT(help.output, Not(HasSubstr("commands:")));
    }
    const ChildRun version = sim_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 is a starts-with test; whatever follows the opening parenthesis may
    // vary.
    EXPECT_EQ(version.output.rfind("bootmgr-sim 1.0.0 (", 0), 0u) << version.output;
    EXPECT_THAT(sim_cli({"--help"}).output, HasSubstr("commands:"));
}

}  // namespace

namespace {

// The words typed so far, with the one being completed last, and words that must be among those
// offered.
struct CompletionCase {
    std::vector<std::string> words;
    std::vector<std::string> offered;  // among what is offered
};

// As in bash completion, "=" arrives as a word of its own, so "lowsec", "=", "a" completes a
// value. An empty last word asks for everything that fits.
TEST(SimCompletionTest, CompletesOptionsFaultsVariablesAndKinds) {
    const CompletionCase cases[] = {
        {{"bootmgr-sim", "log", "b", "--kind", ""},
         {"power", "system", "tool", "flash", "eeprom", "expander", "led", "i2c", "serial", "file", "usb", "console",
          "exec", "exit"}},
        {{"bootmgr-sim", "env", "b", "low"}, {"lowsec="}},
        {{"bootmgr-sim", "env", "b", "diagnostics", "=", ""}, {"rescue", "diags"}},
        {{"bootmgr-sim", "env", "b", "lowsec", "=", "a"}, {"authorised"}},
        {{"bootmgr-sim", "fault", "b", "mtd-rfs."}, {"mtd-rfs.open", "mtd-rfs.read=", "mtd-rfs.erase=", "mtd-rfs.write="}},
        {{"bootmgr-sim", "fault", "b", "i2c-0.0x54."}, {"i2c-0.0x54.absent", "i2c-0.0x54.read=", "i2c-0.0x54.write="}},
        {{"bootmgr-sim", "init", "b", "--erase-size", "ker"}, {"kernel="}},
        {{"bootmgr-sim", "eeprom", "b", "usb"}, {"usb-enable"}},
        {{"bootmgr-sim", "usb", "b", ""}, {"insert", "eject", "mount-after"}},
        {{"bootmgr-sim", "campaign", ""}, {"power-cut", "faults"}},
    };
    for (const CompletionCase& c : cases) {
        // The last two words label each case, such as "--kind" followed by an empty word.
        SCOPED_TRACE(c.words[c.words.size() - 2] + " " + c.words.back());
        // completions is called in the test's own process, not through the program.
        const std::vector<std::string> offered = completions(c.words);
        for (const std::string& word : c.offered) EXPECT_THAT(offered, ::testing::Contains(word));
    }
}

// Every option a command's page names is offered after the command.
TEST(SimCompletionTest, OffersEveryOptionOfEveryCommand) {
    // Every --option the page mentions must be offered; demo is not in this list.
    for (const char* command : {"init", "run", "status", "env", "settings", "eeprom", "fault", "usb", "campaign", "log"}) {
        SCOPED_TRACE(command);
        const std::string help = sim_cli({command, "--help"}).output;
        std::vector<std::string> words = {"bootmgr-sim", command, "b", "--"};
        // campaign takes its kind before any option, so power-cut stands where the other commands
        // take a board.
        if (std::string(command) == "campaign") words = {"bootmgr-sim", command, "power-cut", "--"};
        const std::vector<std::string> offered = completions(words);
        // The pattern matches whole option names with hyphens, such as --erase-size, and also
        // picks up --help if a page mentions it.
        const std::regex option("--[a-z][a-z-]*");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
            EXPECT_THAT(offered, ::testing::Contains(it->str()));
    }
}

}  // namespace
