// What the installer checks of each sub-image type before it writes anything:
// its words for a bad CRC, the size limit and its words for an excess, and
// whether the signature policy is asked. One table, read by the installer and
// by the release tools, so that both judge a record alike.
#pragma once

#include <cstdint>
#include <string>

#include "image/container.h"

struct InstallRule {
    uint32_t type;
    const char* crc_name;   // the type in "Bad crc for NAME: ..."
    const char* size_name;  // the type in "NAME image is too big for flash ..."; none when unlimited
    uint32_t limit;         // fixed per type, not taken from the partitions; a length equal to it passes
    bool limit_on_payload;  // the boot loader goes to flash without its header
    bool signature_checked;
};

// The rule of a type the installer acts on; none for a type it skips.
const InstallRule* install_rule(uint32_t type);

// The length the rule's limit applies to; false when it is over the limit.
bool within_size_limit(const InstallRule& rule, const RecordHeader& header, uint32_t* checked);

// The installer's words for a record refused by the rule, without the line feed the
// installer prints after them.
std::string bad_crc_words(const InstallRule& rule, uint32_t computed);
std::string too_big_words(const InstallRule& rule, uint32_t length, uint32_t limit);

// A boot loader's version block (16 bytes at offset 240 of its payload) must repeat the record's
// len, magic and id: the installed boot loader is known by it. The fields that differ, as
// "len, magic"; empty when the block matches. A payload too short to hold the block differs in
// all three. Only payload bytes 240 to 255 are read, so a caller may pass the payload's first 256.
std::string version_block_differences(const RecordHeader& header, const uint8_t* payload);
// The installer's words for a block that does not match, without the line feed.
std::string version_block_words(const std::string& differences);
