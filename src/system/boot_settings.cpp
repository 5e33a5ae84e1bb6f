#include "system/boot_settings.h"

#include <cctype>
#include <cstring>

#include "hw/flash.h"

BootSettings boot_settings;

namespace {

// The value after the first occurrence of key anywhere in the text, or nullptr.
// A plain substring search: "shell=" also matches "xshell=" or text inside another value.
const char* find_value(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at ? at + std::strlen(key) : nullptr;
}

bool begins_with(const char* value, const char* literal) {
    return std::strncmp(value, literal, std::strlen(literal)) == 0;
}

// A decimal integer read as scanf's %d reads it (leading white space, a sign).
// A value that does not fit in 32 bits is refused rather than wrapped.
bool parse_int(const char* value, int32_t* out) {
    while (std::isspace(static_cast<unsigned char>(*value))) ++value;
    bool negative = false;
    if (*value == '+' || *value == '-') negative = *value++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*value))) return false;
    int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*value)); ++value) {
        magnitude = magnitude * 10 + (*value - '0');
        if (magnitude > int64_t{INT32_MAX} + 1) return false;
    }
    int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX) return false;
    *out = static_cast<int32_t>(result);
    return true;
}

}  // namespace

BootSettings parse_boot_settings(const uint8_t* area, uint32_t length) {
    // One blank-separated text: each NUL between entries becomes a blank.
    char text[kBootEnvLength + 1];
    if (length > kBootEnvLength) length = kBootEnvLength;
    std::memcpy(text, area, length);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] == '\0') text[i] = ' ';
    text[length] = '\0';

    BootSettings s;
    if (const char* v = find_value(text, "gdb=")) s.gdb = begins_with(v, "on");
    if (const char* v = find_value(text, "gdbserver=")) {
        s.gdbserver = begins_with(v, "on");
        if (s.gdbserver) s.gdb = 1;
    }
    if (const char* v = find_value(text, "gdbport=")) parse_int(v, &s.gdb_port);
    if (const char* v = find_value(text, "shell=")) s.shell = begins_with(v, "on");
    if (const char* v = find_value(text, "memchk=")) s.memchk = begins_with(v, "on");
    const char* diagnostics = find_value(text, "diagnostics=");
    if (diagnostics) s.rescue = begins_with(diagnostics, "rescue");
    if (const char* v = find_value(text, "lowsec=")) s.lowsec = begins_with(v, "authorised");
    if (diagnostics) s.diags = begins_with(diagnostics, "diags");
    return s;
}

void read_boot_settings() {
    uint8_t area[kBootEnvLength] = {};
    if (flash_read(area, flash_fd(FlashPartition::ubootenv), kBootEnvOffset, kBootEnvLength) != 0) return;
    boot_settings = parse_boot_settings(area, kBootEnvLength);
}
