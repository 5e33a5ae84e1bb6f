/*
 * Holds one install rule per sub-image type and builds the installer's refusal words from a rule.
 * install_rule finds a type's rule by linear search, within_size_limit measures a header against
 * that rule, and version_block_differences compares a boot loader payload's version block with the
 * record's own header bytes.
 */
#include "image/install_rules.h"

#include <cstdio>
#include <cstring>

namespace {

// Fields in order: type, CRC name, size name, limit, limit on payload, signature checked.
// Application and VELTA have no size name, so no length of theirs is refused.
const InstallRule kRules[] = {
    {kTypeBootLoader, "UBOOT", "UBOOT", 0x80000, true, false},
    {kTypeKernel, "KERNEL", "KERNEL", 0x300000, false, true},
    {kTypeRootFs, "RFS", "RFS", 0xF00000, false, true},
    {kTypeDeviceTree, "DFT", "DFT", 0x40000, false, true},
    {kTypeDiagnostics, "DIAGNOSTICS IMAGE", "DIAGS", 0xA00000, false, false},
    {kTypeApplication, "APPLICATION", nullptr, 0, false, true},
    {kTypeVelta, "VELTA APPLICATION", nullptr, 0, false, false},
};

}  // namespace

const InstallRule* install_rule(uint32_t type) {
    for (const InstallRule& r : kRules)
        if (r.type == type) return &r;
    return nullptr;
}

// The checked length is set even for an unlimited type; a kernel of total length 0x300000 passes
// and 0x300001 fails.
bool within_size_limit(const InstallRule& rule, const RecordHeader& header, uint32_t* checked) {
    *checked = rule.limit_on_payload ? header.payload_length : header.total_length;
    return rule.size_name == nullptr || *checked <= rule.limit;
}

std::string bad_crc_words(const InstallRule& rule, uint32_t computed) {
    char words[80];
    std::snprintf(words, sizeof words, "Bad crc for %s: 0x%08x, voiding download", rule.crc_name, computed);
    return words;
}

// The lengths as the switch has always shown them: signed.
std::string too_big_words(const InstallRule& rule, uint32_t length, uint32_t limit) {
    char words[80];
    std::snprintf(words, sizeof words, "%s image is too big for flash (%d > %d)", rule.size_name,
                  static_cast<int>(length), static_cast<int>(limit));
    return words;
}

std::string version_block_differences(const RecordHeader& header, const uint8_t* payload) {
    static const struct {
        uint32_t offset;
        const char* name;
    } kFields[] = {{4, "len"}, {8, "magic"}, {12, "id"}};
    // Payload bytes 240 to 255 must exist; when they do not, all three fields count as differing
    // and no payload byte is read.
    const bool held = header.payload_length >= kVersionBlockOffset + kRecordHeadLength;
    std::string differ;
    for (const auto& f : kFields) {
        if (held && std::memcmp(payload + kVersionBlockOffset + f.offset, header.head + f.offset, 4) == 0) continue;
        if (!differ.empty()) differ += ", ";
        differ += f.name;
    }
    return differ;
}

std::string version_block_words(const std::string& differences) {
    return "UBOOT image version block does not match its header (" + differences + "), voiding download";
}
