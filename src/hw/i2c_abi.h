// The Linux I2C character device interface (i2c-dev), as the kernel defines it.
// The simulated board answers the same requests. tests/kernel_abi_test.cpp holds
// it to <linux/i2c-dev.h>.
#pragma once

#include <cstdint>

namespace i2cdev {

constexpr unsigned long I2C_SLAVE = 0x0703;  // the argument is the 7-bit address itself, not a pointer
constexpr unsigned long I2C_SMBUS = 0x0720;

constexpr uint8_t I2C_SMBUS_WRITE = 0;
constexpr uint8_t I2C_SMBUS_READ = 1;
constexpr uint32_t I2C_SMBUS_BYTE_DATA = 2;

union i2c_smbus_data {
    uint8_t byte;
    uint16_t word;
    uint8_t block[34];
};

struct i2c_smbus_ioctl_data {
    uint8_t read_write;
    uint8_t command;
    uint32_t size;
    i2c_smbus_data* data;
};

}  // namespace i2cdev
