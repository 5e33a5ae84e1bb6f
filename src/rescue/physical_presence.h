// Low security mode and the physical-presence test that turns it on: the blue
// location LED blinks as many times as the digits of the clock's seconds add
// up to, and the person at the console must type that number. The mode is on
// while /tmp/lowsec exists (RAM: gone at the next power-on) or while the boot
// loader says lowsec=authorised.
#pragma once

#include <cstdint>

constexpr const char* kLowsecMarkerPath = "/tmp/lowsec";

// Non-zero when low security mode is on; notes the boot loader override at every query.
int lowsec_operational();

// Creates (on non-zero) or removes the marker. 0 when done; -1 when the marker
// could not be created whole (reported, and no marker is left).
int set_lowsec_marker(uint8_t on);

// The test at the console, or the question to leave the mode when it is on.
// 1 when the mode was enabled, kept or disabled; 0 when the person declined, the
// test was interrupted or the marker could not be made. Reboots after the third
// wrong answer.
int physical_presence_test();
