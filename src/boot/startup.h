// The program's entry and start-up order, and the process-wide flags and
// reboot that the rest of the system uses.
#pragma once

#include <csignal>
#include <cstdint>

// Set by the SIGINT handler (the console interrupt key); polled and cleared by the menus.
extern volatile std::sig_atomic_t console_interrupted;
// The board asked for the USB stick check and the stick became ready.
extern uint8_t usb_boot_enabled;
// Set just before the other slot is tried; slot boot gives up instead of returning then.
extern uint8_t fallback_attempt;

// Waits a second, runs "reboot" and ends the process with status 0.
[[noreturn]] void reboot_switch();

void on_console_interrupt(int signal);

// The slot named by the EEPROM's boot image byte: 2 for 2, else 1.
int default_boot_slot();

// The clock setting command built from the clock's BCD bytes ("date MMDDhhmm20YY.ss\n").
void format_date_command(const uint8_t rtc[7], char* command, unsigned size);

// The whole start-up: never returns.
[[noreturn]] void boot_main();
