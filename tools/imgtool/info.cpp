// imgtool info: walks a container as the switch does and describes each record.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/container.h"
#include "image/crc32.h"
#include "imgtool.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_at(FILE* f, uint64_t offset, uint8_t* dest, size_t count) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(dest, 1, count, f) == count;
}

// The CRC over count bytes from offset, read in pieces: records may be larger than is worth holding.
bool crc_at(FILE* f, uint64_t offset, uint64_t count, uint32_t* crc) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    std::vector<uint8_t> buf(1 << 16);
    uint32_t c = kCrcStart;
    while (count > 0) {
        const size_t piece = count < buf.size() ? static_cast<size_t>(count) : buf.size();
        if (std::fread(buf.data(), 1, piece, f) != piece) return false;
        c = image_crc32(buf.data(), piece, c);
        count -= piece;
    }
    *crc = c;
    return true;
}

// "signed", "unsigned", or what is wrong with the header entries.
const char* signature_state(FILE* f, uint64_t offset, const RecordHeader& h, bool* damaged) {
    if (h.version != 3) return "unsigned";
    std::vector<uint8_t> header(h.header_length);
    if (!read_at(f, offset, header.data(), header.size())) {
        *damaged = true;
        return "header unreadable";
    }
    const uint8_t* signature;
    uint16_t length;
    switch (find_signature(header.data(), h.header_length, &signature, &length)) {
        case 1:
            return "signed";
        case 0:
            return "unsigned";
        default:
            *damaged = true;
            return "malformed header entries";
    }
}

}  // namespace

int cmd_info(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail(2, "info: takes one FILE");
    const std::string& path = args[0];
    File f(std::fopen(path.c_str(), "rb"));
    struct stat st;
    if (!f || ::fstat(fileno(f.get()), &st) != 0) return fail(1, path + ": " + std::strerror(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    bool damaged = false;
    uint64_t offset = 0;
    int records = 0;
    while (offset < size) {
        if (size - offset < kRecordProbeLength) {
            std::printf("0x%08llx  %llu trailing bytes, too short for a record\n",
                        static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size - offset));
            damaged = true;
            break;
        }
        uint8_t first[kRecordProbeLength];
        RecordHeader h;
        if (!read_at(f.get(), offset, first, sizeof first)) return fail(1, path + ": read failed");
        const HeaderCheck check = decode_record_header(first, &h);
        if (check != HeaderCheck::ok) {
            std::printf("0x%08llx  malformed header: %s\n", static_cast<unsigned long long>(offset),
                        header_check_text(check));
            damaged = true;
            break;
        }
        ++records;
        std::printf("0x%08llx  %-6s %-15s header v%d %5u bytes  payload %10u bytes  ",
                    static_cast<unsigned long long>(offset), type_name(h.type).c_str(), version_text(h.id).c_str(),
                    h.version, h.header_length, h.payload_length);
        if (h.total_length > size - offset) {
            std::printf("cut short: %llu of %u bytes present\n", static_cast<unsigned long long>(size - offset),
                        h.total_length);
            damaged = true;
            break;
        }
        uint32_t crc;
        if (!crc_at(f.get(), offset + 4, h.total_length - 4, &crc)) return fail(1, path + ": read failed");
        const bool crc_good = crc == h.crc;
        damaged |= !crc_good;
        std::printf("crc %s  %s\n", crc_good ? "good" : "bad", signature_state(f.get(), offset, h, &damaged));
        offset += h.total_length;
    }
    if (records == 0 && !damaged) {
        std::printf("no records\n");
        damaged = true;
    }
    return damaged ? 1 : 0;
}
