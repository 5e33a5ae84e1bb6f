/*
 * Checks the console prompts against input scripted in virtual time. Each case calls restart() to
 * reattach the simulator, queues bytes at given seconds and an optional interrupt with script(),
 * then calls one prompt function. It checks that function's answer, everything echoed to the
 * console and, for the timed prompt, the virtual clock when the answer was taken. After each line
 * or key read, line_mode_with_echo() confirms the terminal is back in canonical mode with echo on.
 */
#include "console/console_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "support/board_fixture.h"

namespace {

using namespace std::string_literals;

struct Input {
    double at_seconds;
    std::string bytes;
};

class ConsolePromptTest : public BoardTest {
  protected:
    // Each Input is delivered at its own virtual time. A negative sigint_at schedules no
    // interrupt.
    void script(const std::vector<Input>& inputs, double sigint_at = -1) {
        for (const Input& in : inputs) sim::script_input(in.at_seconds, in.bytes);
        if (sigint_at >= 0) sim::script_sigint(sigint_at);
    }
    // A fresh power-on of the console: no input left, clock at 0, output cleared.
    void restart() {
        std::string error;
        // A failed ASSERT here returns only from restart(), not from the test that called it.
        ASSERT_TRUE(sim::attach(dir_, {}, &error)) << error;
    }
    bool line_mode_with_echo() {
        struct termios t;
        // The settings of descriptor 0 are read, so the check covers the terminal the prompts read
        // from.
        os::tcgetattr(0, &t);
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
};

struct TimedCase {
    const char* description;
    std::vector<Input> inputs;
    double sigint_at;
    int answer;
    std::string output;
    // The expected value of sim::now_us(), given in seconds.
    double seconds;  // virtual time when the answer was taken
};

TEST_F(ConsolePromptTest, AskYesNoTimedTakesTheFirstByteOfALineAndCountsSilenceAsNo) {
    const std::string timeout = "\nTimeout. Assuming \"no\".\n";
    // The newline left after the first byte of a line is read by the next question as an answer of
    // its own. That is why "Y\n" prints two extra prompts. In "each new question waits 5 s again",
    // x arrives at 1 s and the leftover newline asks again at 1 s, so the timeout comes at 1 + 5 =
    // 6 s.
    const TimedCase cases[] = {
        {"y and Enter", {{1, "y\n"}}, -1, 1, "Q? (y/n) ", 1},
        {"n and Enter", {{2, "n\n"}}, -1, 0, "Q? (y/n) ", 2},
        {"Y and Enter ask twice more, then y", {{1, "Y\n"}, {3, "y\n"}}, -1, 1, "Q? (y/n) (y/n) (y/n) ", 3},
        {"only the first byte counts", {{1, "yes\n"}}, -1, 1, "Q? (y/n) ", 1},
        {"an answer just in time", {{4.9, "y\n"}}, -1, 1, "Q? (y/n) ", 4.9},
        {"silence: 5 s, then no", {{60, "y\n"}}, -1, 0, "Q? (y/n) " + timeout, 5},
        {"each new question waits 5 s again", {{1, "x\n"}, {60, "y\n"}}, -1, 0, "Q? (y/n) (y/n) (y/n) " + timeout, 6},
        {"a closed console is no at once", {}, -1, 0, "Q? (y/n) " + timeout, 0},
        {"a closed console after a wrong answer", {{1, "Y"}}, -1, 0, "Q? (y/n) (y/n) " + timeout, 1},
        {"the interrupt key is no", {{60, "y\n"}}, 2, 0, "Q? (y/n) " + timeout, 2},
    };
    for (const TimedCase& c : cases) {
        SCOPED_TRACE(c.description);
        // Restarting resets the clock to 0 for each case, so the expected seconds are measured
        // from the start of the case.
        restart();
        script(c.inputs, c.sigint_at);
        EXPECT_EQ(ask_yes_no_timed("Q? "), c.answer);
        EXPECT_EQ(console(), c.output);
        EXPECT_EQ(sim::now_us(), static_cast<uint64_t>(c.seconds * 1e6));
    }
}

TEST_F(ConsolePromptTest, AskYesNoTimedLeavesTheRestOfTheLineForTheNextQuestion) {
    // B reads the newline left over from A's line first, so it asks again before it takes n at 2
    // s.
    script({{1, "y\n"}, {2, "n\n"}});
    EXPECT_EQ(ask_yes_no_timed("A? "), 1);
    EXPECT_EQ(ask_yes_no_timed("B? "), 0);
    EXPECT_EQ(console(), "A? (y/n) B? (y/n) (y/n) ");
}

struct LineCase {
    const char* description;
    // The buffer size given to read_line(), which includes room for the terminating NUL.
    size_t size;
    std::string keys;
    std::string text;
    std::string echo;
};

TEST_F(ConsolePromptTest, ReadLineEditsInPlaceAndEchoesOnlyWhatChanged) {
    const std::string esc = "\x1b";
    // In the expected echo, \b moves the cursor left, and after an edit the rest of the line is
    // redrawn and then backed over. For example, "ac", Ctrl-B and b echoes ac, then \b, then bc,
    // then \b, leaving the cursor before c. A deletion redraws the tail followed by a space to
    // blank the last character.
    const LineCase cases[] = {
        {"plain text, Enter", 32, "abc\r", "abc", "abc\n"},
        {"line feed ends too", 32, "abc\n", "abc", "abc\n"},
        {"size 8 takes 7 characters, the eighth rings", 8, "12345678\n", "1234567", "1234567\a\n"},
        {"Ctrl-B then insert", 32,
         "ac\x02"
         "b\n",
         "abc", "ac\bbc\b\n"},
        {"the cursor stays before c", 32,
         "ac\x02"
         "bX\n",
         "abXc", "ac\bbc\bXc\b\n"},
        {"Ctrl-A then Ctrl-D", 32, "abc\x01\x04\n", "bc", "abc\b\b\bbc \b\b\b\n"},
        {"Backspace in the middle", 32, "abc\x02\x7f\n", "ac", "abc\b\bc \b\b\n"},
        {"Backspace (8) at the end", 32, "abc\b\n", "ab", "abc\b \b\n"},
        {"Backspace at the start does nothing", 32,
         "\x7f"
         "a\x01\b\n",
         "a", "a\b\n"},
        {"Ctrl-F at the end does nothing", 32, "a\x06\n", "a", "a\n"},
        {"Ctrl-D at the end does nothing", 32, "a\x04\n", "a", "a\n"},
        {"Ctrl-F moves right over a character", 32, "ab\x01\x06X\n", "aXb", "ab\b\baXb\b\n"},
        {"a modified right arrow moves right by one", 32, "ab\x01" + esc + "[1;5CX\n", "aXb", "ab\b\baXb\b\n"},
        {"left arrow", 32, "ab" + esc + "[DX\n", "aXb", "ab\bXb\b\n"},
        {"up arrow does nothing", 32, "ab" + esc + "[Ac\n", "abc", "abc\n"},
        {"ESC then Delete deletes before the cursor", 32, "ab" + esc + "\x7f\n", "a", "ab\b \b\n"},
        {"ESC then a plain byte", 32, esc + "x\n", "x", "x\n"},
        {"tab rings the bell", 32, "a\tb\n", "ab", "a\ab\n"},
        {"NUL rings the bell", 32, "a\0b\n"s, "ab", "a\ab\n"},
        {"bytes from 128 up are text", 32, "\xe9\n", "\xe9", "\xe9\n"},
        {"Ctrl-C breaks and keeps the text", 32,
         "ab\x03"
         "cd\n",
         "ab", "ab <break>\n"},
        {"the end of input ends the line", 32, "ab", "ab", "ab"},
        {"inserting into a full line rings", 4, "abc\x01X\n", "abc", "abc\b\b\b\a\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.description);
        restart();
        script({{0, c.keys}});
        // The buffer is filled with 0x55 so that the NUL-padding check below shows read_line()
        // cleared every byte after the text, not just one terminator.
        std::string buffer(c.size, '\x55');
        // read_line() returns the buffer it was given.
        EXPECT_EQ(read_line(buffer.data(), c.size), buffer.data());
        EXPECT_EQ(std::string(buffer.c_str()), c.text);
        EXPECT_EQ(buffer.find_first_not_of('\0', c.text.size()), std::string::npos) << "NUL-padded to the end";
        EXPECT_EQ(console(), c.echo);
        EXPECT_TRUE(line_mode_with_echo());
    }
}

TEST_F(ConsolePromptTest, ReadLineRingsForTheInterruptKeyAndGoesOn) {
    // The interrupt comes at 2 s while the read is waiting. It rings the bell, and the read goes
    // on and takes x at 5 s.
    script({{5, "x\n"}}, 2);
    char buffer[16];
    read_line(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(console(), "\ax\n");
}

TEST_F(ConsolePromptTest, ReadKeyReadsOneKeyWithoutEchoAndRestoresTheLineMode) {
    script({{1, "ab\n"}});
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(read_key(), 'b');
    EXPECT_TRUE(line_mode_with_echo());
    // read_key() echoes nothing, unlike read_line().
    EXPECT_EQ(console(), "");
    restart();
    script({{5, "z"}}, 1);
    // The interrupt at 1 s makes the first read return 0. The z scheduled for 5 s is still
    // delivered to the next read.
    EXPECT_EQ(read_key(), 0) << "interrupted";
    EXPECT_EQ(read_key(), 'z');
    EXPECT_EQ(read_key(), 0) << "end of input";
    EXPECT_TRUE(line_mode_with_echo());
}

struct KeyCase {
    std::string keys;
    int answer;
    std::string output;
};

// Only y and Y answer yes. Whatever key was read is echoed, followed by a newline, so Enter shows
// as two newlines.
TEST_F(ConsolePromptTest, AskYesNoKeyIsYesOnlyForY) {
    const KeyCase cases[] = {
        {"y", 1, "Install? y/N? y\n"}, {"Y", 1, "Install? y/N? Y\n"},
        {"n", 0, "Install? y/N? n\n"}, {"\n", 0, "Install? y/N? \n\n"},
        {"x", 0, "Install? y/N? x\n"}, {"", 0, "Install? y/N? \n"},  // no key: no byte echoed
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.keys);
        restart();
        // With no input scripted at all, the console is at its end and no byte is echoed.
        if (!c.keys.empty()) script({{1, c.keys}});
        EXPECT_EQ(ask_yes_no_key("Install?"), c.answer);
        EXPECT_EQ(console(), c.output);
    }
}

}  // namespace
