// The devices on the switch's two I2C buses: the unit EEPROM and the
// real-time clock on bus 0, the I/O expander and the LED controller on bus 1.
// Failures are reported on standard output here; callers rely on the
// destination buffers, which a failed read leaves as they were.
#pragma once

#include <cstdint>

// Unit EEPROM map: 16-bit offsets, raw bytes.
constexpr uint16_t kEepromSerialNumber = 0x000D;  // 12 bytes, key material for the key store
constexpr unsigned kSerialNumberSize = 12;
constexpr uint16_t kEepromBootImage = 0x0100;        // slot to boot: 1 or 2
constexpr uint16_t kEepromImage1Timestamp = 0x0108;  // RtcTime of the slot 1 install
constexpr uint16_t kEepromImage2Timestamp = 0x0110;  // RtcTime of the slot 2 install
constexpr uint16_t kEepromRunningImage = 0x013A;     // RunningImage written before a launch
constexpr uint16_t kEepromUsbEnable = 0x013B;        // kUsbEnableMagic asks for the USB stick check
constexpr uint8_t kUsbEnableMagic = 213;

// Bus addresses in the 8-bit form that i2c_read takes (7-bit address shifted left).
constexpr uint8_t kEepromDevice = 0xA8;
constexpr uint8_t kRtcDevice = 0xD0;
constexpr uint8_t kLedDevice = 0xC0;

// The LED controller register whose bit 0 drives the blue location LED (set: dark).
constexpr uint8_t kLedRegister = 5;

// RtcTime: the clock's registers 0 to 6 in BCD: seconds, minutes, hours (24-hour form),
// day of week, day of month, month, year within the century.
constexpr unsigned kRtcTimeSize = 7;
using RtcTime = uint8_t[kRtcTimeSize];

// RunningImage values: 1 or 2 for a slot, the USB stick's image, the rescue partition's image.
enum RunningImage : uint8_t { running_slot1 = 1, running_slot2 = 2, running_usb = 3, running_rescue = 4 };

// Opens /dev/i2c-0, then /dev/i2c-1; 0 when both opened, -1 after the first failure (reported).
int i2c_open_buses();
// Closes each open bus and clears its descriptor to -1. Always 0.
int i2c_close_buses();

// Reads length bytes from a device (8-bit address) starting at offset, sent as two bytes
// (high first) when offset_width is 2 and as one byte otherwise. 1 when the buffer holds
// the data; 0 after a reported failure, with the buffer untouched.
int i2c_read(int bus, uint8_t device, uint16_t offset, unsigned length, int offset_width, uint8_t* dest);

// EEPROM reads; the first byte of the buffer after the attempt.
uint8_t eeprom_read(uint16_t offset, unsigned length, uint8_t* buffer);
uint8_t read_serial_number(uint8_t serial[kSerialNumberSize]);
// The same read, telling whether it happened: 1 when serial holds the EEPROM's 12 bytes,
// 0 after a reported failure that left serial as it was.
int try_read_serial_number(uint8_t serial[kSerialNumberSize]);
// One EEPROM byte, after the expander step, followed by a 100 ms wait: the result of the
// data write (3 on success), or the negative result of the address selection.
int eeprom_write_byte(uint16_t offset, uint8_t value);

// The boot image and USB enable bytes; 0 when the read failed.
int get_boot_image();
int get_usb_enable();
int set_boot_image(uint8_t slot);
int set_running_image(uint8_t value);

// Reads the clock's 7 registers: 1 when time holds them, 0 after a reported failure.
int rtc_read(RtcTime time);
// Stamps a slot's install time: 1 when all 7 bytes were written, 0 otherwise (the bytes
// written before a failure stay).
int set_image_timestamp(uint8_t slot, const RtcTime time);
// Stamps a slot with the clock's time; stamps nothing and gives 0 when the clock cannot be read.
int record_image_timestamp(uint8_t slot);

// LED controller register access; led_read returns the destination byte after the attempt,
// led_write the result of the data write (2 on success) or of the address selection.
uint8_t led_read(uint8_t reg, uint8_t* value);
int led_write(uint8_t reg, uint8_t value);
