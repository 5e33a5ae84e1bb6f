// The program's entry and start-up order.
#pragma once

#include <cstdint>

// The slot named by the EEPROM's boot image byte: 2 for 2, else 1.
int default_boot_slot();

// The clock setting command built from the clock's BCD bytes ("date MMDDhhmm20YY.ss\n").
void format_date_command(const uint8_t rtc[7], char* command, unsigned size);

// The whole start-up: never returns.
[[noreturn]] void boot_main();
