// The physical-presence test that turns low security mode on: the blue location
// LED blinks as many times as the digits of the clock's seconds add up to, and
// the person at the console must type that number.
#pragma once

// The test at the console, or the question to leave the mode when it is on.
// 1 when the mode was enabled, kept or disabled; 0 when the person declined, the
// test was interrupted or the marker could not be made. Reboots after the third
// wrong answer.
int physical_presence_test();
