// Our copies of the kernel's MTD and i2c-dev interfaces against the kernel's own
// headers: request numbers, structure sizes and field offsets. Checked when this
// file compiles, for the host and, in the cross build, for the switch's PowerPC.
#include <cstddef>

#include "hw/i2c_abi.h"
#include "hw/mtd_abi.h"

namespace {

// Taken before the kernel's headers, whose macros carry the same names.
constexpr unsigned long kOurMemGetInfo = mtd::MEMGETINFO;
constexpr unsigned long kOurMemErase = mtd::MEMERASE;
constexpr unsigned long kOurSlave = i2cdev::I2C_SLAVE;
constexpr unsigned long kOurSmbus = i2cdev::I2C_SMBUS;
constexpr unsigned kOurRead = i2cdev::I2C_SMBUS_READ;
constexpr unsigned kOurWrite = i2cdev::I2C_SMBUS_WRITE;
constexpr unsigned kOurByteData = i2cdev::I2C_SMBUS_BYTE_DATA;

}  // namespace

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mtd/mtd-user.h>

#define SAME_FIELD(ours, theirs, field)                                                   \
    static_assert(offsetof(ours, field) == offsetof(theirs, field), #field " is placed"); \
    static_assert(sizeof(ours::field) == sizeof(theirs::field), #field " has its size")

static_assert(kOurMemGetInfo == MEMGETINFO);
static_assert(kOurMemErase == MEMERASE);
static_assert(sizeof(mtd::mtd_info_user) == sizeof(::mtd_info_user));
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, type);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, flags);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, size);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, erasesize);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, writesize);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, oobsize);
SAME_FIELD(mtd::mtd_info_user, ::mtd_info_user, padding);
static_assert(sizeof(mtd::erase_info_user) == sizeof(::erase_info_user));
SAME_FIELD(mtd::erase_info_user, ::erase_info_user, start);
SAME_FIELD(mtd::erase_info_user, ::erase_info_user, length);

static_assert(kOurSlave == I2C_SLAVE);
static_assert(kOurSmbus == I2C_SMBUS);
static_assert(kOurRead == I2C_SMBUS_READ);
static_assert(kOurWrite == I2C_SMBUS_WRITE);
static_assert(kOurByteData == I2C_SMBUS_BYTE_DATA);
static_assert(sizeof(i2cdev::i2c_smbus_data) == sizeof(::i2c_smbus_data));
static_assert(sizeof(i2cdev::i2c_smbus_data::block) == sizeof(::i2c_smbus_data::block));
static_assert(sizeof(i2cdev::i2c_smbus_ioctl_data) == sizeof(::i2c_smbus_ioctl_data));
SAME_FIELD(i2cdev::i2c_smbus_ioctl_data, ::i2c_smbus_ioctl_data, read_write);
SAME_FIELD(i2cdev::i2c_smbus_ioctl_data, ::i2c_smbus_ioctl_data, command);
SAME_FIELD(i2cdev::i2c_smbus_ioctl_data, ::i2c_smbus_ioctl_data, size);
SAME_FIELD(i2cdev::i2c_smbus_ioctl_data, ::i2c_smbus_ioctl_data, data);
