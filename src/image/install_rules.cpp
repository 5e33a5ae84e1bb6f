#include "image/install_rules.h"

namespace {

const InstallRule kRules[] = {
    {kTypeBootLoader, "Bad crc for UBOOT: 0x%08x, voiding download\n", "UBOOT image is too big for flash (%d > %d)\n",
     0x80000, true, false},
    {kTypeKernel, "Bad crc for KERNEL: 0x%08x, voiding download\n", "KERNEL image is too big for flash (%d > %d)\n",
     0x300000, false, true},
    {kTypeRootFs, "Bad crc for RFS: 0x%08x, voiding download\n", "RFS image is too big for flash (%d > %d)\n", 0xF00000,
     false, true},
    {kTypeDeviceTree, "Bad crc for DFT: 0x%08x, voiding download\n", "DFT image is too big for flash (%d > %d)\n",
     0x40000, false, true},
    {kTypeDiagnostics, "Bad crc for DIAGNOSTICS IMAGE: 0x%08x, voiding download\n",
     "DIAGS image is too big for flash (%d > %d)\n", 0xA00000, false, false},
    {kTypeApplication, "Bad crc for APPLICATION: 0x%08x, voiding download\n", nullptr, 0, false, true},
    {kTypeVelta, "Bad crc for VELTA APPLICATION: 0x%08x, voiding download\n", nullptr, 0, false, false},
};

}  // namespace

const InstallRule* install_rule(uint32_t type) {
    for (const InstallRule& r : kRules)
        if (r.type == type) return &r;
    return nullptr;
}

bool within_size_limit(const InstallRule& rule, const RecordHeader& header, uint32_t* checked) {
    *checked = rule.limit_on_payload ? header.payload_length : header.total_length;
    return rule.too_big == nullptr || *checked <= rule.limit;
}
