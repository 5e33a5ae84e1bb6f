#include "sim/harness/status.h"

#include <sys/stat.h>

#include "image/container.h"
#include "image/crc32.h"
#include "sim/eeprom.h"
#include "system/paths.h"

namespace sim {

namespace {

constexpr size_t kLogLines = 5;

std::string version_text(uint32_t id) {
    return std::to_string(id >> 24) + "." + std::to_string((id >> 16) & 0xFF) + "." + std::to_string((id >> 8) & 0xFF) +
           "." + std::to_string(id & 0xFF);
}

// A slot file as the boot reads it: its first record, whose CRC is checked before a launch.
std::string slot_line(const Board& board, int slot) {
    std::string bytes;
    const std::string name = "/user/images/image" + std::to_string(slot);
    if (!read_file(board.map(name), &bytes)) return "empty";
    RecordHeader h;
    if (bytes.size() < kRecordProbeLength ||
        decode_record_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h) != HeaderCheck::ok)
        return "present, no record header (" + std::to_string(bytes.size()) + " bytes)";
    const bool whole = h.total_length <= bytes.size();
    const bool good = whole && image_crc32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4, h.total_length - 4,
                                           kCrcStart) == h.crc;
    return "present, version " + version_text(h.id) + ", CRC " + (good ? "good" : whole ? "BAD" : "BAD (cut short)");
}

std::string field(const Board& board, const std::string& name) {
    std::string value, error;
    return eeprom::show(board, name, &value, &error) ? value : "unreadable: " + error;
}

std::string boot_image_words(const std::string& byte) { return byte == "2" ? "slot 2 (2)" : "slot 1 (" + byte + ")"; }

std::string running_image_words(const std::string& byte) {
    if (byte == "1" || byte == "2") return "slot " + byte + " (" + byte + ")";
    if (byte == "3") return "the USB stick's image (3)";
    if (byte == "4") return "the diagnostics image (4)";
    return "none recorded (" + byte + ")";
}

std::string key_line(const Board& board, const char* path) {
    struct stat st;
    if (::stat(board.map(path).c_str(), &st) != 0)
        return std::string(path) + ": missing (made from the built-in key at the next start)";
    return std::string(path) + ": " + std::to_string(st.st_size) + " bytes";
}

// What the system's replacements write beside a file before renaming it over the file: a power
// cut just before the rename leaves one.
std::vector<std::string> leftover_temporaries(const Board& board) {
    std::vector<std::string> lines;
    for (const std::string& temporary : replacement_temporaries()) {
        struct stat st;
        if (::stat(board.map(temporary).c_str(), &st) == 0)
            lines.push_back(temporary + ": " + std::to_string(st.st_size) +
                            " bytes (left by a power cut; removed at the next start)");
    }
    return lines;
}

}  // namespace

std::string board_status(const Board& board) {
    std::string out;
    out += "slot 1:         " + slot_line(board, 1) + "\n";
    out += "slot 2:         " + slot_line(board, 2) + "\n";
    out += "boot image:     " + boot_image_words(field(board, "boot-image")) + "\n";
    out += "running image:  " + running_image_words(field(board, "running-image")) + "\n";
    out += "slot 1 install: " + field(board, "image1-time") + "\n";
    out += "slot 2 install: " + field(board, "image2-time") + "\n";
    const std::string usb = field(board, "usb-enable");
    out += "USB check:      " + std::string(usb == "213" ? "on" : "off") + " (" + usb + ")\n";
    out += "key files:      " + key_line(board, "/user/production_key.pub.pem") + "\n";
    out += "                " + key_line(board, "/user/development_key.pub.pem") + "\n";
    const std::vector<std::string> temporaries = leftover_temporaries(board);
    if (temporaries.empty()) out += "temporaries:    none\n";
    for (size_t i = 0; i < temporaries.size(); ++i) out += (i ? "                " : "temporaries:    ") + temporaries[i] + "\n";
    std::string log;
    if (!read_file(board.map("/user/install.log"), &log) || log.empty()) return out + "install log:    empty\n";
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        lines.push_back(log.substr(at, nl - at));
        at = nl + 1;
    }
    out += "install log:    last " + std::to_string(std::min(kLogLines, lines.size())) + " of " +
           std::to_string(lines.size()) + " lines\n";
    for (size_t i = lines.size() > kLogLines ? lines.size() - kLogLines : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

}  // namespace sim
