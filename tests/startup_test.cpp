/*
 * Runs boot_main and reboot_switch in a simulated board whose clock is fixed, and checks the
 * console text and the commands run. A new board sets the system clock with date, mounts the user
 * file system in sync mode, runs the summary scan, tries both slots and ends in a reboot. The scan
 * runs only while its marker is absent, and a failed scan is reported without stopping the boot.
 * format_date_command is tested on its own with raw clock bytes.
 */
#include "boot/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/console_texts.h"
#include "support/images.h"
#include "system/reboot.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The board's clock for these tests, and the line the date tool prints as it sets the system clock.
constexpr char kClock[] = "1796751045000";  // 2026-12-08 17:30:45 UTC
constexpr char kDateLine[] = "Tue Dec  8 17:30:45 UTC 2026\n";

class StartupTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Every test starts from the same clock, so the console always begins with kDateLine.
        configure("clock", kClock);
    }
};

TEST_F(StartupTest, ANewBoardWalksTheWholeOrderAndReboots) {
    Outcome out = run_to_end(boot_main);
    EXPECT_EQ(out.exit_status, 0);
    // The key check made both key files from the built-in keys, silently.
    EXPECT_EQ(file_contents(path("/user/production_key.pub.pem")).size(), 464u);
    EXPECT_EQ(file_contents(path("/user/development_key.pub.pem")).size(), 464u);
    EXPECT_EQ(out.console, kDateLine +
                               std::string("Booting image '1'\n"
                                           "Failed to open Application image 1. Trying image 2.\n"
                                           "Failed to open Application image 2.\n") +
                               kRescueMenuOnClosedConsole);
    // The date command comes first, then the mount, then the scan, with the reboot last.
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"date 120817302026.45\\n", "/bin/mount -o sync -t jffs2 /dev/mtd-user /user",
                                        "/bin/summary-scan", "reboot"}));
}

TEST_F(StartupTest, TheSummaryScanRunsOnlyWithoutItsMarker) {
    run_to_end(boot_main);  // the scan leaves its marker behind
    clear_observations();
    run_to_end(boot_main);
    EXPECT_THAT(commands(), Not(Contains("/bin/summary-scan")));
}

TEST_F(StartupTest, AFailedSummaryScanIsReportedAndTheSwitchStillBoots) {
    // A scan that exits with status 3 only prints an error line. Booting still goes on and ends in
    // a reboot.
    ASSERT_TRUE(sim::write_file(path("/bin/summary-scan"), "#!/bin/sh\nexit 3\n", 0755));
    Outcome out = run_to_end(boot_main);
    EXPECT_THAT(out.console, StartsWith(kDateLine + std::string("ERROR updating file system. Reboot recommended\n")));
    EXPECT_THAT(out.console, HasSubstr("Booting image '1'\n"));
    EXPECT_EQ(commands().back(), "reboot");
}

TEST_F(StartupTest, TheFallbackChainEndsInAReboot) {
    // Slot 1 is chosen and missing; slot 2 fails its CRC on both attempts.
    std::vector<uint8_t> bad = make_record(kTypeApplication, std::string(100, 'a'));
    // Flipping the last bit breaks the record's CRC.
    bad.back() ^= 1;
    put("/user/images/image2", bad);
    Outcome out = run_to_end(boot_main);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.console, kDateLine + std::string("Booting image '1'\n"
                                                   "Failed to open Application image 1. Trying image 2.\n"
                                                   "Image2 CRC failed, trying Image1 now.\n"
                                                   "Booting image '2'\n"
                                                   "Both image1 and image2 failed.\n"));
    EXPECT_EQ(commands().back(), "reboot");
}

TEST_F(StartupTest, RebootWaitsASecondBeforeTheCommand) {
    Outcome out = run_to_end(reboot_switch);
    EXPECT_EQ(out.exit_status, 0);
    std::vector<std::string> log = board().events();
    ASSERT_FALSE(log.empty());
    // Event times are in seconds. The first event, at 1.000, is the reboot command, so nothing is
    // logged during the wait.
    EXPECT_EQ(log.front(), "1.000 system reboot");
}

struct DateCase {
    const char* description;
    uint8_t rtc[7];  // seconds, minutes, hours, weekday, day, month, year
    const char* command;
};

// The BCD bytes print as their hex digits in the order month, day, hour, minute, "20" plus the
// year, then "." and seconds. 0x12 0x08 0x17 0x30 0x26 0x45 give 120817302026.45. The weekday
// never prints, and the 0xC5 seconds byte still prints 45.
TEST(DateCommand, ClockBytesPrintAsTheirDigitsWithTheMaskedBitsDropped) {
    const DateCase cases[] = {
        {"plain", {0x45, 0x30, 0x17, 0x02, 0x08, 0x12, 0x26}, "date 120817302026.45\n"},
        {"every bit above the masks set", {0xC5, 0xB0, 0xD7, 0xFF, 0xC8, 0xF2, 0x26}, "date 120817302026.45\n"},
        {"the year is never masked", {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x99}, "date 010100002099.00\n"},
    };
    for (const DateCase& c : cases) {
        char command[64];
        format_date_command(c.rtc, command, sizeof command);
        EXPECT_STREQ(command, c.command) << c.description;
    }
}

}  // namespace
