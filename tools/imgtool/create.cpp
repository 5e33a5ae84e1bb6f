// imgtool create: one sub-image record, written to a new container or appended to one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "image/container.h"
#include "image/install_rules.h"
#include "image/record_writer.h"
#include "imgtool.h"

namespace {

// Version 3 headers leave this much room for entries (a signature added later
// replaces part of it); the room itself is one entry of an unused tag.
constexpr uint32_t kVersion3HeaderLength = 1024;
constexpr uint16_t kRoomTag = 0;

// The record's first 16 bytes as the boot loader's version block must repeat them (crc aside).
std::vector<uint8_t> record_head(uint32_t type, uint32_t id, int version, const std::vector<HeaderEntryValue>& entries,
                                 uint32_t payload_length) {
    const uint32_t header_length = record_header_length(version, entries);
    std::vector<uint8_t> head(kRecordHeadLength, 0);
    crypto::store32be(head.data() + 4, version == 3 ? header_length + payload_length - 16 : payload_length);
    crypto::store32be(head.data() + 8, version == 2 ? type | kMagicVersion2 : type);
    crypto::store32be(head.data() + 12, id);
    return head;
}

std::string describe_block(const uint8_t* block) {
    char text[96];
    std::snprintf(text, sizeof text, "len 0x%08x, magic 0x%08x, id %s", crypto::load32be(block + 4),
                  crypto::load32be(block + 8), version_text(crypto::load32be(block + 12)).c_str());
    return text;
}

// --append adds to a container: whole records back to back, nothing else.
bool is_container(const std::string& path, std::string* error) {
    std::string bytes;
    if (!read_file(path, &bytes, error)) return false;
    ContainerReport report;
    judge_bytes(bytes, JudgeOptions{}, &report);
    std::string why;
    if (report.records.empty())
        why = "it holds no record";
    else if (report.end_offset != bytes.size() || !report.end.empty())
        why = report.end.empty() ? "its last record is cut short" : report.end;
    if (why.empty()) return true;
    *error = path + " is not a container (" + why + "); --append adds to one";
    return false;
}

}  // namespace

int cmd_create(const std::vector<std::string>& args) {
    std::vector<OptionSpec> specs = {{"-o", true},       {"--type", true},    {"--version", true},
                                     {"--header", true}, {"--append", false}, {"--set-version-block", false}};
    specs.insert(specs.end(), signer_option_specs().begin(), signer_option_specs().end());
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, specs, &line, &error)) return usage_error("create", error);
    const std::string out = line.value("-o"), type_text = line.value("--type"), version = line.value("--version");
    if (line.operands.size() > 1) return usage_error("create", "more than one PAYLOAD");
    if (out.empty() || type_text.empty() || version.empty() || line.operands.empty())
        return usage_error("create", "needs -o OUT, --type TYPE, --version A.B.C.D and a PAYLOAD");
    const std::string& payload_path = line.operands[0];
    const bool append = line.has("--append"), set_block = line.has("--set-version-block");
    int header_version = 3;
    if (line.has("--header")) {
        const std::string v = line.value("--header");
        if (v != "1" && v != "2" && v != "3") return usage_error("create", "--header takes 1, 2 or 3, not '" + v + "'");
        header_version = v[0] - '0';
    }
    uint32_t type, id;
    if (!type_from_name(type_text, &type))
        return usage_error("create", "unknown type '" + type_text + "' (app, uboot, kernel, rfs, dtb, diags, velta)");
    if (!parse_version(version, &id))
        return usage_error("create", "version '" + version + "' is not A.B.C.D with 0-255");
    if (set_block && type != kTypeBootLoader)
        return usage_error("create", "--set-version-block is for --type uboot only");
    SignerOptions signing;
    if (!signer_options(line, &signing, &error)) return usage_error("create", error);
    const bool sign = !signing.private_key.empty() || !signing.command.empty();
    if (sign && header_version != 3) return usage_error("create", "a signature needs header version 3");

    SignerPtr signer;
    if (sign && !(signer = make_signer(signing, &error))) return fail(kExitUnusable, "create: " + error);
    std::string payload_bytes;
    if (!read_file(payload_path, &payload_bytes, &error)) return fail(kExitUnusable, "create: " + error);
    std::vector<uint8_t> payload(payload_bytes.begin(), payload_bytes.end());
    if (append && !is_container(out, &error)) return fail(kExitUnusable, "create: " + error);

    std::vector<HeaderEntryValue> entries;
    uint32_t room = kVersion3HeaderLength - kRecordProbeLength - 4;
    if (signer) {
        // Its place first: the header's length must be known before a boot loader's version block is set.
        const size_t signature_length = signature_size(*signer);
        entries.push_back({kSignatureTag, std::vector<uint8_t>(2 + signature_length, 0)});
        const uint32_t entry = static_cast<uint32_t>(4 + 2 + signature_length);
        room = room >= entry + 4 ? room - entry : 0;
    }
    if (header_version == 3 && room > 0) entries.push_back({kRoomTag, std::vector<uint8_t>(room, 0)});
    if (payload.size() > UINT32_MAX - record_header_length(header_version, entries))
        return fail(kExitUnusable, "create: " + payload_path + ": too large for a record (4 GiB with its header)");
    const uint32_t payload_length = static_cast<uint32_t>(payload.size());

    if (type == kTypeBootLoader) {
        if (payload.size() < kVersionBlockOffset + kRecordHeadLength)
            return fail(kExitUnusable, "create: " + payload_path + ": a boot loader of " +
                                           std::to_string(payload.size()) +
                                           " bytes cannot hold the version block at offset 240");
        const std::vector<uint8_t> head = record_head(type, id, header_version, entries, payload_length);
        uint8_t* block = payload.data() + kVersionBlockOffset;
        if (set_block) {
            std::memcpy(block + 4, head.data() + 4, kRecordHeadLength - 4);
        } else if (std::memcmp(block + 4, head.data() + 4, kRecordHeadLength - 4) != 0) {
            return fail(kExitUnusable, "create: " + payload_path + ": version block at offset 240 holds " +
                                           describe_block(block) + ", the record needs " + describe_block(head.data()) +
                                           " (--set-version-block writes it)");
        }
    }

    if (signer) {
        std::vector<uint8_t> signature;
        if (!sign_payload(*signer, payload.data(), payload.size(), &signature, &error))
            return fail(kExitUnusable, "create: " + error);
        std::vector<uint8_t>& value = entries.front().value;
        crypto::store16be(value.data(), static_cast<uint16_t>(signature.size()));
        std::copy(signature.begin(), signature.end(), value.begin() + 2);
    }
    const std::vector<uint8_t> record = build_record(type, id, header_version, entries, payload.data(), payload_length);
    if (!write_file(out, record.data(), record.size(), append ? "ab" : "wb", &error))
        return fail(kExitUnusable, "create: " + error);

    // Written all the same, so that it can be looked at; the status says the switch refuses it.
    RecordHeader header;
    decode_record_header(record.data(), &header);
    uint32_t checked;
    const InstallRule* rule = install_rule(type);
    if (rule && !within_size_limit(*rule, header, &checked)) {
        return fail(kExitRefused, "create: " + out + ": the switch will refuse this record: " +
                                      too_big_words(*rule, checked, rule->limit));
    }
    return kExitGood;
}
