// The options the boot loader environment gives the boot program.
#pragma once

#include <cstdint>

struct BootSettings {
    int32_t gdb = 0;
    int32_t gdbserver = 0;  // implies gdb
    int32_t rescue = 0;
    int32_t diags = 0;
    uint8_t shell = 0;
    uint8_t memchk = 0;
    int32_t lowsec = 0;
    int32_t gdb_port = 1234;
};

// Process-wide; written once by read_boot_settings, then only read.
extern BootSettings boot_settings;

// Reads the environment from the ubootenv partition and fills boot_settings.
// A partition that cannot be read leaves every default.
void read_boot_settings();

// The parse itself, over the environment area as stored (NUL-separated entries).
BootSettings parse_boot_settings(const uint8_t* area, uint32_t length);

// Bytes of the environment area that are read, after the 4-byte checksum word.
constexpr uint32_t kBootEnvOffset = 4;
constexpr uint32_t kBootEnvLength = 1280;
