// The physical-presence test on the virtual clock: the blink count from the
// clock's seconds, the dots and their pacing, the answers, the interrupt key
// at each check, the reset after three failures; and the question that
// leaves low security mode.
#include "rescue/physical_presence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "console/interrupt.h"
#include "hw/i2c.h"
#include "os/os.h"
#include "security/low_security.h"
#include "support/board_fixture.h"
#include "system/boot_settings.h"
#include "system/paths.h"

namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// Whole-minute base in milliseconds; clock_seconds adds its seconds to it, so the clock reads
// exactly those seconds.
constexpr long long kMinute = 1796751000000;  // 2026-12-08 17:30:00 UTC, in ms
// These strings are compared against the whole console, so they must match exactly.
const std::string kWarning =
    "WARNING: the following test is used to determine physical presence and if completed will put the switch in low "
    "security mode.\nDo you wish to continue y/N? ";
const std::string kStart = "Hit a key to start the test. The blue location LED will blink a number of times.";
const std::string kHowMany = "\nHow many times did the LED blink? ";
const std::string kCorrect = "Correct. Physical presence established and low security mode enabled\n";

class PhysicalPresenceTest : public BoardTest {
  protected:
    // Each test starts from the power-on state.
    void SetUp() override {
        BoardTest::SetUp();
        power_on();
    }
    // The buses close before the fixture's own teardown.
    void TearDown() override {
        i2c_close_buses();
        BoardTest::TearDown();
    }
    // Stands in for a power-up: opens the buses, installs the SIGINT handler with its flag
    // cleared, and resets boot settings to defaults, which leave the low security override off.
    void power_on() {
        i2c_open_buses();
        struct sigaction action {};
        action.sa_handler = on_console_interrupt;
        os::sigaction(SIGINT, &action, nullptr);
        console_interrupted = 0;
        boot_settings = BootSettings{};
    }
    // The clock reads these seconds when the start key arrives at 0.5 s.
    void clock_seconds(int seconds) {
        // Closing and reopening the buses around the reconfiguration acts as a power cycle.
        // Clearing observations makes led_blinks count only this run.
        i2c_close_buses();
        configure("clock", std::to_string(kMinute + seconds * 1000));
        power_on();
        ::unlink(path(kLowsecMarkerPath).c_str());  // RAM does not survive the power cycle
        clear_observations();
    }
    // The person agrees, presses g to start, and gives the answer.
    void person_answers(const std::string& answer, double answer_at = 1) {
        // Times are seconds on the virtual clock; the default answer at 1 s is scripted well
        // before the blinks end.
        sim::script_input(0, "y");
        sim::script_input(0.5, "g");
        sim::script_input(answer_at, answer + "\n");
    }
    // Counts "led blue on" events since the last clear_observations.
    int led_blinks() const {
        const std::vector<std::string> e = events();
        return static_cast<int>(std::count(e.begin(), e.end(), "led blue on"));
    }
};

// The count is the digit sum of the seconds, with 1 in place of 0: 49 gives 13, 59 gives 14, and
// both 0 and 10 give 1.
TEST_F(PhysicalPresenceTest, TheCountIsTheSumOfTheSecondsDigitsAndElevenDotsPaceEachAttempt) {
    struct Case {
        int seconds;
        int count;
        double ends_at;  // start key at 0.5 s, each blink 2 s and two 100 ms LED writes, each pause dot 2 s
    };
    // Each blink takes 2.2 s and prints a dot, then pause dots of 2 s each fill up to eleven. At 3
    // seconds that is 0.5 + 3 × 2.2 + 8 × 2 = 23.1 s; from 11 blinks on, no pause dots remain.
    for (const Case c : {Case{0, 1, 0.5 + 2.2 + 20}, Case{5, 5, 0.5 + 11 + 12}, Case{10, 1, 0.5 + 2.2 + 20},
                         Case{3, 3, 0.5 + 6.6 + 16}, Case{49, 13, 0.5 + 28.6}, Case{59, 14, 0.5 + 30.8}}) {
        SCOPED_TRACE("seconds " + std::to_string(c.seconds));
        clock_seconds(c.seconds);
        person_answers(std::to_string(c.count));
        EXPECT_EQ(physical_presence_test(), 1);
        EXPECT_EQ(console(), kWarning + "y\n" + kStart + "g\n" + std::string(std::max(c.count, 11), '.') + kHowMany +
                                 std::to_string(c.count) + "\n" + kCorrect);
        EXPECT_EQ(led_blinks(), c.count);
        EXPECT_NEAR(sim::now_us() / 1e6, c.ends_at, 1e-6);
        EXPECT_EQ(file_contents(path(kLowsecMarkerPath)), "wexlinor\n");
        EXPECT_EQ(lowsec_operational(), 1);
        uint8_t led = 0;
        EXPECT_EQ(led_read(kLedRegister, &led), 0x55) << "the other bits stay as read, the LED rests dark";
    }
}

TEST_F(PhysicalPresenceTest, TheAnswerIsReadForItsLeadingNumber) {
    struct Case {
        const char* answer;
        int passes;
    };
    // Only the leading number counts, after leading blanks and with leading zeros: "03", " 3" and
    // "3x" pass, while "4", an empty line and "three" fail.
    for (const Case c :
         {Case{"03", 1}, Case{"3  ", 1}, Case{"3x", 1}, Case{" 3", 1}, Case{"4", 0}, Case{"", 0}, Case{"three", 0}}) {
        SCOPED_TRACE(std::string("answer '") + c.answer + "'");
        clock_seconds(3);
        person_answers(c.answer);
        sim::script_sigint(100);  // ends the second attempt of a wrong answer
        EXPECT_EQ(physical_presence_test(), c.passes);
        EXPECT_EQ(exists(kLowsecMarkerPath), c.passes == 1);
        // The first wrong answer prints this line; a right answer never does.
        EXPECT_EQ(console().find("Incorrect. Try again (attempt 1 of 3)\n") != std::string::npos, c.passes == 0)
            << console();
    }
}

TEST_F(PhysicalPresenceTest, TheInterruptKeyEndsTheTestAtEachCheck) {
    struct Case {
        const char* when;
        double at;
        std::string console_tail;
    };
    // Dots appear as each blink or pause begins, from 0.5 s. At 2 s the first blink shows one dot.
    // At 10 s, three blinks (ended by 7.1 s) and two pause dots are shown. At 30 s all eleven have
    // ended, at 23.1 s, and the question is waiting.
    const Case cases[] = {
        {"during the first blink", 2.0, kStart + "g\n."},
        {"during the pause dots", 10.0, kStart + "g\n....."},
        {"while the answer is typed", 30.0, "..........." + kHowMany + "\a3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        clock_seconds(3);
        // The answer is scripted at 40 s, after every interrupt time, so the right answer never
        // arrives in time.
        person_answers("3", 40);  // the right answer, but after the interrupt
        sim::script_sigint(c.at);
        EXPECT_EQ(physical_presence_test(), 0);
        const std::string& out = console();
        ASSERT_GE(out.size(), c.console_tail.size());
        EXPECT_EQ(out.substr(out.size() - c.console_tail.size()), c.console_tail);
        EXPECT_FALSE(exists(kLowsecMarkerPath));
    }
}

TEST_F(PhysicalPresenceTest, ThreeWrongAnswersResetTheBoard) {
    clock_seconds(3);
    sim::script_input(0, "y");
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Attempts start 40 s apart, each after the previous attempt's dots and wrong answer have
        // ended.
        sim::script_input(0.5 + 40 * attempt, "g");  // counts 3, 7 and 5: a new count for each attempt
        sim::script_input(1 + 40 * attempt, "0\n");
    }
    // run_to_end is used because the third failure resets the board and ends the run, with exit
    // status 0.
    Outcome out = run_to_end([] { physical_presence_test(); });
    EXPECT_EQ(out.exit_status, 0);
    const std::string ending = "Incorrect. Try again (attempt 2 of 3)\n" + kStart + "g\n..........." + kHowMany +
                               "0\nIncorrect. Try again (attempt 3 of 3)\n"
                               "Maximum number of test failed. Board is resetting\n";
    ASSERT_GE(out.console.size(), ending.size());
    EXPECT_EQ(out.console.substr(out.console.size() - ending.size()), ending) << out.console;
    // 15 blinks in all, one set per attempt.
    EXPECT_EQ(led_blinks(), 3 + 7 + 5);
    EXPECT_THAT(events(), Contains("system reboot"));
    EXPECT_FALSE(exists(kLowsecMarkerPath));
}

TEST_F(PhysicalPresenceTest, DecliningTheWarningLeavesTheLedAlone) {
    // Anything but y declines, and so does no key at all.
    for (const char* key : {"n", "x", ""}) {
        SCOPED_TRACE(std::string("key '") + key + "'");
        // reattach gives each case a fresh console.
        reattach();
        sim::script_input(0, key);
        EXPECT_EQ(physical_presence_test(), 0);
        EXPECT_EQ(console(), kWarning + key + "\n");
        EXPECT_THAT(events_starting("led"), IsEmpty());
    }
}

TEST_F(PhysicalPresenceTest, InLowSecurityModeTheTestOffersToLeaveIt) {
    const std::string question = "Switch is in low security mode. Confirm disabling Y/n? ";
    const std::string note = "NOTE: Uboot low security mode override enabled\n";
    struct Case {
        const char* what;
        bool override_set;
        const char* key;
        int result;
        bool marker_after;
        std::string says;
    };
    const Case cases[] = {
        {"n keeps the mode", false, "n", 1, true, question + "n\n"},
        {"N keeps the mode", false, "N", 1, true, question + "N\n"},
        {"y leaves it", false, "y", 1, false, question + "y\n"},
        {"any other key leaves it", false, "q", 1, false, question + "q\n"},
        {"no key changes nothing", false, "", 0, true, question + "\n"},
        {"the override keeps the mode on", true, "y", 1, false, note + question + "y\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reattach();
        // The marker is set first, so the test finds the switch in low security mode.
        ASSERT_EQ(set_lowsec_marker(1), 0);
        // The override prints the NOTE line and keeps low security operational even after the
        // marker is gone.
        boot_settings.lowsec = c.override_set;
        sim::script_input(0, c.key);
        EXPECT_EQ(physical_presence_test(), c.result);
        EXPECT_EQ(console(), c.says);
        EXPECT_EQ(exists(kLowsecMarkerPath), c.marker_after);
        sim::clear_console_output();
        // Low security stays operational while the override is set or the marker remains. With the
        // override set, lowsec_operational prints the note again.
        EXPECT_EQ(lowsec_operational(), c.override_set || c.marker_after ? 1 : 0);
        EXPECT_EQ(console(), c.override_set ? note : "");
    }
}

TEST_F(PhysicalPresenceTest, AMarkerThatCannotBeMadeLeavesTheModeOff) {
    clock_seconds(3);
    // clock_seconds removed the marker, so /tmp is empty and can be removed. Creating /tmp/lowsec
    // then fails after a correct answer, and the test returns 0.
    ASSERT_EQ(::rmdir(path("/tmp").c_str()), 0);
    person_answers("3");
    EXPECT_EQ(physical_presence_test(), 0);
    const std::string ending =
        "ERROR creating file /tmp/lowsec\n"
        "Correct. Physical presence established, but low security mode could not be enabled\n";
    EXPECT_EQ(console().substr(console().size() - ending.size()), ending);
    EXPECT_EQ(lowsec_operational(), 0);
}

TEST_F(PhysicalPresenceTest, WithoutTheClockTheCountStillLiesInItsRangeAndIsNeverShown) {
    i2c_close_buses();
    // Makes the clock device absent, so the count cannot come from its seconds.
    configure("fault.i2c-0.0x68.absent", "1");
    power_on();
    person_answers("0");
    sim::script_sigint(100);
    EXPECT_EQ(physical_presence_test(), 0);
    // The count still falls within 1 to 14, the range of the digit-sum counts.
    EXPECT_GE(led_blinks(), 1);
    EXPECT_LE(led_blinks(), 14);
    const std::string out = console();
    // Counts the dots back from the question to the last non-dot character: "g\n..........."
    // followed by the question gives 11.
    const size_t dots = out.find(kHowMany) - out.find_last_not_of('.', out.find(kHowMany) - 1) - 1;
    // One dot per blink and at least eleven, as with a working clock.
    EXPECT_EQ(dots, static_cast<size_t>(std::max(led_blinks(), 11)));
}

}  // namespace
