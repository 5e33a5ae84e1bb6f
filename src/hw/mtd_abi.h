// The Linux MTD character device interface, as the kernel defines it. The request
// numbers are encoded the way the build's architecture encodes ioctl requests
// (0x40204D01 and 0x80084D02 on the switch's PowerPC). The simulated board answers
// the same requests. tests/kernel_abi_test.cpp holds all of it to <mtd/mtd-user.h>.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace mtd {

struct mtd_info_user {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(mtd_info_user) == 32, "the request number encodes a 32-byte reply");

struct erase_info_user {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(erase_info_user) == 8, "the request number encodes an 8-byte argument");

constexpr unsigned long MEMGETINFO = _IOR('M', 1, mtd_info_user);
constexpr unsigned long MEMERASE = _IOW('M', 2, erase_info_user);

}  // namespace mtd
