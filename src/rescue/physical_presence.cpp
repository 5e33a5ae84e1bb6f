/*
 * Runs the physical-presence test at the rescue console, or offers to leave low security mode when
 * it is already on. Each attempt toggles bit 0 of the LED register a counted number of times while
 * printing dots, then compares the typed number with that count. A right answer writes the
 * low-security marker. An interrupt ends the test with 0, and three wrong answers reboot the
 * switch.
 */
#include "rescue/physical_presence.h"

#include <cctype>
#include <cstdlib>

#include "console/console_prompts.h"
#include "console/interrupt.h"
#include "crypto/random.h"
#include "hw/i2c.h"
#include "os/os.h"
#include "security/low_security.h"
#include "system/reboot.h"

namespace {

constexpr int kAttempts = 3;
constexpr int kDotSteps = 11;
constexpr int kMaxBlinks = 14;  // the digits of 59

// The digits of the clock's seconds added up, 1 at least. When the clock cannot
// be read, a number in the same range that nobody at the console can learn.
int blink_count() {
    RtcTime time = {};
    if (rtc_read(time)) {
        // Adds the high and low nibbles of the first byte, so 0x47 gives 4 + 7 = 11. A byte of
        // 0x00 would give 0, which becomes 1 so that the LED blinks at least once.
        const int sum = (time[0] >> 4) + (time[0] & 0x0F);
        return sum == 0 ? 1 : sum;
    }
    unsigned char random = 0;
    RANDOM_generate(RANDOM_processContext(), &random, 1);
    // random % 14 is 0 to 13, so the fallback also gives 1 to 14.
    return 1 + random % kMaxBlinks;
}

void show_dot() {
    os::printf(".");
    os::fflush_stdout();
}

void ask(const char* question) {
    os::printf("%s", question);
    os::fflush_stdout();
}

// Reads one key and echoes it on its own line.
unsigned char answer_key() {
    const unsigned char key = read_key();
    echo_key_line(key);
    return key;
}

int offer_disabling() {
    ask("Switch is in low security mode. Confirm disabling Y/n? ");
    const unsigned char key = answer_key();
    // A zero key gives 0 and leaves the marker alone. N keeps the mode and gives 1. Any other
    // nonzero key clears the marker.
    if (key == 0) return 0;
    if (std::toupper(key) == 'N') return 1;
    set_lowsec_marker(0);  // the boot loader's override, when set, keeps the mode on regardless
    return 1;
}

// One attempt: 1 answered right, 0 answered wrong, -1 interrupted.
int attempt(uint8_t led) {
    // Only bit 0 changes. The other bits keep the value the caller read once, so every attempt
    // starts from the same register state.
    led_write(kLedRegister, static_cast<uint8_t>(led | 1));
    ask("Hit a key to start the test. The blue location LED will blink a number of times.");
    answer_key();
    const int count = blink_count();
    for (int blink = 0; blink < count; ++blink) {
        if (console_interrupted) return -1;
        show_dot();
        led_write(kLedRegister, static_cast<uint8_t>(led & ~1));
        os::sleep(1);
        led_write(kLedRegister, static_cast<uint8_t>(led | 1));
        os::sleep(1);
    }
    // Pads with two-second dots up to 11 steps, so any count up to 11 shows 11 dots and takes
    // about 22 seconds. For example, a count of 4 gives 4 blinked dots, then 7 plain ones.
    for (int step = count; step < kDotSteps; ++step) {
        if (console_interrupted) return -1;
        show_dot();
        os::sleep(2);
    }
    ask("\nHow many times did the LED blink? ");
    char line[8];
    read_line(line, sizeof line);
    if (console_interrupted) return -1;
    // Text that is not a number reads as 0, which never matches because the count is at least 1.
    return std::atoi(line) == count ? 1 : 0;
}

}  // namespace

int physical_presence_test() {
    if (lowsec_operational()) return offer_disabling();

    ask("WARNING: the following test is used to determine physical presence and if completed will put the switch in "
        "low security mode.\nDo you wish to continue y/N? ");
    if (std::toupper(answer_key()) != 'Y') return 0;

    uint8_t led = 0;
    led_read(kLedRegister, &led);
    for (int n = 1; n <= kAttempts; ++n) {
        const int result = attempt(led);
        // An interrupt ends the test at once with 0. It does not use up the attempt and does not
        // reboot.
        if (result < 0) return 0;
        if (result > 0) {
            if (set_lowsec_marker(1) != 0) {
                os::puts("Correct. Physical presence established, but low security mode could not be enabled");
                return 0;
            }
            os::puts("Correct. Physical presence established and low security mode enabled");
            return 1;
        }
        os::printf("Incorrect. Try again (attempt %d of %d)\n", n, kAttempts);
    }
    os::puts("Maximum number of test failed. Board is resetting");
    os::sleep(1);
    reboot_switch();
}
