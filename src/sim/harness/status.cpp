/*
 * Builds a status report of a board from its files alone: the two image slot files, the installed
 * headers in the flash partition files, EEPROM fields, key files, leftover replacement temporaries
 * and the install log. board_status renders these as aligned text lines and board_status_json as
 * one JSON object. Both use the same readers, so the views agree field by field. The text shows
 * only the newest kLogLines log lines and puts the image bytes into words, while the JSON keeps
 * the raw field values and the whole log.
 */
#include "sim/harness/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "image/container.h"
#include "image/crc32.h"
#include "sim/eeprom.h"
#include "sim/harness/json.h"
#include "system/paths.h"

namespace sim {

namespace {

// The text report shows at most this many of the newest install log lines.
constexpr size_t kLogLines = 5;

// Dotted four-part version, most significant byte first: 0x01020304 gives 1.2.3.4.
std::string version_text(uint32_t id) {
    return std::to_string(id >> 24) + "." + std::to_string((id >> 16) & 0xFF) + "." + std::to_string((id >> 8) & 0xFF) +
           "." + std::to_string(id & 0xFF);
}

// A slot file as the boot reads it: its first record, whose CRC is checked before a launch.
struct Slot {
    bool present = false;
    uint64_t bytes = 0;
    bool record = false;
    uint32_t id = 0;
    std::string crc;  // good, bad or cut short
};

// A file that cannot be read leaves present false. A file shorter than the probe length, or whose
// header does not decode, is present without a record. The CRC runs over total_length minus 4
// bytes from offset 4, seeded with kCrcStart. A total_length past the file's end is reported as
// cut short without computing any CRC.
Slot read_slot(const Board& board, int slot) {
    Slot s;
    std::string bytes;
    if (!read_file(board.map("/user/images/image" + std::to_string(slot)), &bytes)) return s;
    s.present = true;
    s.bytes = bytes.size();
    RecordHeader h;
    if (bytes.size() < kRecordProbeLength ||
        decode_record_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h) != HeaderCheck::ok)
        return s;
    s.record = true;
    s.id = h.id;
    const bool whole = h.total_length <= bytes.size();
    const bool good = whole && image_crc32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4, h.total_length - 4,
                                           kCrcStart) == h.crc;
    s.crc = good ? "good" : whole ? "bad" : "cut short";
    return s;
}

// Only the text form puts a cut-short record into words as BAD (cut short); the JSON keeps the raw
// crc word.
std::string slot_line(const Slot& s) {
    if (!s.present) return "empty";
    if (!s.record) return "present, no record header (" + std::to_string(s.bytes) + " bytes)";
    return "present, version " + version_text(s.id) + ", CRC " +
           (s.crc == "good" ? "good" : s.crc == "bad" ? "BAD" : "BAD (cut short)");
}

// What the rescue menu's V lists of the flash, in its order: the installed header's 16 bytes.
struct Installed {
    // Padded so every value in the text report starts in the same column.
    const char* label;
    // The key of this entry in the JSON installed object.
    const char* name;
    // Suffix of the partition file read, /dev/mtd-ROLE mapped into the board.
    const char* role;
    uint32_t offset;  // the boot loader keeps its version block at 240
};
// This order is the order of both reports.
const Installed kInstalled[] = {
    {"boot loader:    ", "boot_loader", "uboot", kVersionBlockOffset},
    {"root fs:        ", "rfs", "rfs", 0},
    {"kernel:         ", "kernel", "kernel", 0},
    {"device tree:    ", "devicetree", "devicetree", 0},
};

// The version word as the switch reads it; erased when all 16 bytes are 0xFF. Bytes past the
// partition file's end read as erased flash.
uint32_t installed_version(const Board& board, const Installed& what, bool* erased) {
    // A missing partition file leaves bytes empty, so every head byte reads 0xFF and the entry
    // shows as erased.
    std::string bytes;
    read_file(board.map(std::string("/dev/mtd-") + what.role), &bytes);
    uint8_t head[kRecordHeadLength];
    for (uint32_t i = 0; i < kRecordHeadLength; ++i)
        head[i] = what.offset + i < bytes.size() ? static_cast<uint8_t>(bytes[what.offset + i]) : 0xFF;
    *erased = std::all_of(head, head + kRecordHeadLength, [](uint8_t b) { return b == 0xFF; });
    // Bytes 12 to 15, high byte first; an erased head gives 0xFFFFFFFF, printed 255.255.255.255.
    return static_cast<uint32_t>(head[12]) << 24 | head[13] << 16 | head[14] << 8 | head[15];
}

// A failed read becomes readable text instead of an error, so every report line still has a value.
std::string field(const Board& board, const std::string& name) {
    std::string value, error;
    return eeprom::show(board, name, &value, &error) ? value : "unreadable: " + error;
}

// Any value but 2 shows as slot 1 with the raw value kept, e.g. 0 gives slot 1 (0), and an
// unreadable field gives slot 1 (unreadable: ...).
std::string boot_image_words(const std::string& byte) { return byte == "2" ? "slot 2 (2)" : "slot 1 (" + byte + ")"; }

// Only 1 to 4 have names; every other value, unreadable text included, is none recorded with the
// raw value in parentheses.
std::string running_image_words(const std::string& byte) {
    if (byte == "1" || byte == "2") return "slot " + byte + " (" + byte + ")";
    if (byte == "3") return "the USB stick's image (3)";
    if (byte == "4") return "the diagnostics image (4)";
    return "none recorded (" + byte + ")";
}

const char* const kKeyFiles[] = {"/user/production_key.pub.pem", "/user/development_key.pub.pem"};

// The key file's size, or -1 when it is missing.
long long key_file_size(const Board& board, const char* path) {
    struct stat st;
    return ::stat(board.map(path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string key_line(const Board& board, const char* path) {
    const long long size = key_file_size(board, path);
    if (size < 0) return std::string(path) + ": missing (made from the built-in key at the next start)";
    return std::string(path) + ": " + std::to_string(size) + " bytes";
}

// What the system's replacements write beside a file before renaming it over the file: a power
// cut just before the rename leaves one. Each with its size.
std::vector<std::pair<std::string, long long>> leftover_temporaries(const Board& board) {
    // Lists only the paths that stat finds, in the order replacement_temporaries gives them.
    std::vector<std::pair<std::string, long long>> found;
    for (const std::string& temporary : replacement_temporaries()) {
        struct stat st;
        if (::stat(board.map(temporary).c_str(), &st) == 0) found.emplace_back(temporary, st.st_size);
    }
    return found;
}

std::vector<std::string> install_log(const Board& board) {
    std::string log;
    std::vector<std::string> lines;
    if (!read_file(board.map("/user/install.log"), &log)) return lines;
    // Splits on newlines; a last line without a newline is kept and a trailing newline adds no
    // empty entry, so "a\nb\n" gives two lines, while an empty line inside the log stays as an
    // empty entry.
    for (size_t at = 0; at < log.size();) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        lines.push_back(log.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// A JSON string when known, else the literal null, as for a slot without a record header.
std::string json_or_null(bool known, const std::string& value) { return known ? json::text(value) : "null"; }

}  // namespace

std::string board_status(const Board& board) {
    std::string out;
    out += "slot 1:         " + slot_line(read_slot(board, 1)) + "\n";
    out += "slot 2:         " + slot_line(read_slot(board, 2)) + "\n";
    for (const Installed& what : kInstalled) {
        bool erased;
        const uint32_t id = installed_version(board, what, &erased);
        out += what.label + version_text(id) + (erased ? " (erased: nothing installed)" : "") + "\n";
    }
    out += "boot image:     " + boot_image_words(field(board, "boot-image")) + "\n";
    out += "running image:  " + running_image_words(field(board, "running-image")) + "\n";
    out += "slot 1 install: " + field(board, "image1-time") + "\n";
    out += "slot 2 install: " + field(board, "image2-time") + "\n";
    const std::string usb = field(board, "usb-enable");
    // Only the exact text 213 reads as on; anything else, an unreadable field included, reads off,
    // with the raw value kept in parentheses.
    out += "USB check:      " + std::string(usb == "213" ? "on" : "off") + " (" + usb + ")\n";
    out += "key files:      " + key_line(board, kKeyFiles[0]) + "\n";
    out += "                " + key_line(board, kKeyFiles[1]) + "\n";
    const auto temporaries = leftover_temporaries(board);
    if (temporaries.empty()) out += "temporaries:    none\n";
    // The first temporary carries the label and later ones are indented to its column.
    for (size_t i = 0; i < temporaries.size(); ++i)
        out += (i ? "                " : "temporaries:    ") + temporaries[i].first + ": " +
               std::to_string(temporaries[i].second) + " bytes (left by a power cut; removed at the next start)\n";
    const std::vector<std::string> lines = install_log(board);
    if (lines.empty()) return out + "install log:    empty\n";
    out += "install log:    last " + std::to_string(std::min(kLogLines, lines.size())) + " of " +
           std::to_string(lines.size()) + " lines\n";
    for (size_t i = lines.size() > kLogLines ? lines.size() - kLogLines : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

std::string board_status_json(const Board& board) {
    // Hand-built JSON: every string goes through json::text, and numbers and booleans are written
    // bare.
    std::string out = "{\"schema\": " + std::to_string(json::kSchema) + ", \"slots\": [";
    for (int slot = 1; slot <= 2; ++slot) {
        const Slot s = read_slot(board, slot);
        // A missing slot file gives bytes 0 and null version and crc, as does a file without a
        // record header.
        out += std::string(slot > 1 ? ", " : "") + "{\"slot\": " + std::to_string(slot) +
               ", \"present\": " + (s.present ? "true" : "false") + ", \"bytes\": " + std::to_string(s.bytes) +
               ", \"version\": " + json_or_null(s.record, version_text(s.id)) +
               ", \"crc\": " + json_or_null(s.record, s.crc) + "}";
    }
    out += "], \"installed\": {";
    for (const Installed& what : kInstalled) {
        bool erased;
        const uint32_t id = installed_version(board, what, &erased);
        // &what == kInstalled holds only for the first array entry, which therefore gets no
        // leading comma.
        out += std::string(&what == kInstalled ? "" : ", ") + "\"" + what.name + "\": {\"version\": " +
               json::text(version_text(id)) + ", \"erased\": " + (erased ? "true" : "false") + "}";
    }
    // Unlike the text report, these are the EEPROM fields as read, including any "unreadable: ..."
    // text.
    out += "}, \"boot_image\": " + json::text(field(board, "boot-image")) +
           ", \"running_image\": " + json::text(field(board, "running-image")) +
           ", \"slot1_install\": " + json::text(field(board, "image1-time")) +
           ", \"slot2_install\": " + json::text(field(board, "image2-time")) +
           ", \"usb_enable\": " + json::text(field(board, "usb-enable")) + ", \"key_files\": [";
    for (const char* path : kKeyFiles) {
        const long long size = key_file_size(board, path);
        // A missing key file gives bytes null instead of the -1 the size helper returns.
        out += std::string(path == kKeyFiles[0] ? "" : ", ") + "{\"path\": " + json::text(path) +
               ", \"bytes\": " + (size < 0 ? "null" : std::to_string(size)) + "}";
    }
    out += "], \"temporaries\": [";
    const auto temporaries = leftover_temporaries(board);
    for (size_t i = 0; i < temporaries.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"path\": " + json::text(temporaries[i].first) +
               ", \"bytes\": " + std::to_string(temporaries[i].second) + "}";
    out += "], \"install_log\": [";
    const std::vector<std::string> lines = install_log(board);
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? ", " : "") + json::text(lines[i]);
    return out + "]}\n";
}

}  // namespace sim
