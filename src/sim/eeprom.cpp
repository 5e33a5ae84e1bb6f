/*
 * The simulated switch's EEPROM lives in the file eeprom.bin under the board's root, kSize bytes
 * long. A field is named from a fixed table, or given as a numeric offset, which stands for one
 * raw byte. set and check turn text into bytes according to the field's kind, and set then writes
 * those bytes one at a time. show reads the bytes back and formats them by the same kind. create
 * must run first: it fills the file with 0xFF and then seeds a serial number, a boot image and USB
 * disabled.
 */
#include "sim/eeprom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/i2c.h"

namespace sim::eeprom {

namespace {

// The kind decides how a value is parsed and shown: padded text, a single byte, a byte that also
// accepts on/off, or clock bytes given as hex.
enum class Kind { text, byte, usb, time };

struct Field {
    const char* name;
    uint16_t offset;
    uint32_t length;
    Kind kind;
};

// show, check and set hold a field's bytes in buffers of this size, so no field in kFields may be
// longer than this.
constexpr uint32_t kLongestField = kSerialNumberSize;
const Field kFields[] = {
    {"serial", kEepromSerialNumber, kSerialNumberSize, Kind::text},
    {"boot-image", kEepromBootImage, 1, Kind::byte},
    {"running-image", kEepromRunningImage, 1, Kind::byte},
    {"usb-enable", kEepromUsbEnable, 1, Kind::usb},
    {"image1-time", kEepromImage1Timestamp, kRtcTimeSize, Kind::time},
    {"image2-time", kEepromImage2Timestamp, kRtcTimeSize, Kind::time},
};

// A named field, or a raw byte when the name is an offset within the part.
bool find_field(const std::string& name, Field* field) {
    for (const Field& f : kFields) {
        if (name == f.name) {
            *field = f;
            return true;
        }
    }
    // Requiring a leading digit keeps out names and signs; strtoul with base 0 then takes decimal,
    // 0x hex or leading-zero octal. For example, "0x10" becomes offset 16 as a nameless one-byte
    // field.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long offset = std::strtoul(name.c_str(), &end, 0);
    // The name is refused if characters trail the number, if it overflows, or if the offset is at
    // or past the end of the part.
    if (*end || errno || offset >= kSize) return false;
    *field = {"", static_cast<uint16_t>(offset), 1, Kind::byte};
    return true;
}

bool parse_byte(const std::string& text, uint8_t* value) {
    // A leading digit is required because strtoul would otherwise skip spaces and accept a sign.
    // For example, "0x1f" gives 31, while "256" and " 5" both fail.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end || errno || v > 0xFF) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool parse_hex(const std::string& text, uint8_t* bytes, uint32_t count) {
    // Every byte needs exactly two digits: the seven clock bytes take 14 digits, and shorter or
    // longer text fails.
    if (text.size() != 2 * count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string pair = text.substr(2 * i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes[i] = static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
    }
    return true;
}

std::string hex(const uint8_t* bytes, uint32_t count) {
    std::string out;
    char pair[3];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

// Printable text padded with NULs shows as text, anything else as hex:<digits>.
std::string show_text(const uint8_t* bytes, uint32_t count) {
    // length counts the bytes up to the first NUL. Every byte before it must be printable and
    // every byte after it must be NUL, so "AB\0C" shows as hex.
    uint32_t length = 0;
    while (length < count && bytes[length]) ++length;
    for (uint32_t i = 0; i < count; ++i) {
        bool fits = i < length ? std::isprint(bytes[i]) != 0 : bytes[i] == 0;
        if (!fits) return "hex:" + hex(bytes, count);
    }
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

bool parse_text(const std::string& text, uint8_t* bytes, uint32_t count) {
    // The hex: form must fill the whole field. Plain printable text may be shorter than the field,
    // and memset pads the rest with NULs.
    if (text.rfind("hex:", 0) == 0) return parse_hex(text.substr(4), bytes, count);
    if (text.size() > count) return false;
    for (char c : text)
        if (!std::isprint(static_cast<unsigned char>(c))) return false;
    std::memset(bytes, 0, count);
    std::memcpy(bytes, text.data(), text.size());
    return true;
}

bool parse_value(const Field& field, const std::string& text, uint8_t* bytes) {
    switch (field.kind) {
        case Kind::text:
            return parse_text(text, bytes, field.length);
        case Kind::byte:
            return parse_byte(text, bytes);
        case Kind::usb:
            if (text == "on" || text == "off") {
                // on stores kUsbEnableMagic and off stores 0; any other value must be a plain
                // byte.
                bytes[0] = text == "on" ? kUsbEnableMagic : 0;
                return true;
            }
            return parse_byte(text, bytes);
        case Kind::time:
            return parse_hex(text, bytes, field.length);
    }
    return false;
}

const char* value_help(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "up to 12 printable characters, or hex: and 24 hex digits";
        case Kind::byte:
            return "a byte, 0 to 255 or 0x00 to 0xff";
        case Kind::usb:
            return "on (213), off (0) or a byte";
        case Kind::time:
            return "14 hex digits: the clock's 7 BCD bytes, seconds first";
    }
    return "";
}

// The clock's BCD bytes (seconds, minutes, hours, weekday, day, month, year) as a date, with the
// bits above each field masked as the switch masks them.
std::string date_text(const uint8_t* bcd) {
    bool blank = true;
    // All seven bytes at 0xFF means an erased part, which is reported before the bytes are
    // decoded.
    for (int i = 0; i < 7; ++i) blank &= bcd[i] == 0xFF;
    if (blank) return "never set";
    const uint8_t masks[7] = {0x7F, 0x7F, 0x3F, 0x07, 0x3F, 0x1F, 0xFF};
    int value[7];
    for (int i = 0; i < 7; ++i) {
        const uint8_t b = bcd[i] & masks[i];
        // Each masked nibble must be 0 to 9. For example, 0x59 gives 59, while 0x5A gives "not a
        // date"; the year byte is printed after "20".
        if ((b & 0x0F) > 9 || (b >> 4) > 9) return "not a date";
        value[i] = (b >> 4) * 10 + (b & 0x0F);
    }
    char text[32];
    std::snprintf(text, sizeof text, "20%02d-%02d-%02d %02d:%02d:%02d", value[6], value[5], value[4], value[2],
                  value[1], value[0]);
    return text;
}

bool unknown_field(const std::string& name, std::string* error) {
    *error = "no EEPROM field '" + name +
             "' (serial, boot-image, running-image, usb-enable, image1-time, image2-time, or an offset below 0x8000)";
    return false;
}

bool parse_field(const std::string& name, const std::string& value, Field* field, uint8_t* bytes, std::string* error) {
    if (!find_field(name, field)) return unknown_field(name, error);
    if (!parse_value(*field, value, bytes)) {
        *error = "bad value '" + value + "' for " + name + " (expected " + value_help(field->kind) + ")";
        return false;
    }
    return true;
}

}  // namespace

std::string path(const Board& board) { return board.root() + "/eeprom.bin"; }

bool create(const Board& board, std::string* error) {
    // The part starts fully erased at 0xFF. The && chain stops at the first set that fails,
    // leaving that failure's message in error.
    if (!write_file(path(board), std::string(kSize, '\xFF'))) {
        *error = path(board) + ": " + std::strerror(errno);
        return false;
    }
    return set(board, "serial", "SIM000000001", error) && set(board, "boot-image", "1", error) &&
           set(board, "usb-enable", "off", error);
}

bool read(const Board& board, uint32_t offset, uint8_t* bytes, uint32_t count) {
    // Bytes past the end of a shorter file read zero bytes and so stay 0xFF.
    std::memset(bytes, 0xFF, count);
    int fd = ::open(path(board).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    // Reading one byte at a time lets a range that runs past the part's end wrap to its start:
    // offset kSize-1 with count 2 reads the last byte and then byte 0.
    for (uint32_t i = 0; i < count && ok; ++i) ok = ::pread(fd, bytes + i, 1, (offset + i) % kSize) >= 0;
    ::close(fd);
    return ok;
}

bool write(const Board& board, uint32_t offset, const uint8_t* bytes, uint32_t count) {
    int fd = ::open(path(board).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    // Each pwrite must move exactly one byte, and a failing close also makes the whole write fail.
    for (uint32_t i = 0; i < count && ok; ++i) ok = ::pwrite(fd, bytes + i, 1, (offset + i) % kSize) == 1;
    return ::close(fd) == 0 && ok;
}

const std::vector<std::string>& field_names() {
    // The list is built once, on the first call, and holds only the table's names, not raw
    // offsets.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const Field& f : kFields) n.push_back(f.name);
        return n;
    }();
    return names;
}

bool show(const Board& board, const std::string& name, std::string* value, std::string* error) {
    Field field;
    if (!find_field(name, &field)) return unknown_field(name, error);
    uint8_t bytes[kLongestField];
    // On failure errno still holds the cause from open or pread, which the error message reports.
    if (!read(board, field.offset, bytes, field.length)) {
        *error = path(board) + ": " + std::strerror(errno);
        return false;
    }
    switch (field.kind) {
        case Kind::text:
            *value = show_text(bytes, field.length);
            break;
        case Kind::byte:
        case Kind::usb:
            *value = std::to_string(bytes[0]);
            break;
        case Kind::time:
            *value = hex(bytes, field.length) + " (" + date_text(bytes) + ")";
            break;
    }
    return true;
}

bool check(const std::string& name, const std::string& value, std::string* error) {
    Field field;
    uint8_t bytes[kLongestField];
    // Parsing into scratch bytes checks the name and value without touching the file.
    return parse_field(name, value, &field, bytes, error);
}

bool set(const Board& board, const std::string& name, const std::string& value, std::string* error) {
    Field field;
    uint8_t bytes[kLongestField];
    if (!parse_field(name, value, &field, bytes, error)) return false;
    // The error reports errno from open, pwrite or close.
    if (!write(board, field.offset, bytes, field.length)) {
        *error = path(board) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sim::eeprom
