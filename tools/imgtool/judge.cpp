// How the switch's installer takes each record of a container: the same walk and padding test,
// the same install rules and boot loader version block check, the same signature entry, hash and
// verifier, and the installer's own words. Records are streamed in pieces, never held whole.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "crypto/sha256.h"
#include "image/crc32.h"
#include "image/install_rules.h"
#include "imgtool.h"
#include "security/imgsign_primitives.h"
#include "security/signature_policy.h"

namespace {

// How many leading payload bytes a pass keeps for the version block comparison in judge_record:
// the sum of these two constants, and nothing beyond it is copied.
constexpr size_t kPayloadHead = kVersionBlockOffset + kRecordHeadLength;

// What one pass over a record gives: its CRC, its payload's SHA-256 and first bytes.
struct Pass {
    // stream_record overwrites this, chaining the CRC from the header bytes through every streamed
    // piece.
    uint32_t crc = kCrcStart;
    // When the pass was not asked to hash, this holds the SHA-256 of no bytes, because
    // SHA256_final runs either way; it is only read when hashing was asked for.
    uint8_t digest[32] = {};
    // Zero-filled, so a payload shorter than kPayloadHead leaves zeros past its end, and the
    // version block comparison then sees those zeros.
    uint8_t payload_head[kPayloadHead] = {};
};

// The header is already read (as much of it as the file holds); the rest is streamed, and hashed
// when a signature is to be checked.
bool stream_record(const InputFile& file, const std::string& path, const RecordReport& r,
                   const std::vector<uint8_t>& header, bool hash, Pass* pass, std::string* error) {
    // The CRC leaves out the header's first four bytes and then runs on through the payload
    // pieces, so it can be compared with h.crc only when the whole record is present.
    pass->crc = image_crc32(header.data() + 4, header.size() - 4, kCrcStart);
    SHA256Context sha;
    SHA256_init(&sha);
    std::vector<uint8_t> piece(kPieceSize);
    // Reading starts right after the bytes already held in header; when the file ends inside the
    // header, header.size() equals r.present and the loop does not run.
    for (uint64_t at = header.size(); at < r.present;) {
        // Each piece is at most kPieceSize bytes and never runs past r.present, so a truncated
        // record is streamed only as far as the file goes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceSize, r.present - at));
        if (!read_at(file, path, piece.data(), n, r.offset + at, error)) return false;
        pass->crc = image_crc32(piece.data(), n, pass->crc);
        // Only bytes after the header are hashed: the header never enters the digest that the
        // signature covers.
        if (hash) SHA256_update(&sha, piece.data(), static_cast<int>(n));
        // This is the piece's offset within the payload; at starts at header_length when the whole
        // header is present, so the first piece has offset 0.
        const uint64_t in_payload = at - r.header.header_length;
        // Only pieces that start before kPayloadHead contribute, and each copies just the part
        // that still fits; a first piece at least kPayloadHead long fills the whole head.
        if (in_payload < kPayloadHead)
            std::memcpy(pass->payload_head + in_payload, piece.data(),
                        std::min<uint64_t>(n, kPayloadHead - in_payload));
        at += n;
    }
    SHA256_final(&sha, pass->digest);
    return true;
}

// The signature entry as the policy finds it: only a version 3 header carries one, and a payload
// the policy cannot hash is malformed.
Signature signature_entry(const std::vector<uint8_t>& header, const RecordHeader& h, const uint8_t** signature,
                          uint16_t* length) {
    // Any header version other than 3 is reported as unsigned, without its entries being looked
    // at.
    if (h.version != 3) return Signature::absent;
    if (h.payload_length > INT_MAX) return Signature::malformed;
    // find_signature searches only the first header_length bytes; 1 means found, 0 means none, and
    // any other answer counts as a broken entry.
    switch (find_signature(header.data(), h.header_length, signature, length)) {
        case 1:
            return Signature::present;
        case 0:
            return Signature::absent;
        default:
            return Signature::malformed;
    }
}

// Checks the 32-byte payload digest against the key's stored PEM text; only a status of 0 counts
// as verified.
bool verifies(const uint8_t* digest, const uint8_t* signature, uint16_t length, const PublicKey& key) {
    // Called before every verification, so callers of verifies need no setup of their own.
    CRYPTO_initialize();
    return IMGSIGN_verifySignature(digest, 32, signature, length, reinterpret_cast<const unsigned char*>(key.text.data()),
                                   static_cast<int>(key.text.size())) == 0;
}

// Shared opening of every "asks" reason; the caller appends the cause in parentheses.
const char kAsk[] = "the switch asks \"Install image anyway?\" and installs it only on y";

// The policy's decision for the switch's kind: the production key counts everywhere, the
// development key on a developer or low-security switch, and with both the person decides.
void judge_signature(const std::vector<uint8_t>& header, const Pass& pass, const JudgeOptions& options,
                     RecordReport* r) {
    const uint8_t* signature = nullptr;
    uint16_t length = 0;
    const SwitchKind& kind = options.kind;
    // A switch that is both developer and low-security asks instead of refusing wherever the
    // signature fails; with only one of the two it refuses.
    const bool both = kind.developer && kind.low_security;
    switch (signature_entry(header, r->header, &signature, &length)) {
        case Signature::absent:
            r->signature = "unsigned";
            // Where the installer does not check signatures for this type, the signature state is
            // still reported, but the verdict from judge_record stands.
            if (!r->signature_checked_by_switch) return;
            r->verdict = both ? Verdict::asks : Verdict::refused;
            r->reason = both ? std::string(kAsk) + " (unsigned)" : "Image rejected as it has no signature";
            return;
        case Signature::malformed:
            r->signature = "malformed";
            if (!r->signature_checked_by_switch) return;
            r->verdict = Verdict::refused;
            r->reason = "Image rejected. (malformed header entries)";
            return;
        case Signature::present:
            break;
    }
    r->signature = "signed";
    // Without keys nothing can be verified; on a checking switch the verdict becomes unchecked,
    // which judge_file still counts as installing.
    if (options.keys.empty()) {
        if (r->signature_checked_by_switch) r->verdict = Verdict::unchecked;
        return;
    }
    // Roles follow the order of --key: the first key given is production and the second
    // development, in the order load_switch_keys keeps them.
    const char* roles[] = {"production", "development"};
    // The first key that verifies wins, so a signature valid under both keys is reported as
    // production.
    for (size_t i = 0; i < options.keys.size(); ++i) {
        if (!verifies(pass.digest, signature, length, options.keys[i])) continue;
        r->signature = "verified";
        r->signature_key = options.keys[i].path;
        r->key_role = roles[i];
        break;
    }
    // A signed record that no key verifies keeps key_role empty, and the test below treats that as
    // a failure.
    if (r->signature != "verified") r->signature = "not verified";
    if (!r->signature_checked_by_switch) return;
    const bool development_counts = kind.developer || kind.low_security;
    // For example, a record verified by the development key passes on a developer switch, but on a
    // production switch it falls through to refusal.
    if (r->key_role == "production" || (r->key_role == "development" && development_counts)) return;
    r->verdict = both ? Verdict::asks : Verdict::refused;
    if (both) {
        r->reason = std::string(kAsk) + " (the signature verifies with neither key)";
    } else if (r->key_role == "development") {
        r->reason = "Image rejected. (signed with the development key, which counts only on a switch running "
                    "developer images or in low security mode)";
    } else if (options.keys.size() == 1 && development_counts) {
        r->reason = "Image rejected. (the signature does not verify with the production key, and no development "
                    "key was given)";
    } else {
        r->reason = development_counts ? "Image rejected. (the signature verifies with neither key)"
                                       : "Image rejected. (the signature does not verify with the production key)";
    }
}

// The installer's checks in its order: CRC, size, the boot loader's version block, signature.
bool judge_record(const InputFile& file, const std::string& path, const JudgeOptions& options, RecordReport* r,
                  std::string* error) {
    const RecordHeader& h = r->header;
    // When the file ends inside the header, the buffer is shorter and holds just the bytes
    // present.
    std::vector<uint8_t> header(std::min<uint64_t>(h.header_length, r->present));
    if (!read_at(file, path, header.data(), header.size(), r->offset, error)) return false;
    Pass pass;
    const uint8_t* signature = nullptr;
    uint16_t length = 0;
    // The payload is hashed only when that can matter: keys were given, the record is whole, and a
    // signature entry is present.
    const bool hash = !options.keys.empty() && r->present == h.total_length &&
                      signature_entry(header, h, &signature, &length) == Signature::present;
    if (!stream_record(file, path, *r, header, hash, &pass, error)) return false;
    r->computed_crc = pass.crc;
    // A truncated record never has a good CRC, even if the bytes present happen to match.
    r->crc_good = r->present == h.total_length && pass.crc == h.crc;
    const InstallRule* rule = install_rule(h.type);
    r->signature_checked_by_switch = rule && rule->signature_checked;
    // The verdict starts as installs; the chain below changes it at the first failing check only,
    // in the installer's order.
    r->verdict = Verdict::installs;
    // within_size_limit sets this to the size it measured; it is used only in the too-big reason.
    uint32_t checked;
    if (!rule) {
        r->verdict = Verdict::skipped;
        r->reason = "not a type the switch installs";
    } else if (!r->crc_good) {
        r->verdict = Verdict::refused;
        r->reason = bad_crc_words(*rule, pass.crc);
    } else if (!within_size_limit(*rule, h, &checked)) {
        r->verdict = Verdict::refused;
        r->reason = too_big_words(*rule, checked, rule->limit);
    } else if (h.type == kTypeBootLoader && !version_block_differences(h, pass.payload_head).empty()) {
        r->verdict = Verdict::refused;
        r->reason = version_block_words(version_block_differences(h, pass.payload_head));
    }
    // The signature is shown whatever else stops the record; it decides only what nothing else has.
    if (r->present == h.total_length) {
        // This copy lets judge_signature fill in the signature fields while an earlier refusal or
        // skip keeps its verdict and reason.
        const RecordReport before = *r;
        judge_signature(header, pass, options, r);
        if (before.verdict != Verdict::installs) {
            r->verdict = before.verdict;
            r->reason = before.reason;
        }
    }
    return true;
}

}  // namespace

bool judge_file(const InputFile& file, const std::string& path, const JudgeOptions& options, ContainerReport* report,
                std::string* error) {
    uint64_t position = 0;
    bool any_installs = false;
    // TrailingPadding tells whether everything from a position to the end of the file is fill; the
    // walk stops there.
    TrailingPadding padding(file.fd);
    // A record is tried only while at least kRecordProbeLength bytes remain; fewer leftover bytes
    // get the trailing-bytes message below.
    while (position + kRecordProbeLength <= file.size) {
        if (padding.starts_at(position)) {
            uint8_t fill = 0;
            // The first fill byte is read only to name it in the message.
            read_at(file, path, &fill, 1, position, error);
            char words[96];
            std::snprintf(words, sizeof words, "padding (0x%02X) to the end of the file: the switch stops here", fill);
            report->end = words;
            break;
        }
        uint8_t first[kRecordProbeLength];
        if (!read_at(file, path, first, sizeof first, position, error)) return false;
        RecordReport r{};
        // A malformed header ends the walk and refuses the whole container, since without a valid
        // total length there is no next position.
        const HeaderCheck check = decode_record_header(first, &r.header);
        if (check != HeaderCheck::ok) {
            report->end = std::string("malformed header: ") + header_check_text(check);
            report->refused = true;
            report->reason = "ERROR: image record at offset " + std::to_string(position) +
                             " is malformed: " + header_check_text(check);
            break;
        }
        // Records are numbered from 1 in walk order.
        r.number = static_cast<int>(report->records.size()) + 1;
        r.offset = position;
        // A record that runs past the end of the file is judged on the bytes present: total_length
        // 1000 at position 500 of a 1200-byte file gives present 700.
        r.present = std::min<uint64_t>(r.header.total_length, file.size - position);
        if (!judge_record(file, path, options, &r, error)) return false;
        // Unchecked counts as installing: the record passed every other check, but its signature
        // went untested for want of keys.
        any_installs |= r.verdict == Verdict::installs || r.verdict == Verdict::unchecked;
        report->records.push_back(r);
        // Position advances by the declared length even for a truncated record, which takes it
        // past file.size and ends the loop.
        position += r.header.total_length;
    }
    report->end_offset = position;
    if (report->end.empty() && position < file.size)
        report->end =
            std::to_string(file.size - position) + " trailing bytes, too short for a record: the switch stops here";
    // The container is refused as a whole when no record would install, for example an empty file,
    // one of only padding, or one whose records are all skipped or refused.
    if (!report->refused && !any_installs) {
        report->refused = true;
        report->reason = "ERROR: No valid image found";
    }
    return true;
}

// Returns false only when opening or a read fails, with error giving the reason; a refusal is
// carried in report instead.
bool judge_container(const std::string& path, const JudgeOptions& options, ContainerReport* report,
                     std::string* error) {
    InputFile file;
    return open_input(path, &file, error) && judge_file(file, path, options, report, error);
}

// Skipped and unchecked records leave the status alone, and asks counts as refused.
int report_status(const ContainerReport& report) {
    if (report.refused) return kExitRefused;
    for (const RecordReport& r : report.records)
        if (r.verdict == Verdict::refused || r.verdict == Verdict::asks) return kExitRefused;
    return kExitGood;
}

std::vector<std::string> refusals(const ContainerReport& report) {
    std::vector<std::string> out;
    for (const RecordReport& r : report.records)
        if (r.verdict == Verdict::refused || r.verdict == Verdict::asks)
            out.push_back("record " + std::to_string(r.number) + ": " + r.reason);
    // The container's own reason is given only when no record has one; a malformed header after
    // refused records reports just the records.
    if (out.empty() && report.refused) out.push_back(report.reason);
    return out;
}

bool load_switch_keys(const CommandLine& line, JudgeOptions* options, std::string* error) {
    // Without --key, options keeps no keys, and signed records are reported unchecked where the
    // switch checks signatures.
    if (!line.has("--key")) return true;
    for (const std::string& path : line.options.at("--key")) {
        PublicKey key;
        // The first key that fails to load stops loading; keys already added stay in options.
        if (!load_public_key(path, &key, error)) return false;
        options->keys.push_back(key);
    }
    return true;
}
