// The rescue menu, the diagnostics entry, the USB install chooser and the XMODEM
// rescue on a scripted console. Each scenario runs as a fresh process, so that
// the developer-images answer is decided anew, as at a power-on.
#include "rescue/rescue_menu.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "os/os.h"
#include "rescue/serial_download.h"
#include "sim/eeprom.h"
#include "support/board_fixture.h"
#include "support/console_texts.h"
#include "support/images.h"
#include "support/signing.h"
#include "system/boot_settings.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// The menu lists only X, P, R and E, but other keys also run actions, so the tests compare the
// console byte for byte against this exact text.
const std::string kMenu =
    "Please select one of the following options:\n"
    "\tX) Use xmodem 1K to serial download an image\n"
    "\tP) Physical presence (low security mode)\n"
    "\tR) Reboot\n"
    "\tE) Exit\n";
// The prompt starts with a line end, so after the menu or after an answer it always opens a fresh
// line.
const std::string kPrompt = "\nOption? : ";
// The menu's d key prints this same refusal, and so does the diagnostics entry on a switch whose
// root file system is signed for production.
const std::string kRefusal =
    "Standalone diags cannot be run on a secured switch\nPlease establish physical presence first\n";
// The diagnostics entry asks this before it boots; in the expected output only a line end follows
// it, never the typed answer.
const std::string kErasePrompt = "Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ";

// Scenarios build the board state with put() and sim::script_input() first, then call run(). Every
// run goes through run_started, so the code under test starts in a new process.
class RescueTest : public BoardTest {
  protected:
    // The code in a fresh process started as start-up would leave it; its exit status is the result.
    Outcome run(const std::function<int()>& body) {
        return run_started([&] {
            // Boot settings are read before the body, as at start-up, so any decision that depends
            // on them matches a real power-on.
            read_boot_settings();
            return body();
        });
    }
    // The application record wraps the demo application's archive and carries the production
    // signature, so the policy accepts it without asking a question. The id is passed through
    // unchanged.
    std::vector<uint8_t> signed_app(uint32_t id) {
        return make_signed_record(kTypeApplication, make_archive(dir_, demo_application()), TestKey::production, id);
    }
    // A root file system signed for production: the switch does not run developer images.
    void secure() { put("/dev/mtd-rfs", make_signed_record(kTypeRootFs, std::string(600, 'r'), TestKey::production)); }
    // A receiver that hears no sender: it leaves /tmp as it was (lrzsz's own rx runs in the console tests).
    void silent_receiver() { ASSERT_TRUE(sim::write_file(path("/usr/bin/rx"), "#!/bin/sh\nexit 1\n", 0755)); }
};

TEST_F(RescueTest, KeysAreTakenInEitherCaseAndAnUnknownKeyAsksAgain) {
    // "z" is unknown, "v" is an action that lists versions and "E" exits. The expected text shows
    // the echo in lower case but the error in upper case, so keys are upper-cased before they are
    // matched.
    sim::script_input(1, "zvE");
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 1);
    // Everything before the versions listing must match exactly. The listing itself is not
    // compared.
    const size_t versions = out.console.find("Installed images versions");
    ASSERT_NE(versions, std::string::npos);
    EXPECT_EQ(out.console.substr(0, versions), "Entering Rescue Mode.\n" + kMenu + kPrompt + "z\n" +
                                                   "unknown option \"Z\". Please try again\n" + kPrompt + "v\n");
    // After an action the menu is listed again; the mode's banner is not.
    EXPECT_EQ(out.console.substr(out.console.size() - (kMenu + kPrompt + "E\n").size()), kMenu + kPrompt + "E\n");
}

TEST_F(RescueTest, TheInterruptKeyAtThePromptAsksAgainWithoutTheMenu) {
    // An interrupt at 1 s ends the prompt with a bare line end and the prompt returns without the
    // menu. The lower-case "e" at 2 s then exits.
    sim::script_sigint(1);
    sim::script_input(2, "e");
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.console, "Entering Rescue Mode.\n" + kMenu + kPrompt + "\n" + kPrompt + "e\n");
}

TEST_F(RescueTest, AClosedConsoleLeavesTheMenuAsExitDoes) {
    // With nothing scripted, the console reads as closed. The menu ends with status 1, the same
    // status E gives.
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.console, kRescueMenuOnClosedConsole);
}

TEST_F(RescueTest, RebootWaitsASecondBeforeTheSwitchReboots) {
    // Reboot ends the menu with status 0, and reboot is the only command run.
    sim::script_input(1, "r");
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(commands(), Strings{"reboot"});
    // The key at 1 s, the menu's second and reboot_switch's own second.
    EXPECT_THAT(file_contents(path("/events.log")), HasSubstr("3.000 system reboot"));
}

TEST_F(RescueTest, TheUnlistedKeysAndPhysicalPresenceRunTheirActionsAndTheMenuComesBack) {
    // Securing the switch makes d refuse. With no stick, u lists no files, so its chooser prints
    // only its question and q quits. The answer n declines physical presence.
    secure();
    sim::script_input(1, "u");
    sim::script_input(2, "q\r");
    sim::script_input(3, "p");
    sim::script_input(4, "n");
    sim::script_input(5, "d");
    sim::script_input(6, "E");
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 1);
    // Each action must be followed by the full menu again. The << prints which text was missing.
    for (const std::string& text :
         {"u\nChoose file number to install (q to quit): q\n" + kMenu,
          "p\nWARNING: the following test is used to determine physical presence and if completed will put the "
          "switch in low security mode.\nDo you wish to continue y/N? n\n" +
              kMenu,
          "d\n" + kRefusal + kMenu})
        EXPECT_THAT(out.console, HasSubstr(text)) << text;
}

TEST_F(RescueTest, TheDiagnosticsEntryRefusesASecuredSwitchWithoutAQuestion) {
    // The refusal comes before any question, so the scripted y is never read, nothing is run and
    // the status is 0.
    secure();
    sim::script_input(1, "y");
    Outcome out = run(diags_entry);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, kRefusal);
    EXPECT_THAT(commands(), IsEmpty());
}

TEST_F(RescueTest, TheEraseQuestionDecidesWhetherUserIsErasedBeforeTheDiagnosticsBoot) {
    // Each case sets either developer images or low security mode together with one answer. The
    // answer decides whether the user partition is erased.
    const struct {
        const char* description;
        bool developer_images;  // else low security mode
        std::string key;
        std::string first_lines;
        bool erased;
    } cases[] = {
        {"developer images, n", true, "n", "NOTE: switch running developer signed images\n", false},
        {"low security mode, Enter", false, "\r", "", false},
        {"low security mode, closed console", false, "", "", false},
        {"developer images, Y", true, "Y", "NOTE: switch running developer signed images\n", true},
        {"low security mode, y", false, "y", "", true},
    };
    // The diagnostics archive holds one script that echoes "diag"; the expected output shows the
    // record being launched from the rescue partition.
    const std::vector<uint8_t> diagnostics =
        make_record(kTypeDiagnostics, make_archive(dir_, {{"mpdiag.elf.strip", "#!/bin/sh\necho diag\n"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Reattaching gives each case a new console script, and clear_observations keeps
        // commands() to this case alone.
        reattach();
        clear_observations();
        if (c.developer_images) {
            // A root file system record without a production signature makes the switch report
            // developer images, as the expected NOTE line shows. The low-security marker is
            // removed, so only that one relaxation holds.
            put("/dev/mtd-rfs", make_record(kTypeRootFs, std::string(600, 'r')));
            ::unlink(path("/tmp/lowsec").c_str());
        } else {
            secure();
            // Together with a production-signed root file system, the marker file leaves low
            // security mode as the only relaxation, and no NOTE line is printed.
            put("/tmp/lowsec", "wexlinor\n");
        }
        // This file stands for saved data. Whether it survives shows whether the erase ran.
        put("/user/config", "saved");
        put("/dev/mtd-rescue", diagnostics);
        // An empty key scripts nothing, so the console reads as closed. Only "y" and "Y" erase; a
        // closed console and Enter both count as no.
        if (!c.key.empty()) sim::script_input(1, c.key);
        Outcome out = run(diags_entry);
        EXPECT_THAT(out.console, HasSubstr("Booting diags image...\nLaunching diagnostics image\n"));
        const std::string erase = c.erased ? "unmount filesystem\n\nErasing filesystem for clean install\nMounting...\n"
                                             "creating default filesystem\n"
                                           : "";
        // Everything before the boot line is the optional NOTE, the question, a line end and, when
        // erasing, the erase messages.
        EXPECT_EQ(out.console.substr(0, out.console.find("Booting diags image...\n")),
                  c.first_lines + kErasePrompt + "\n" + erase);
        EXPECT_EQ(exists("/user/config"), !c.erased);
        EXPECT_EQ(exists("/user/images"), c.erased);  // made again only by the erase's commands
        const Strings erase_commands = {"/bin/umount /user &> /dev/null", "flash_eraseall /dev/mtd-user-char",
                                        "/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null",
                                        "mkdir /user/images &> /dev/null"};
        const Strings ran = commands();
        // For an erase, the first four commands must be exactly the erase sequence. In the other
        // cases the vector is compared with itself, so only the Contains check below says anything
        // about them.
        EXPECT_EQ(Strings(ran.begin(), ran.begin() + std::min<size_t>(ran.size(), 4)),
                  c.erased ? erase_commands : Strings(ran.begin(), ran.begin() + std::min<size_t>(ran.size(), 4)));
        // flash_eraseall must be among the commands exactly when the answer was yes.
        const Matcher<const Strings&> erases = Contains(erase_commands[1]);
        EXPECT_THAT(ran, c.erased ? erases : Not(erases));
    }
}

class UsbChooserTest : public RescueTest {
  protected:
    // The stick's regular files (links to them count) in the directory's own order, as the switch walks it.
    Strings listed() {
        // This mirrors the chooser's listing. stat() follows symbolic links, so a link to a
        // regular file counts, while folders and a missing directory add nothing.
        Strings names;
        const std::string stick = path("/mnt/usb");
        DIR* dir = ::opendir(stick.c_str());
        // readdir gives the directory's own order, not an alphabetical one, so tests must take
        // names from here rather than assume an order.
        while (struct dirent* e = dir ? ::readdir(dir) : nullptr) {
            struct stat st;
            if (::stat((stick + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
        }
        if (dir) ::closedir(dir);
        return names;
    }
    std::string listing() {
        std::string text;
        // Files are numbered from 1. With no files, the text is only the question, as when the
        // stick holds only folders.
        int n = 0;
        // Appended piece by piece: GCC 12 at -O3 takes the chain of + for an overlapping copy.
        for (const std::string& name : listed())
            text.append("\t").append(std::to_string(++n)).append(": ").append(name).append("\n");
        return text + "Choose file number to install (q to quit): ";
    }
};

TEST_F(UsbChooserTest, TheSecondListedFileIsInstalledAndLogged) {
    ::mkdir(path("/mnt/usb/folder").c_str(), 0755);
    put("/mnt/usb/first.img", signed_app(0x01000000));
    put("/mnt/usb/second.img", signed_app(0x02000000));
    ASSERT_EQ(::symlink("first.img", path("/mnt/usb/link").c_str()), 0);
    ASSERT_EQ(listed().size(), 3u);  // the link counts, the folder does not
    // The name is taken from the directory order, because "2" picks whatever readdir yields
    // second.
    const std::string second = listed()[1];
    sim::script_input(1, "2\r");
    // The "1" line at 2 s answers the install step, and the chosen file ends up as image1.
    sim::script_input(2, "1\n");
    Outcome out = run(usb_install_chooser);
    // A completed install ends the chooser with status 1, while quitting and bad numbers end it
    // with 0.
    EXPECT_EQ(out.exit_status, 1);
    const std::string chosen = listing() + "2\nInstalling " + second + "\n";
    EXPECT_EQ(out.console.substr(0, chosen.size()), chosen);
    // The installed image is a byte-for-byte copy of the chosen file, so a followed link would
    // copy its target.
    EXPECT_EQ(file_contents(path("/user/images/image1")), file_contents(path("/mnt/usb/" + second)));
    const std::string log = file_contents(path("/user/install.log"));
    EXPECT_THAT(log, StartsWith("File /mnt/usb/" + second + " installed from USB at "));
}

// A name may hold any byte but '/': control characters show as escapes on the console
// and in the install log, so that a name forges no line and sends the terminal nothing.
TEST_F(UsbChooserTest, ControlCharactersInANameShowAsEscapes) {
    // The name embeds a line end, a carriage return, a tab and an escape sequence. The install log
    // entry would otherwise look like two records.
    const std::string name = "a\nFile FORGED installed from USB at 00:00:00\r\t\x1b[2J.img";
    const std::string shown = "a\\nFile FORGED installed from USB at 00:00:00\\r\\t\\x1b[2J.img";
    put("/mnt/usb/" + name, signed_app(0x01000000));
    sim::script_input(1, "1\r");
    sim::script_input(2, "1\n");
    Outcome out = run(usb_install_chooser);
    EXPECT_EQ(out.exit_status, 1);
    const std::string chosen =
        "\t1: " + shown + "\nChoose file number to install (q to quit): 1\nInstalling " + shown + "\n";
    EXPECT_EQ(out.console.substr(0, chosen.size()), chosen);
    EXPECT_THAT(out.console, HasSubstr("Updating install log. File /mnt/usb/" + shown + " installed from USB at "));
    const std::string log = file_contents(path("/user/install.log"));
    EXPECT_THAT(log, StartsWith("File /mnt/usb/" + shown + " installed from USB at "));
    // The log must hold exactly one line, which shows the embedded line end was escaped there too.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(UsbChooserTest, NumbersThatNameNoFileAndQuittingInstallNothing) {
    ::mkdir(path("/mnt/usb/folder").c_str(), 0755);
    put("/mnt/usb/only.img", signed_app(0x01000000));
    // Each case gives the timed keystrokes and the exact console text after the listing. An empty
    // byte string marks an interrupt.
    const struct {
        const char* description;
        std::vector<std::pair<double, std::string>> typed;
        std::string after_listing;
    } cases[] = {
        {"zero", {{1, "0\r"}}, "0\n"},
        {"negative", {{1, "-3\r"}}, "-3\n"},
        {"past the last file", {{1, "2\r"}}, "2\n"},
        {"letters, then Q", {{1, "abc\r"}, {2, "Quit\r"}}, "abc\nInvalid file number abc. Try again pleas\nQuit\n"},
        {"2^32 + 1, which an int would wrap to 1",
         {{1, "4294967297\r"}, {2, "q\r"}},
         "4294967297\nInvalid file number 4294967297. Try again pleas\nq\n"},
        {"-2^31 - 1",
         {{1, "-2147483649\r"}, {2, "q\r"}},
         "-2147483649\nInvalid file number -2147483649. Try again pleas\nq\n"},
        {"an interrupt does not end the prompt", {{1, ""}, {3, "q\r"}}, "\aq\n"},
        {"a closed console", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        reattach();
        for (const auto& [at, bytes] : c.typed) {
            if (bytes.empty())
                sim::script_sigint(at);
            else
                sim::script_input(at, bytes);
        }
        // The wrapper turns three conditions into status 0: the chooser returned 0, the working
        // directory can be read, and it maps back to /tmp.
        Outcome out = run([] {
            const int result = usb_install_chooser();
            char cwd[4096];
            // The chooser leaves the stick's folder on every path.
            return result == 0 && ::getcwd(cwd, sizeof cwd) && sim::board().unmap(cwd) == "/tmp" ? 0 : 1;
        });
        EXPECT_EQ(out.exit_status, 0);
        EXPECT_EQ(out.console, listing() + c.after_listing);
        // No case may produce an installed image.
        EXPECT_FALSE(exists("/user/images/image1"));
    }
}

TEST_F(UsbChooserTest, AStickWithOnlyFoldersListsNothingAndAMissingOneIsReported) {
    ::mkdir(path("/mnt/usb/a").c_str(), 0755);
    ::mkdir(path("/mnt/usb/b").c_str(), 0755);
    // With only folders, the listing is just the question, and "1" is past the last file, so the
    // chooser ends with 0.
    sim::script_input(1, "1\r");
    Outcome out = run(usb_install_chooser);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, "Choose file number to install (q to quit): 1\n");

    ::rmdir(path("/mnt/usb/a").c_str());
    ::rmdir(path("/mnt/usb/b").c_str());
    ::rmdir(path("/mnt/usb").c_str());
    // Once the stick directory itself is gone, opendir fails and the chooser prints one line and
    // returns 0 without asking.
    out = run(usb_install_chooser);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, "Unable to open USB directory. Quitting\n");
}

// Shown when the line switches to 115200 bps for the transfer. The chooser then waits for Enter.
const std::string kToFast =
    "       Change the baud rate to 115200 bps and hit the <ENTER> key\n"
    "       before initiating the download.\n";
const std::string kToSlow = "       Change the baud rate back to 9600 bps, hit the <ENTER> key\n";
// The reminders start with CR LF and end with a lone CR. In each test below, every reminder
// appears at most once in the expected output.
const std::string kFastReminder =
    "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r";
const std::string kSlowReminder = "\r\n    ... Waiting for the <ENTER> key to be hit...\r";

TEST_F(RescueTest, TheDownloadWaitsForEnterAtEachRateAndInstallsNothingWhenNoFileCame) {
    // The stubbed rx exits without writing /tmp/image, so there is nothing to install afterwards.
    silent_receiver();
    sim::script_input(0.5, "ab");   // keys before the terminal was switched: dropped, one a second
    sim::script_input(12.5, "\r");  // after the first reminder
    sim::script_input(13.5, "\r");  // at the restored rate only a line feed counts
    sim::script_input(26.5, "\n");
    // The timeline expects rx to start at 13.000, when the 12.5 s carriage return is seen. At the
    // restored 9600 bps, the carriage return at 13.5 s is ignored and the line feed at 26.5 s
    // restores line mode at 27.000. Keys are seen on whole seconds.
    Outcome out = run(xmodem_rescue);
    // No file arrived, so xmodem_rescue returns 0 and installs nothing.
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, "Running xmodem rescue.....\n" + kToFast + kFastReminder + kToSlow + kSlowReminder);
    Strings line;
    for (const std::string& e : sim::board().events())
        if (e.find(" serial ") != std::string::npos || e.find(" system ") != std::string::npos) line.push_back(e);
    // The saved rate at once, the saved line once the key has come.
    EXPECT_EQ(line, (Strings{"0.000 serial ttyS0 115200 bps raw", "13.000 system /usr/bin/rx /tmp/image",
                             "13.000 serial ttyS0 9600 bps raw", "27.000 serial ttyS0 9600 bps line mode"}));
}

// A transfer that ended early: the sender goes on with its blocks, which hold line feeds and
// menu keys. They are dropped until a line feed comes alone; then the menu answers the person.
TEST_F(RescueTest, WhatTheSenderStillSendsIsDroppedUntilALineFeedComesAlone) {
    silent_receiver();
    // x at 1 s raises the rate, and the carriage return at 2 s starts rx and drops back to 9600
    // bps raw.
    sim::script_input(1, "x");
    sim::script_input(2, "\r");
    // The bytes are a leftover transfer block. They and the line feed at 3.5 s, in the same
    // second, must all be discarded.
    sim::script_input(3.2, std::string("\x02\x03\xfcr\nd\x1c\x1ay\n\x00\x04", 12));
    sim::script_input(3.5, "\n");  // in the same second as the block: not the person's
    // The line feeds at 5.5 s come in a second of their own. The line returns to line mode at
    // 6.000 and the menu is shown.
    sim::script_input(5.5, "\n\n");
    sim::script_input(6.5, "v");
    sim::script_input(7.5, "e");
    Outcome out = run(rescue_menu);
    EXPECT_EQ(out.exit_status, 1);
    // "v" is the first key the menu answers, and no byte of the block ever reached it as an
    // option.
    EXPECT_THAT(out.console, HasSubstr(kToSlow + kMenu + kPrompt + "v\n"));
    EXPECT_THAT(out.console, Not(HasSubstr("unknown option")));
    Strings line;
    for (const std::string& e : sim::board().events())
        if (e.find(" serial ") != std::string::npos) line.push_back(e);
    EXPECT_EQ(line, (Strings{"1.000 serial ttyS0 115200 bps raw", "2.000 serial ttyS0 9600 bps raw",
                             "6.000 serial ttyS0 9600 bps line mode"}));
}

TEST_F(RescueTest, ALineThatHangsUpEndsBothWaitsAtOnce) {
    silent_receiver();
    // A closed console ends both waits immediately. rx still runs at 0.000 and both texts print
    // without reminders.
    Outcome out = run(xmodem_rescue);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, "Running xmodem rescue.....\n" + kToFast + kToSlow);
    EXPECT_THAT(file_contents(path("/events.log")), HasSubstr("0.000 system /usr/bin/rx /tmp/image"));
}

TEST_F(RescueTest, AnEarlierDownloadStillInTmpIsInstalledAndLogged) {
    silent_receiver();
    // The stub rx leaves this earlier file in place, and the rescue installs it as if it had just
    // been downloaded.
    put("/tmp/image", signed_app(0x01000000));
    sim::script_input(1, "\r");
    sim::script_input(2, "\n");
    // The "2" line picks the image slot: the file lands in image2 and the EEPROM's boot-image
    // setting becomes "2".
    sim::script_input(3, "2\n");
    Outcome out = run(xmodem_rescue);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_THAT(out.console, HasSubstr(kToSlow + "\nExtracting images"));
    EXPECT_EQ(file_contents(path("/user/images/image2")), file_contents(path("/tmp/image")));
    EXPECT_THAT(file_contents(path("/user/install.log")), StartsWith("File image installed from xmodem at "));
    std::string value, error;
    ASSERT_TRUE(sim::eeprom::show(board(), "boot-image", &value, &error)) << error;
    EXPECT_EQ(value, "2");
}

TEST_F(RescueTest, TheDownloadLineIsRaw8N1At115200AndTheRestoreBringsBackTheSavedLine) {
    // The console starts with parity, two stop bits, 7-bit characters, hang-up on close, flow
    // control, input stripping, two local flags and VMIN 1. These settings show what the
    // preparation overrides and what it keeps.
    struct termios console {};
    os::tcgetattr(0, &console);
    console.c_cflag |= PARENB | CSTOPB | HUPCL;
    console.c_cflag = (console.c_cflag & ~CSIZE) | CS7;
    console.c_iflag |= IXON | ISTRIP;
    console.c_lflag |= IEXTEN | ECHOK;
    console.c_cc[VMIN] = 1;
    os::tcsetattr(0, TCSANOW, &console);
    sim::script_input(1, "\r");
    // The carriage return at 1 s ends the wait for Enter. The return value is the port's
    // descriptor, and a negative value means failure.
    const int port = serial_prepare_download();
    ASSERT_GE(port, 0);
    struct termios line {};
    os::tcgetattr(port, &line);
    EXPECT_EQ(cfgetispeed(&line), B115200);
    EXPECT_EQ(cfgetospeed(&line), B115200);
    // The port must be 8N1 at 115200 with hang-up on close kept. Input keeps only IGNBRK, output
    // processing is off, and IEXTEN and ECHOK are kept while every other local flag is cleared.
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CSIZE | HUPCL), CS8 | HUPCL);
    EXPECT_EQ(line.c_iflag, tcflag_t{IGNBRK});
    EXPECT_EQ(line.c_oflag, tcflag_t{0});
    EXPECT_EQ(line.c_lflag, tcflag_t{IEXTEN | ECHOK});
    EXPECT_EQ(line.c_cc[VMIN], 1);

    sim::script_input(2, "\n");
    // After the line feed, restore returns 1 and puts back every byte of the saved termios, not
    // just the flags checked above.
    EXPECT_EQ(serial_restore_console(port), 1);
    os::tcgetattr(port, &line);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&line), sizeof line),
              std::string(reinterpret_cast<char*>(&console), sizeof console));
    os::close(port);
}

TEST_F(RescueTest, ARestoreAfterAFailedPreparationReturnsAtOnceWithoutAWord) {
    // -1 stands for a failed preparation. Restore returns 0 without printing and without advancing
    // the simulated clock, so it never waits.
    EXPECT_EQ(serial_restore_console(-1), 0);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(sim::now_us(), 0u);
}

}  // namespace
