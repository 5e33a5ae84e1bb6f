/*
 * Drives the unit EEPROM, the real-time clock, the I/O expander and the LED controller through the
 * i2c-dev device files. i2c_open_buses fills i2c_bus_fds, and every transfer reads its descriptor
 * from there. Before opening or after i2c_close_buses, each transfer fails in select_device with
 * EBADF. Reads go through i2c_read, which selects the device, writes the register offset and then
 * reads the bytes. EEPROM and LED writes send the offset and data in one write and then wait
 * kWriteSettleUs; EEPROM writes first run expander_step.
 */
#include "hw/i2c.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "hw/i2c_abi.h"
#include "os/os.h"

namespace {

constexpr int kBusCount = 2;
// Index n is /dev/i2c-n; -1 while not open (0 would be the console).
int i2c_bus_fds[kBusCount] = {-1, -1};

constexpr int kEepromBus = 0;
constexpr int kRtcBus = 0;
constexpr int kExpanderBus = 1;
constexpr int kLedBus = 1;
constexpr uint8_t kEepromAddress = 0x54;
constexpr uint8_t kExpanderAddress = 0x20;
constexpr uint8_t kLedAddress = 0x60;
constexpr uint8_t kExpanderInputRegister = 4;
constexpr uint8_t kExpanderOutputRegister = 12;
// Bit 3 only: ANDing with ~0x08 = 0xF7 keeps the other seven output bits as read.
constexpr uint8_t kExpanderOutputClear = 0x08;  // cleared before every EEPROM write
// Every EEPROM and LED write is given this long to complete.
constexpr useconds_t kWriteSettleUs = 100000;

// I2C_SLAVE takes the address itself as its argument. Nothing goes to a bus that is not
// open: it fails as a closed descriptor does, and the caller reports it.
int select_device(int fd, uint8_t address) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // 8-bit device addresses reach here already shifted right, so 0xA8 arrives as 0x54, the same
    // value as kEepromAddress.
    return os::ioctl(fd, i2cdev::I2C_SLAVE, reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
}

int smbus_byte_data(int fd, uint8_t read_write, uint8_t command, i2cdev::i2c_smbus_data* data) {
    // Field order follows i2c_smbus_ioctl_data: direction, register, transfer size, data pointer.
    i2cdev::i2c_smbus_ioctl_data args{read_write, command, i2cdev::I2C_SMBUS_BYTE_DATA, data};
    return os::ioctl(fd, i2cdev::I2C_SMBUS, &args);
}

// Register 12 of the expander takes register 4 with bit 3 cleared. None of the three
// transfers is checked: the EEPROM write goes ahead whatever they gave.
void expander_step() {
    const int fd = i2c_bus_fds[kExpanderBus];
    if (fd < 0) return;  // a bus that is not open takes no transfers
    select_device(fd, kExpanderAddress);
    i2cdev::i2c_smbus_data data{};
    data.byte = 0xFF;  // what a failed read counts as
    smbus_byte_data(fd, i2cdev::I2C_SMBUS_READ, kExpanderInputRegister, &data);
    // A read that fails leaves 0xFF, so the expander is written 0xF7.
    data.byte &= static_cast<uint8_t>(~kExpanderOutputClear);
    smbus_byte_data(fd, i2cdev::I2C_SMBUS_WRITE, kExpanderOutputRegister, &data);
}

// Slot 1 gives 0x0108 and slot 2 gives 0x0110. Any other slot gives -1, and set_image_timestamp
// then writes nothing.
int timestamp_base(uint8_t slot) {
    if (slot == 1) return kEepromImage1Timestamp;
    if (slot == 2) return kEepromImage2Timestamp;
    return -1;
}

}  // namespace

// The buses open in order, so a failure on bus 0 leaves bus 1 untried. A failure on bus 1 leaves
// bus 0 open, and i2c_close_buses still closes it.
int i2c_open_buses() {
    for (int n = 0; n < kBusCount; ++n) {
        char path[16];
        std::snprintf(path, sizeof path, "/dev/i2c-%d", n);
        i2c_bus_fds[n] = os::open(path, O_RDWR);
        if (i2c_bus_fds[n] < 0) {
            os::printf("ERROR: driver %s couldn't be opened\n", path);
            return -1;
        }
    }
    return 0;
}

int i2c_close_buses() {
    // Cleared descriptors are skipped, so a second call closes nothing.
    for (int& fd : i2c_bus_fds) {
        if (fd >= 0) {
            os::close(fd);
            fd = -1;
        }
    }
    return 0;
}

int i2c_read(int bus, uint8_t device, uint16_t offset, unsigned length, int offset_width, uint8_t* dest) {
    const int fd = i2c_bus_fds[bus];
    // Offset 0x000D becomes {0x00, 0x0D}. The one-byte form sends only 0x0D, from the second
    // element.
    const uint8_t offset_bytes[2] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
    const bool wide = offset_width == 2;
    // The 8-bit form is converted to the 7-bit address that I2C_SLAVE takes: 0xD0 becomes 0x68.
    if (select_device(fd, device >> 1) < 0) {
        os::printf("I2C error when setting bus %d, device 0x%x: %d\n", bus, device, errno);
        return 0;
    }
    if (os::write(fd, wide ? offset_bytes : offset_bytes + 1, wide ? 2 : 1) < 0) {
        os::printf("I2C error - device 0x%x writing bus %d offset %d: %d\n", device, bus, offset, errno);
        return 0;
    }
    // i2c-dev hands over a read whole or not at all, so a failure leaves dest as it was.
    if (os::read(fd, dest, length) != static_cast<ssize_t>(length)) {
        os::printf("I2C error - device 0x%x @ %d, %d bytes : %d\n", device, offset, length, errno);
        return 0;
    }
    return 1;
}

// The result is buffer[0] whether or not the read worked, so a caller sees its own initial byte
// after a failure.
uint8_t eeprom_read(uint16_t offset, unsigned length, uint8_t* buffer) {
    i2c_read(kEepromBus, kEepromDevice, offset, length, 2, buffer);
    return buffer[0];
}

uint8_t read_serial_number(uint8_t serial[kSerialNumberSize]) {
    // The outcome is dropped; callers tell a failure apart only by what they put in serial
    // beforehand.
    try_read_serial_number(serial);
    return serial[0];
}

int try_read_serial_number(uint8_t serial[kSerialNumberSize]) {
    return i2c_read(kEepromBus, kEepromDevice, kEepromSerialNumber, kSerialNumberSize, 2, serial);
}

int eeprom_write_byte(uint16_t offset, uint8_t value) {
    expander_step();
    const int fd = i2c_bus_fds[kEepromBus];
    const int selected = select_device(fd, kEepromAddress);
    if (selected < 0) {
        os::printf("I2C error when setting bus %d: %d\n", kEepromBus, errno);
        return selected;
    }
    // Offset high byte, offset low byte, then the value: three bytes, which is why success returns
    // 3.
    const uint8_t message[3] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), value};
    const int written = static_cast<int>(os::write(fd, message, sizeof message));
    // errno is saved before usleep so that the reported error is the write's own.
    const int write_errno = errno;
    // The wait runs even after a failed write, so every attempt costs the full 100 ms.
    os::usleep(kWriteSettleUs);
    if (written < 0) os::printf("I2C error when writing bus %d offset %d: %d\n", kEepromBus, offset, write_errno);
    return written;
}

int get_boot_image() {
    // Starting at 0 makes a failed read return 0, which names no slot.
    uint8_t value = 0;
    return eeprom_read(kEepromBootImage, 1, &value);
}

int get_usb_enable() {
    uint8_t value = 0;
    return eeprom_read(kEepromUsbEnable, 1, &value);
}

int set_boot_image(uint8_t slot) { return eeprom_write_byte(kEepromBootImage, slot); }

int set_running_image(uint8_t value) { return eeprom_write_byte(kEepromRunningImage, value); }

// The clock takes a one-byte register offset and is read from register 0 for all 7 time bytes.
int rtc_read(RtcTime time) { return i2c_read(kRtcBus, kRtcDevice, 0, kRtcTimeSize, 1, time); }

int set_image_timestamp(uint8_t slot, const RtcTime time) {
    const int base = timestamp_base(slot);
    if (base < 0) return 0;
    // Bytes go one at a time, each with its own 100 ms wait: slot 2 writes 0x0110 through 0x0116
    // in about 0.7 s.
    for (unsigned i = 0; i < kRtcTimeSize; ++i) {
        if (eeprom_write_byte(static_cast<uint16_t>(base + i), time[i]) < 0) {
            os::printf("Error setting image timestamp at offset 0x%x byte %d\n", base, i);
            return 0;
        }
    }
    return 1;
}

int record_image_timestamp(uint8_t slot) {
    RtcTime time = {};
    // Nothing is written unless all 7 clock bytes were read.
    if (!rtc_read(time)) return 0;
    return set_image_timestamp(slot, time);
}

uint8_t led_read(uint8_t reg, uint8_t* value) {
    i2c_read(kLedBus, kLedDevice, reg, 1, 1, value);
    return *value;
}

// Same pattern as eeprom_write_byte, without the expander step: register, then value.
int led_write(uint8_t reg, uint8_t value) {
    const int fd = i2c_bus_fds[kLedBus];
    const int selected = select_device(fd, kLedAddress);
    if (selected < 0) {
        os::printf("I2C error when setting LED on bus %d: %d\n", kLedBus, errno);
        return selected;
    }
    const uint8_t message[2] = {reg, value};
    const int written = static_cast<int>(os::write(fd, message, sizeof message));
    const int write_errno = errno;
    os::usleep(kWriteSettleUs);
    if (written < 0) os::printf("I2C error when writing LED on bus %d offset %d: %d\n", kLedBus, reg, write_errno);
    return written;
}
