// imgtool create: one sub-image record, written to a new container or appended to one.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/big_endian.h"
#include "image/container.h"
#include "image/record_writer.h"
#include "imgtool.h"

namespace {

// Version 3 headers leave this much room for entries (a signature added later
// replaces part of it); the room itself is one entry of an unused tag.
constexpr uint32_t kVersion3HeaderLength = 1024;
constexpr uint16_t kRoomTag = 0;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes->insert(bytes->end(), buf, buf + n);
    return !std::ferror(f.get());
}

// The record's first 16 bytes as the boot loader's version block must repeat them (crc aside).
std::vector<uint8_t> record_head(uint32_t type, uint32_t id, int version, const std::vector<HeaderEntryValue>& entries,
                                 uint32_t payload_length) {
    const uint32_t header_length = record_header_length(version, entries);
    std::vector<uint8_t> head(kRecordHeadLength, 0);
    store32be(head.data() + 4, version == 3 ? header_length + payload_length - 16 : payload_length);
    store32be(head.data() + 8, version == 2 ? type | kMagicVersion2 : type);
    store32be(head.data() + 12, id);
    return head;
}

std::string describe_block(const uint8_t* block) {
    char text[96];
    std::snprintf(text, sizeof text, "len 0x%08x, magic 0x%08x, id %s", load32be(block + 4), load32be(block + 8),
                  version_text(load32be(block + 12)).c_str());
    return text;
}

}  // namespace

int cmd_create(const std::vector<std::string>& args) {
    std::string out, type_text, version, payload_path, sign_path;
    bool append = false, set_block = false;
    int header_version = 3;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "-o" && has_value)
            out = args[++i];
        else if (a == "--type" && has_value)
            type_text = args[++i];
        else if (a == "--version" && has_value)
            version = args[++i];
        else if (a == "--header" && has_value) {
            const std::string& v = args[++i];
            if (v != "1" && v != "2" && v != "3") return fail(2, "create: --header takes 1, 2 or 3, not '" + v + "'");
            header_version = v[0] - '0';
        } else if (a == "--sign" && has_value)
            sign_path = args[++i];
        else if (a == "--append")
            append = true;
        else if (a == "--set-version-block")
            set_block = true;
        else if (!a.empty() && a[0] == '-')
            return fail(2, "create: unknown option '" + a + "'");
        else if (payload_path.empty())
            payload_path = a;
        else
            return fail(2, "create: more than one payload ('" + payload_path + "', '" + a + "')");
    }
    if (out.empty() || type_text.empty() || version.empty() || payload_path.empty())
        return fail(2, "create: needs -o OUT, --type, --version and a PAYLOAD (see imgtool --help)");
    uint32_t type, id;
    if (!type_from_name(type_text, &type))
        return fail(2, "create: unknown type '" + type_text + "' (app, uboot, kernel, rfs, dtb, diags, velta)");
    if (!parse_version(version, &id)) return fail(2, "create: version '" + version + "' is not A.B.C.D with 0-255");
    if (set_block && type != kTypeBootLoader) return fail(2, "create: --set-version-block is for --type uboot only");
    if (!sign_path.empty() && header_version != 3) return fail(2, "create: --sign needs header version 3");
    SigningKeyPtr key;
    if (!sign_path.empty()) {
        std::string error;
        key = load_signing_key(sign_path, &error);
        if (!key) return fail(1, "create: " + error);
    }

    std::vector<uint8_t> payload;
    if (!read_whole(payload_path, &payload)) return fail(1, payload_path + ": " + std::strerror(errno));
    std::vector<HeaderEntryValue> entries;
    uint32_t room = kVersion3HeaderLength - kRecordProbeLength - 4;
    if (key) {
        // Its place first: the header's length must be known before a boot loader's version block is set.
        const size_t signature_length = signature_size(*key);
        entries.push_back({kSignatureTag, std::vector<uint8_t>(2 + signature_length, 0)});
        const uint32_t entry = static_cast<uint32_t>(4 + 2 + signature_length);
        room = room >= entry + 4 ? room - entry : 0;
    }
    if (header_version == 3 && room > 0) entries.push_back({kRoomTag, std::vector<uint8_t>(room, 0)});
    if (payload.size() > UINT32_MAX - record_header_length(header_version, entries))
        return fail(1, payload_path + ": too large for a record (4 GiB with its header)");
    const uint32_t payload_length = static_cast<uint32_t>(payload.size());

    if (type == kTypeBootLoader) {
        if (payload.size() < kVersionBlockOffset + kRecordHeadLength)
            return fail(1, payload_path + ": a boot loader of " + std::to_string(payload.size()) +
                               " bytes cannot hold the version block at offset 240");
        const std::vector<uint8_t> head = record_head(type, id, header_version, entries, payload_length);
        uint8_t* block = payload.data() + kVersionBlockOffset;
        if (set_block) {
            std::memcpy(block + 4, head.data() + 4, kRecordHeadLength - 4);
        } else if (std::memcmp(block + 4, head.data() + 4, kRecordHeadLength - 4) != 0) {
            return fail(1, payload_path + ": version block at offset 240 holds " + describe_block(block) +
                               ", the record needs " + describe_block(head.data()) +
                               " (--set-version-block writes it)");
        }
    }

    if (key) {
        std::vector<uint8_t> signature;
        if (!sign_sha256(*key, payload.data(), payload.size(), &signature) || signature.size() > UINT16_MAX)
            return fail(1, "create: signing with " + sign_path + " failed");
        std::vector<uint8_t>& value = entries.front().value;
        store16be(value.data(), static_cast<uint16_t>(signature.size()));
        std::copy(signature.begin(), signature.end(), value.begin() + 2);
    }
    const std::vector<uint8_t> record = build_record(type, id, header_version, entries, payload.data(), payload_length);
    struct stat st;
    if (append && ::stat(out.c_str(), &st) != 0)
        return fail(1, out + ": " + std::strerror(errno) + " (--append adds to an existing container)");
    File f(std::fopen(out.c_str(), append ? "ab" : "wb"));
    if (!f) return fail(1, out + ": " + std::strerror(errno));
    if (std::fwrite(record.data(), 1, record.size(), f.get()) != record.size() || std::fflush(f.get()) != 0)
        return fail(1, out + ": " + std::strerror(errno));
    return 0;
}
