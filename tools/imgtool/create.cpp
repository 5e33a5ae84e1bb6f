// imgtool create: one sub-image record, written to a new container or appended to one. The
// payload is streamed (read twice when it is signed: once for its digest, once into the record),
// and the container is replaced only once the new one is whole.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "image/container.h"
#include "image/crc32.h"
#include "image/install_rules.h"
#include "image/record_writer.h"
#include "imgtool.h"
#include "os/io.h"

namespace {

// Version 3 headers leave this much room for entries (a signature added later
// replaces part of it); the room itself is one entry of an unused tag.
constexpr uint32_t kVersion3HeaderLength = 1024;
// The tag of the room entry, whose value is all zero bytes that only hold space in the header.
constexpr uint16_t kRoomTag = 0;
// The payload offset just past the boot loader's version block: with the block at offset 240 and
// 16 bytes long, this is 256.
constexpr size_t kPayloadHead = kVersionBlockOffset + kRecordHeadLength;

// Reads the block's big-endian words at offsets 4, 8 and 12, the same bytes that version_block
// sets and compares; the first four are never shown because they are never compared. snprintf cuts
// the text at 95 characters.
std::string describe_block(const uint8_t* block) {
    char text[96];
    std::snprintf(text, sizeof text, "len 0x%08x, magic 0x%08x, id %s", crypto::load32be(block + 4),
                  crypto::load32be(block + 8), version_text(crypto::load32be(block + 12)).c_str());
    return text;
}

// --append adds to a container: whole records back to back, nothing else.
bool is_container(const InputFile& file, const std::string& path, std::string* error) {
    ContainerReport report;
    // Default options carry no keys, so signatures are found but not checked. Only the shape of
    // the file matters here.
    if (!judge_file(file, path, JudgeOptions{}, &report, error)) return false;
    std::string why;
    if (report.records.empty())
        why = "it holds no record";
    else if (report.end_offset != file.size || !report.end.empty())
        why = report.end.empty() ? "its last record is cut short" : report.end;
    if (why.empty()) return true;
    *error = path + " is not a container (" + why + "); --append adds to one";
    return false;
}

// The payload as the record carries it: a boot loader's version block may be set on the way.
struct Payload {
    InputFile file;
    std::string path;
    // The payload's size in bytes, set only after cmd_create has checked that it fits a record.
    uint32_t length = 0;
    // When set, stream overwrites the version block with block in every piece it hands on.
    bool patch_block = false;
    uint8_t block[kRecordHeadLength] = {};
    template <typename Piece>
    bool stream(Piece piece, std::string* error) const {
        return stream_file(
            file, path, 0, length,
            [&](uint8_t* bytes, size_t n, uint64_t at) {
                // Only pieces that begin before kPayloadHead can overlap the block, and i starts 4
                // bytes into it, so those first 4 bytes keep the file's value. Example: a piece at
                // 0 of 1 MiB gets bytes 244 to 255 from block[4] to block[15]. The digest pass and
                // the record pass both run through here, so the signature covers the patched
                // bytes.
                if (patch_block && at < kPayloadHead)
                    for (uint64_t i = std::max<uint64_t>(at, kVersionBlockOffset + 4); i < kPayloadHead && i < at + n;
                         ++i)
                        bytes[i - at] = block[i - kVersionBlockOffset];
                return piece(bytes, n);
            },
            error);
    }
};

// Sets or checks the boot loader's version block against the record's first 16 header bytes.
bool version_block(Payload* payload, const std::vector<uint8_t>& head, bool set, std::string* error) {
    // The whole block must lie inside the payload, so the payload needs at least kPayloadHead
    // bytes.
    if (payload->length < kPayloadHead) {
        *error = payload->path + ": a boot loader of " + std::to_string(payload->length) +
                 " bytes cannot hold the version block at offset 240";
        return false;
    }
    uint8_t held[kRecordHeadLength];
    if (!read_at(payload->file, payload->path, held, sizeof held, kVersionBlockOffset, error)) return false;
    if (set) {
        // Setting keeps the file's first 4 block bytes and takes bytes 4 to 15 from the record
        // header. Stream patches these in later; the file on disk is never changed.
        std::memcpy(payload->block, held, 4);
        std::memcpy(payload->block + 4, head.data() + 4, kRecordHeadLength - 4);
        payload->patch_block = true;
        return true;
    }
    // Checking compares only bytes 4 to 15, the same span that setting writes.
    if (std::memcmp(held + 4, head.data() + 4, kRecordHeadLength - 4) == 0) return true;
    *error = payload->path + ": version block at offset 240 holds " + describe_block(held) + ", the record needs " +
             describe_block(head.data()) + " (--set-version-block writes it)";
    return false;
}

// Copies the container being appended to into the new file.
bool copy_container(const InputFile& file, const std::string& path, Replacement* out, std::string* error) {
    // The old container goes first, byte for byte, so the new record starts at offset
    // container.size in the new file.
    return stream_file(
        file, path, 0, file.size, [&](const uint8_t* bytes, size_t n, uint64_t) { return out->write(bytes, n, error); },
        error);
}

}  // namespace

int cmd_create(const std::vector<std::string>& args) {
    std::vector<OptionSpec> specs = {{"-o", true},       {"--type", true},    {"--version", true},
                                     {"--header", true}, {"--append", false}, {"--set-version-block", false},
                                     {"--switch", true}};
    // The signer's options are added to create's own, so parse_command_line accepts both.
    specs.insert(specs.end(), signer_option_specs().begin(), signer_option_specs().end());
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, specs, &line, &error)) return usage_error("create", error);
    const std::string out = line.value("-o"), type_text = line.value("--type"), version = line.value("--version");
    if (line.operands.size() > 1) return usage_error("create", "more than one PAYLOAD");
    if (out.empty() || type_text.empty() || version.empty() || line.operands.empty())
        return usage_error("create", "needs -o OUT, --type TYPE, --version A.B.C.D and a PAYLOAD");
    const bool append = line.has("--append"), set_block = line.has("--set-version-block");
    // Version 3 is the default. It is the only version that takes a signature or a room entry.
    int header_version = 3;
    if (line.has("--header")) {
        const std::string v = line.value("--header");
        if (v != "1" && v != "2" && v != "3") return usage_error("create", "--header takes 1, 2 or 3, not '" + v + "'");
        // v is one of "1", "2" or "3" here, so its single digit gives the number.
        header_version = v[0] - '0';
    }
    uint32_t type, id;
    if (!type_from_name(type_text, &type))
        return usage_error("create", "unknown type '" + type_text + "' (app, uboot, kernel, rfs, dtb, diags, velta)");
    if (!parse_version(version, &id))
        return usage_error("create", "version '" + version + "' is not A.B.C.D with 0-255");
    if (set_block && type != kTypeBootLoader)
        return usage_error("create", "--set-version-block is for --type uboot only");
    JudgeOptions judge;
    if (line.has("--switch") && !parse_switch(line.value("--switch"), &judge.kind, &error))
        return usage_error("create", error);
    SignerOptions signing;
    if (!signer_options(line, &signing, &error)) return usage_error("create", error);
    // Either a private key or a signing command asks for a signature.
    const bool sign = !signing.private_key.empty() || !signing.command.empty();
    if (sign && header_version != 3) return usage_error("create", "a signature needs header version 3");

    SignerPtr signer;
    if (sign && !(signer = make_signer(signing, &error))) return fail(kExitUnusable, "create: " + error);
    Payload payload;
    payload.path = line.operands[0];
    if (!open_input(payload.path, &payload.file, &error)) return fail(kExitUnusable, "create: " + error);
    InputFile container;
    // With --append, the output must already be a whole container. It is opened for reading before
    // the replacement begins. Without --append, container keeps size 0, and the CRC write below
    // lands at offset 0.
    if (append && (!open_input(out, &container, &error) || !is_container(container, out, &error)))
        return fail(kExitUnusable, "create: " + error);

    std::vector<HeaderEntryValue> entries;
    // The room is the value length of the room entry; the 4 is that entry's own bytes beyond its
    // value, as the signature entry's 4 + 2 + length below counts them.
    uint32_t room = kVersion3HeaderLength - kRecordProbeLength - 4;
    if (signer) {
        // Its place first: the header's length must be known before a boot loader's version block is set.
        const size_t signature_length = signature_size(*signer);
        // A zeroed placeholder: a 2-byte length, then the signature's full size.
        entries.push_back({kSignatureTag, std::vector<uint8_t>(2 + signature_length, 0)});
        const uint32_t entry = static_cast<uint32_t>(4 + 2 + signature_length);
        // The room shrinks by the signature entry, so a version 3 header keeps its length.
        // Example: a 256-byte signature makes entry 262. When fewer than entry + 4 bytes remain,
        // room becomes 0 and the room entry is left out.
        room = room >= entry + 4 ? room - entry : 0;
    }
    if (header_version == 3 && room > 0) entries.push_back({kRoomTag, std::vector<uint8_t>(room, 0)});
    // Subtracting from UINT32_MAX, rather than adding the header length to the size, keeps the
    // test itself from overflowing.
    if (payload.file.size > UINT32_MAX - record_header_length(header_version, entries))
        return fail(kExitUnusable, "create: " + payload.path + ": too large for a record (4 GiB with its header)");
    payload.length = static_cast<uint32_t>(payload.file.size);
    std::vector<uint8_t> header = build_record_header(type, id, header_version, entries, payload.length);
    // The header is built with the placeholder, which is as long as the final signature. Bytes 4
    // to 15 of the header therefore stay the same after the rebuild below, and the version block
    // set from them stays valid.
    if (type == kTypeBootLoader && !version_block(&payload, header, set_block, &error))
        return fail(kExitUnusable, "create: " + error);

    if (signer) {
        SHA256Context sha;
        SHA256_init(&sha);
        uint8_t digest[32];
        std::vector<uint8_t> signature;
        // The first pass over the payload feeds only the digest; the second pass, below, writes
        // the record.
        const bool hashed = payload.stream(
            [&](const uint8_t* bytes, size_t n) { return SHA256_update(&sha, bytes, static_cast<int>(n)) == 0; },
            &error);
        if (!hashed || SHA256_final(&sha, digest) != 0 || !sign_digest(*signer, digest, &signature, &error))
            return fail(kExitUnusable, "create: " + error);
        // The signature entry is at the front because it was pushed before the room entry.
        std::vector<uint8_t>& value = entries.front().value;
        crypto::store16be(value.data(), static_cast<uint16_t>(signature.size()));
        std::copy(signature.begin(), signature.end(), value.begin() + 2);
        // Rebuilt with the real signature, while the CRC field is still 0.
        header = build_record_header(type, id, header_version, entries, payload.length);
    }

    // The header goes first with its CRC still 0, which is set once the payload has passed.
    Replacement file;
    // The replacement is begun only after every check and the signature have passed. Any failure
    // up to the commit leaves the output as it was.
    if (!file.begin(out, &error) || (append && !copy_container(container, out, &file, &error)) ||
        !file.write(header.data(), header.size(), &error))
        return fail(kExitUnusable, "create: " + error + "; nothing written");
    // The CRC covers the header after its own 4-byte CRC field, then the payload, starting from
    // kCrcStart.
    uint32_t crc = image_crc32(header.data() + 4, header.size() - 4, kCrcStart);
    const bool copied = payload.stream(
        [&](const uint8_t* bytes, size_t n) {
            crc = image_crc32(bytes, n, crc);
            return file.write(bytes, n, &error);
        },
        &error);
    uint8_t crc_field[4];
    crypto::store32be(crc_field, crc);
    // The first 4 bytes of the record hold its CRC, and the record starts at container.size. Its
    // CRC is patched in place before the commit renames the file. When the payload was copied and
    // no message was set, the failure came from pwrite or commit, so errno gives the reason.
    if (!copied || ::pwrite(file.fd(), crc_field, 4, static_cast<off_t>(container.size)) != 4 ||
        !file.commit(&error))
        return fail(kExitUnusable, "create: " + (copied && error.empty() ? out + ": " + std::strerror(errno) : error) +
                                       "; nothing written");

    // Written all the same, so that it can be looked at; the status says the switch refuses it.
    ContainerReport report;
    // The finished file is judged as the --switch kind would take it, without keys.
    if (!judge_container(out, judge, &report, &error)) return fail(kExitUnusable, "create: " + error);
    for (const std::string& refusal : refusals(report))
        std::fprintf(stderr, "imgtool: create: %s written; on a %s switch, %s\n", out.c_str(),
                     switch_name(judge.kind).c_str(), refusal.c_str());
    // The exit status is kExitRefused when the switch would refuse anything, even though the file
    // is written.
    return report_status(report);
}
