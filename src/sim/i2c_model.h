// Simulated I2C buses behind /dev/i2c-0 and /dev/i2c-1, as Linux's i2c-dev
// shows them: I2C_SLAVE (0x0703) picks the chip of a descriptor, a write
// sends one message (register pointer, then data), a read returns bytes from
// the pointer and moves it on, I2C_SMBUS (0x0720) does byte-data transfers.
//   bus 0: 0x54 unit EEPROM (eeprom.bin, 16-bit pointer), 0x68 real-time clock
//   bus 1: 0x20 I/O expander (inputs 0-4, outputs 8-12), 0x60 LED controller
//          (register 5 bit 0: the blue location LED, lit while cleared)
// An address where no chip answers gets no ACK: the transfer fails with ENXIO,
// as the kernel's bus drivers report it; I2C_SLAVE itself never touches the
// bus and succeeds. The EEPROM also ignores its address for 5 ms after a
// write, while it programs the cells.
// Faults from board.conf: fault.i2c-N.missing=1 (no device file),
// fault.i2c-N.0xAA.absent=1 (no ACK), fault.i2c-N.0xAA.read=K and
// .write=K (the K-th read or write transfer of that chip since power-on fails with EIO).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "sim/board.h"

namespace sim::i2c {

constexpr int kBusCount = 2;

// The bus behind a switch path "/dev/i2c-N", or -1.
int bus_of_path(const char* path);
bool open_fails(const Board& board, int bus);
// Device files of a new board.
bool create_devices(const Board& board, std::string* error);
// True for an I2C fault that `bootmgr-sim fault` may set or remove (name without "fault.", as
// i2c-0.0x54.write); writes the address in the form the model looks up (0x54).
bool fault_name(std::string* name, const std::string& value, bool removing);

// An open bus descriptor and the chip that I2C_SLAVE selected on it.
struct Client {
    int bus = -1;
    unsigned address = 0;
};

// The chips from power-on: register pointers, volatile registers, transfer counts.
class Chips {
  public:
    int ioctl(const Board& board, Client* client, unsigned long request, void* arg);
    ssize_t read(const Board& board, const Client& client, void* buf, size_t count);
    ssize_t write(const Board& board, const Client& client, const void* buf, size_t count);

  private:
    enum class Chip { none, eeprom, rtc, expander, led };
    static Chip chip_at(const Client& client);
    // 0 when the transfer goes through, else the errno it fails with.
    int transfer_error(const Board& board, const Client& client, bool reading);
    void receive(const Board& board, Chip chip, uint8_t* bytes, size_t count);
    void send(const Board& board, Chip chip, const uint8_t* bytes, size_t count);

    uint16_t eeprom_pointer_ = 0;
    uint64_t eeprom_busy_until_us_ = 0;
    uint8_t rtc_pointer_ = 0;
    uint8_t expander_pointer_ = 0;
    uint8_t expander_outputs_[5] = {0, 0, 0, 0, 0};
    uint8_t led_pointer_ = 0;
    uint8_t led_registers_[8] = {0, 0, 0, 0, 0, 0x55, 0x55, 0};      // every LED output off
    std::map<std::tuple<int, unsigned, bool>, unsigned> transfers_;  // (bus, address, reading) -> count
};

}  // namespace sim::i2c
