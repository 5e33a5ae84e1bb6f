/*
 * Reads and writes the simulated board's U-Boot environment image in dev/mtd-ubootenv, sized by
 * the board's ubootenv partition. read_environment pads the file with 0xFF up to that size, checks
 * the leading little-endian CRC word against the rest and splits the NUL-separated name=value
 * entries. write_environment builds the same layout and fails before touching the file when the
 * entries do not fit. write_default_environment writes a fixed set of defaults through it.
 */
#include "sim/uboot_env.h"

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::string env_path(const Board& board) { return board.root() + "/dev/mtd-ubootenv"; }

// The lookup's return value is not checked; spec starts zeroed, so whatever the lookup leaves in
// it is the size used.
uint32_t env_size(const Board& board) {
    PartitionSpec spec{};
    board.partition("ubootenv", &spec);
    return spec.size;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only for a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

bool read_environment(const Board& board, Environment* env, bool* crc_ok, std::string* error) {
    std::string image;
    if (!read_file(env_path(board), &image)) {
        *error = env_path(board) + ": " + std::strerror(errno);
        return false;
    }
    const uint32_t size = env_size(board);
    if (size < 8) {
        *error = "ubootenv partition too small for an environment";
        return false;
    }
    image.resize(size, '\xFF');  // bytes past the file's end are erased flash
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    // Byte 0 is the lowest. The cast on byte 3 keeps the shift by 24 from landing in the sign bit
    // of a promoted int when that byte is 0x80 or more.
    uint32_t stored = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    *crc_ok = stored == crc32(bytes + 4, size - 4);
    // The CRC covers the whole data area, 0xFF fill included. A mismatch only clears crc_ok; the
    // entries are still parsed and true is returned.
    env->clear();
    size_t pos = 4;
    // A NUL where an entry would start ends the list, so "a=1\0\0" gives one pair. Entries without
    // '=' are skipped, and an unterminated last entry runs to the partition's end.
    while (pos < size && image[pos] != '\0') {
        size_t end = image.find('\0', pos);
        if (end == std::string::npos) end = size;
        std::string entry = image.substr(pos, end - pos);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        pos = end + 1;
    }
    return true;
}

bool write_environment(const Board& board, const Environment& env, std::string* error) {
    const uint32_t size = env_size(board);
    std::string data;
    for (const auto& [name, value] : env) data += name + "=" + value + '\0';
    data += '\0';
    // data counts each entry's NUL plus the empty closing entry. With a 16-byte partition 12 bytes
    // are free, so "a=1\0b=22\0\0" (10 bytes) fits.
    if (data.size() > size - 4) {
        *error = "environment too large for the ubootenv partition (" + std::to_string(data.size()) + " > " +
                 std::to_string(size - 4) + " bytes)";
        return false;
    }
    // The fill is part of the checksummed area, matching what read_environment checks.
    data.resize(size - 4, '\xFF');
    uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::string image = {static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 24)};
    image += data;
    if (!write_file(env_path(board), image)) {
        *error = env_path(board) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_default_environment(const Board& board, std::string* error) {
    const Environment defaults = {
        {"baudrate", "9600"},
        {"bootdelay", "3"},
        {"bootargs", "console=ttyS0,9600 root=/dev/mtdblock4 rootfstype=squashfs"},
        {"bootcmd", "bootm ${kernel_addr} - ${fdt_addr}"},
        {"ethaddr", "00:11:22:33:44:55"},
    };
    return write_environment(board, defaults, error);
}

}  // namespace sim
