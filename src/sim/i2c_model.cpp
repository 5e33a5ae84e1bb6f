/*
 * Models the chips on the switch's two I2C buses behind i2c-dev style calls. Every ioctl transfer,
 * read and write first passes transfer_error, which applies the absent-chip, busy-EEPROM and
 * injected-fault rules and counts transfers. It then goes to send or receive, which keep each
 * chip's register pointer and volatile registers in the Chips object. EEPROM cells live in the
 * board's EEPROM through eeprom::read and eeprom::write. The clock is computed from the board's
 * clock setting and now_us, and the expander inputs come from a board setting. The free functions
 * parse bus paths, validate and normalise fault names, and create the device files.
 */
#include "sim/i2c_model.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hw/i2c_abi.h"
#include "sim/eeprom.h"
#include "sim/power.h"
#include "sim/runtime.h"

namespace sim::i2c {

namespace {

constexpr unsigned kEepromAddress = 0x54;
constexpr unsigned kRtcAddress = 0x68;
constexpr unsigned kExpanderAddress = 0x20;
constexpr unsigned kLedAddress = 0x60;

// Data bytes wrap to the start of their 64-byte page instead of running into the next page.
constexpr uint16_t kEepromPage = 64;  // a write message wraps within its page
// After a message carrying data, the EEPROM refuses transfers for this many microseconds.
constexpr uint64_t kEepromWriteCycleUs = 5000;

// Bits of each clock register above its field, which tests may set (i2c.rtc.extra-bits).
constexpr uint8_t kRtcSpareBits[7] = {0x80, 0x80, 0xC0, 0xF8, 0xC0, 0xE0, 0x00};

// The expander's register pointer wraps at this count.
constexpr uint8_t kExpanderRegisters = 0x28;
// Outputs are registers kExpanderFirstOutput to kExpanderFirstOutput + kExpanderPorts - 1; inputs
// are registers 0 to kExpanderPorts - 1.
constexpr uint8_t kExpanderFirstOutput = 8;
constexpr uint8_t kExpanderPorts = 5;
constexpr uint8_t kLedRegisterCount = 8;
constexpr uint8_t kBlueLedRegister = 5;

// e.g. bus 0, address 0x54 and "read" give fault.i2c-0.0x54.read; the address is always two
// lowercase hex digits, the same form fault_name stores.
std::string fault_key(const Client& client, const char* what) {
    char key[48];
    std::snprintf(key, sizeof key, "fault.i2c-%d.0x%02x.%s", client.bus, client.address, what);
    return key;
}

// Packed BCD of a two-digit value, e.g. 59 gives 0x59; every clock field passed here is at most
// two digits.
uint8_t bcd(int value) { return static_cast<uint8_t>((value / 10) << 4 | value % 10); }

// The clock's registers 0-6 at the board's time now.
void rtc_registers(const Board& board, uint8_t regs[7]) {
    // The board's clock setting in milliseconds plus now_us in milliseconds; an unset clock counts
    // from 0.
    const long long ms = std::atoll(board.get("clock", "0").c_str()) + static_cast<long long>(now_us() / 1000);
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm t {};
    gmtime_r(&seconds, &t);
    // Register order: seconds, minutes, hours, weekday 1 to 7 (tm_wday + 1), day of month, month 1
    // to 12, and the last two digits of tm_year.
    const int fields[7] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_wday + 1, t.tm_mday, t.tm_mon + 1, t.tm_year % 100};
    uint8_t extra[7] = {};
    const std::string extra_hex = board.get("i2c.rtc.extra-bits");
    // Two hex digits per register; a shorter string leaves the later registers without extra bits,
    // and the spare mask keeps the BCD field itself untouched.
    for (size_t i = 0; i < 7 && 2 * i + 2 <= extra_hex.size(); ++i)
        extra[i] = static_cast<uint8_t>(std::strtoul(extra_hex.substr(2 * i, 2).c_str(), nullptr, 16));
    for (int i = 0; i < 7; ++i) regs[i] = bcd(fields[i]) | (extra[i] & kRtcSpareBits[i]);
}

// strtoul base 0 accepts decimal, 0x hex or leading-0 octal; empty text, trailing characters or a
// value above 0xFF give the fallback.
uint8_t parse_byte(const std::string& text, uint8_t fallback) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    return text.empty() || *end || v > 0xFF ? fallback : static_cast<uint8_t>(v);
}

}  // namespace

// Only a single digit below kBusCount matches, so /dev/i2c-2 and /dev/i2c-10 both give -1.
int bus_of_path(const char* path) {
    static const char kPrefix[] = "/dev/i2c-";
    if (std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
    const char* n = path + sizeof kPrefix - 1;
    if (n[0] < '0' || n[0] >= '0' + kBusCount || n[1] != '\0') return -1;
    return n[0] - '0';
}

// Only the exact value 1 makes the open fail.
bool open_fails(const Board& board, int bus) {
    return board.get("fault.i2c-" + std::to_string(bus) + ".missing") == "1";
}

// One empty file per bus under the board's dev directory, then the EEPROM; the first failure stops
// with the file name and strerror text in error.
bool create_devices(const Board& board, std::string* error) {
    for (int bus = 0; bus < kBusCount; ++bus) {
        const std::string file = board.root() + "/dev/i2c-" + std::to_string(bus);
        if (!write_file(file, "")) {
            *error = file + ": " + std::strerror(errno);
            return false;
        }
    }
    return eeprom::create(board, error);
}

// The first five characters must name a valid bus, checked through bus_of_path on "/dev/" plus
// them, and a dot must follow. The address is parsed as hex up to 0x7F, and read and write need a
// positive decimal count unless removing. On success the address is rewritten as 0x%02lx, so
// i2c-0.54.write and i2c-0.0x54.write both become the key fault_key looks up; "missing" is
// returned unchanged.
bool fault_name(std::string* name, const std::string& value, bool removing) {
    // i2c-N.missing, or i2c-N.ADDR.absent, i2c-N.ADDR.read=K, i2c-N.ADDR.write=K
    if (name->size() < 7 || bus_of_path(("/dev/" + name->substr(0, 5)).c_str()) < 0 || (*name)[5] != '.') return false;
    const std::string rest = name->substr(6);
    if (rest == "missing") return true;
    const size_t dot = rest.find('.');
    if (dot == std::string::npos) return false;
    const std::string address = rest.substr(0, dot);
    const std::string what = rest.substr(dot + 1);
    char* end = nullptr;
    const unsigned long a = std::strtoul(address.c_str(), &end, 16);
    if (address.empty() || *end || a > 0x7F) return false;
    if (what == "read" || what == "write") {
        const unsigned long k = std::strtoul(value.c_str(), &end, 10);
        if (!removing && (value.empty() || *end || k == 0)) return false;
    } else if (what != "absent") {
        return false;
    }
    // "0x", two digits and the terminator fit, since the address is at most 0x7F.
    char normal[8];
    std::snprintf(normal, sizeof normal, "0x%02lx", a);
    *name = name->substr(0, 6) + normal + "." + what;
    return true;
}

// EEPROM and clock on bus 0, expander and LED controller on bus 1; any other bus and address pair
// answers nothing.
Chips::Chip Chips::chip_at(const Client& client) {
    if (client.bus == 0 && client.address == kEepromAddress) return Chip::eeprom;
    if (client.bus == 0 && client.address == kRtcAddress) return Chip::rtc;
    if (client.bus == 1 && client.address == kExpanderAddress) return Chip::expander;
    if (client.bus == 1 && client.address == kLedAddress) return Chip::led;
    return Chip::none;
}

// Checks run in this order. No chip or an absent fault gives ENXIO without counting, and so does a
// busy EEPROM. Only then is the transfer counted per bus, address and direction, so fault K is the
// K-th transfer that reached the chip. The injected failure itself is counted, so the next
// transfer is K+1 and goes through.
int Chips::transfer_error(const Board& board, const Client& client, bool reading) {
    const Chip chip = chip_at(client);
    if (chip == Chip::none || board.get(fault_key(client, "absent")) == "1") return ENXIO;
    if (chip == Chip::eeprom && now_us() < eeprom_busy_until_us_) return ENXIO;
    const unsigned n = ++transfers_[{client.bus, client.address, reading}];
    const std::string failing = board.get(fault_key(client, reading ? "read" : "write"));
    if (!failing.empty() && std::strtoul(failing.c_str(), nullptr, 10) == n) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "i2c-%d 0x%02x %s %u failed (injected)", client.bus, client.address,
                      reading ? "read" : "write", n);
        log_event("i2c", detail);
        return EIO;
    }
    return 0;
}

int Chips::ioctl(const Board& board, Client* client, unsigned long request, void* arg) {
    if (request == i2cdev::I2C_SLAVE) {
        // The address travels as the pointer argument's value itself, as i2c-dev passes it.
        const uintptr_t address = reinterpret_cast<uintptr_t>(arg);
        if (address > 0x7F) {
            errno = EINVAL;
            return -1;
        }
        client->address = static_cast<unsigned>(address);
        return 0;
    }
    if (request == i2cdev::I2C_SMBUS) {
        const auto* args = static_cast<const i2cdev::i2c_smbus_ioctl_data*>(arg);
        const bool reading = args->read_write == i2cdev::I2C_SMBUS_READ;
        // Only byte-data transfers with a data pointer and a read or write direction are handled;
        // anything else fails with EINVAL before any transfer is counted.
        if (args->size != i2cdev::I2C_SMBUS_BYTE_DATA || !args->data ||
            (!reading && args->read_write != i2cdev::I2C_SMBUS_WRITE)) {
            errno = EINVAL;
            return -1;
        }
        // A refused transfer leaves every register pointer as it was.
        if (const int error = transfer_error(board, *client, reading)) {
            errno = error;
            return -1;
        }
        // Byte data: the command byte is a register pointer, then one byte each way.
        const Chip chip = chip_at(*client);
        if (reading) {
            // One counted transfer: the command byte goes out as a one-byte pointer message, then
            // one byte is read back.
            send(board, chip, &args->command, 1);
            receive(board, chip, &args->data->byte, 1);
        } else {
            const uint8_t message[2] = {args->command, args->data->byte};
            send(board, chip, message, 2);
        }
        return 0;
    }
    // Every other request fails with ENOTTY.
    errno = ENOTTY;
    return -1;
}

ssize_t Chips::read(const Board& board, const Client& client, void* buf, size_t count) {
    if (const int error = transfer_error(board, client, true)) {
        errno = error;
        return -1;
    }
    receive(board, chip_at(client), static_cast<uint8_t*>(buf), count);
    // The full count is always reported as transferred once transfer_error lets it through.
    return static_cast<ssize_t>(count);
}

ssize_t Chips::write(const Board& board, const Client& client, const void* buf, size_t count) {
    if (const int error = transfer_error(board, client, false)) {
        errno = error;
        return -1;
    }
    send(board, chip_at(client), static_cast<const uint8_t*>(buf), count);
    return static_cast<ssize_t>(count);
}

void Chips::receive(const Board& board, Chip chip, uint8_t* bytes, size_t count) {
    switch (chip) {
        case Chip::eeprom:
            // Reads advance the pointer by count and wrap at the EEPROM's size, crossing page
            // boundaries, unlike writes.
            eeprom::read(board, eeprom_pointer_, bytes, static_cast<uint32_t>(count));
            eeprom_pointer_ = static_cast<uint16_t>((eeprom_pointer_ + count) % eeprom::kSize);
            return;
        case Chip::rtc: {
            uint8_t regs[7];
            rtc_registers(board, regs);
            // Registers past 6 read as 0; the pointer is a uint8_t, so it wraps at 256, not at 7.
            for (size_t i = 0; i < count; ++i, ++rtc_pointer_) bytes[i] = rtc_pointer_ < 7 ? regs[rtc_pointer_] : 0;
            return;
        }
        case Chip::expander: {
            // Every input register shows this one byte, 0xFF when the setting is unset or does not
            // parse.
            const uint8_t inputs = parse_byte(board.get("i2c.expander.input"), 0xFF);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t reg = expander_pointer_;
                if (reg < kExpanderPorts)
                    bytes[i] = inputs;
                else if (reg >= kExpanderFirstOutput && reg < kExpanderFirstOutput + kExpanderPorts)
                    bytes[i] = expander_outputs_[reg - kExpanderFirstOutput];
                else
                    bytes[i] = 0;
                expander_pointer_ = static_cast<uint8_t>((reg + 1) % kExpanderRegisters);
            }
            return;
        }
        case Chip::led:
            for (size_t i = 0; i < count; ++i) {
                bytes[i] = led_registers_[led_pointer_];
                led_pointer_ = static_cast<uint8_t>((led_pointer_ + 1) % kLedRegisterCount);
            }
            return;
        case Chip::none:
            return;
    }
}

// A message: the register pointer (two bytes for the EEPROM, high first), then data bytes.
void Chips::send(const Board& board, Chip chip, const uint8_t* bytes, size_t count) {
    char detail[64];
    switch (chip) {
        case Chip::eeprom:
            // Fewer than two bytes cannot carry the 16-bit pointer, so such a message changes
            // nothing.
            if (count < 2) return;
            // e.g. bytes 0x01 0x40 set the pointer to 0x0140, taken modulo the EEPROM size.
            eeprom_pointer_ = static_cast<uint16_t>((bytes[0] << 8 | bytes[1]) % eeprom::kSize);
            for (size_t i = 2; i < count; ++i) {
                std::snprintf(detail, sizeof detail, "0x%04x=0x%02x", eeprom_pointer_, bytes[i]);
                // Each data byte is its own named power point, reached before that byte is
                // written.
                power::point(board, std::string("eeprom ") + detail);
                eeprom::write(board, eeprom_pointer_, &bytes[i], 1);
                log_event("eeprom", detail);
                // e.g. pointer 0x007F: page 0x0040, and (0x7F + 1) % 64 is 0, so the next byte
                // goes to 0x0040, not 0x0080.
                const uint16_t page = static_cast<uint16_t>(eeprom_pointer_ - eeprom_pointer_ % kEepromPage);
                eeprom_pointer_ = static_cast<uint16_t>(page + (eeprom_pointer_ + 1) % kEepromPage);
            }
            // A pointer-only message of two bytes leaves the chip ready; only data bytes start the
            // busy time.
            if (count > 2) eeprom_busy_until_us_ = now_us() + kEepromWriteCycleUs;
            return;
        case Chip::rtc:
            // The switch never sets the clock: only the pointer is taken.
            if (count > 0) rtc_pointer_ = bytes[0];
            return;
        case Chip::expander:
            if (count == 0) return;
            // Bytes for input or unused registers are dropped but still move the pointer on.
            expander_pointer_ = bytes[0] % kExpanderRegisters;
            for (size_t i = 1; i < count; ++i) {
                const uint8_t reg = expander_pointer_;
                if (reg >= kExpanderFirstOutput && reg < kExpanderFirstOutput + kExpanderPorts) {
                    expander_outputs_[reg - kExpanderFirstOutput] = bytes[i];
                    std::snprintf(detail, sizeof detail, "%u=0x%02x", reg, bytes[i]);
                    log_event("expander", detail);
                }
                expander_pointer_ = static_cast<uint8_t>((reg + 1) % kExpanderRegisters);
            }
            return;
        case Chip::led:
            if (count == 0) return;
            led_pointer_ = bytes[0] % kLedRegisterCount;
            for (size_t i = 1; i < count; ++i) {
                // Lit means bit 0 of register 5 is clear. The initial 0x55 has that bit set, so
                // the LED starts off. Only a change of state is logged and shown, so rewriting the
                // same value stays silent.
                const bool was_lit = !(led_registers_[kBlueLedRegister] & 1);
                led_registers_[led_pointer_] = bytes[i];
                const bool lit = !(led_registers_[kBlueLedRegister] & 1);
                if (lit != was_lit) {
                    log_event("led", lit ? "blue on" : "blue off");
                    show_to_person(lit ? "[blue LED on]" : "[blue LED off]");
                }
                led_pointer_ = static_cast<uint8_t>((led_pointer_ + 1) % kLedRegisterCount);
            }
            return;
        case Chip::none:
            return;
    }
}

}  // namespace sim::i2c
