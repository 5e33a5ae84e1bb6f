// The Linux MTD character device interface, as the switch's kernel (32-bit
// PowerPC) defines it. The simulated board answers the same requests.
#pragma once

#include <cstdint>

namespace mtd {

constexpr unsigned long MEMGETINFO = 0x40204D01;  // _IOR('M', 1, mtd_info_user) on PowerPC
constexpr unsigned long MEMERASE = 0x80084D02;    // _IOW('M', 2, erase_info_user) on PowerPC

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

}  // namespace mtd
