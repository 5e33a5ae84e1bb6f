// How the switch's installer takes each record of a container: the same walk, the same
// install rules, the same signature entry and verifier, and the installer's own words.
#include <cstdio>
#include <string>

#include "crypto/crypto_init.h"
#include "image/crc32.h"
#include "image/install_rules.h"
#include "imgtool.h"
#include "security/imgsign_primitives.h"
#include "security/signature_policy.h"

namespace {

bool all_erased(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// The signature as the policy finds it, checked with each key in turn.
void judge_signature(const uint8_t* record, uint32_t length, const std::vector<PublicKey>& keys, RecordReport* r) {
    SignedParts parts;
    switch (find_signed_parts(record, length, &parts)) {
        case Signature::absent:
            r->signature = "unsigned";
            return;
        case Signature::malformed:
            r->signature = "malformed";
            return;
        case Signature::present:
            break;
    }
    r->signature = "signed";
    if (keys.empty()) return;
    unsigned char digest[32];
    int digest_length = 0;
    CRYPTO_initialize();
    if (IMGSIGN_computeSHA256(parts.payload, static_cast<int>(parts.payload_length), digest, &digest_length) != 0) {
        r->signature = "not verified";
        return;
    }
    for (const PublicKey& key : keys) {
        if (IMGSIGN_verifySignature(digest, digest_length, parts.signature, parts.signature_length,
                                    reinterpret_cast<const unsigned char*>(key.text.data()),
                                    static_cast<int>(key.text.size())) == 0) {
            r->signature = "verified";
            r->signature_key = key.path;
            return;
        }
    }
    r->signature = "not verified";
}

// The installer's checks in its order: CRC, size, signature.
void judge_record(const uint8_t* record, const JudgeOptions& options, RecordReport* r) {
    const RecordHeader& h = r->header;
    r->computed_crc = image_crc32(record + 4, r->present - 4, kCrcStart);
    r->crc_good = r->present == h.total_length && r->computed_crc == h.crc;
    const InstallRule* rule = install_rule(h.type);
    r->signature_checked_by_switch = rule && rule->signature_checked;
    if (r->present == h.total_length) judge_signature(record, h.total_length, options.keys, r);
    if (!rule) {
        r->verdict = Verdict::skipped;
        r->reason = "not a type the switch installs";
        return;
    }
    r->verdict = Verdict::refused;
    uint32_t checked;
    if (!r->crc_good) {
        r->reason = bad_crc_words(*rule, r->computed_crc);
    } else if (!within_size_limit(*rule, h, &checked)) {
        r->reason = too_big_words(*rule, checked, rule->limit);
    } else if (!rule->signature_checked) {
        r->verdict = Verdict::installs;
    } else if (r->signature == "unsigned") {
        r->reason = "Image rejected as it has no signature";
    } else if (r->signature == "malformed") {
        r->reason = "Image rejected. (malformed header entries)";
    } else if (r->signature == "not verified") {
        r->reason = "Image rejected. (the signature does not verify with any key given)";
    } else {
        r->verdict = r->signature == "verified" ? Verdict::installs : Verdict::unchecked;
    }
}

}  // namespace

bool judge_bytes(const std::string& file, const JudgeOptions& options, ContainerReport* report) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    const uint64_t size = file.size();
    uint64_t position = 0;
    bool any_installs = false;
    while (position + kRecordProbeLength <= size) {
        const uint8_t* first = bytes + position;
        if (options.stop_at_erased && all_erased(first, kRecordProbeLength)) {
            report->end = "erased flash (0xFF) from here to the end";
            break;
        }
        RecordReport r{};
        const HeaderCheck check = decode_record_header(first, &r.header);
        if (check != HeaderCheck::ok) {
            report->end = std::string("malformed header: ") + header_check_text(check);
            report->refused = true;
            report->reason = "ERROR: image record at offset " + std::to_string(position) +
                             " is malformed: " + header_check_text(check);
            break;
        }
        r.number = static_cast<int>(report->records.size()) + 1;
        r.offset = position;
        r.present = std::min<uint64_t>(r.header.total_length, size - position);
        judge_record(first, options, &r);
        any_installs |= r.verdict == Verdict::installs || r.verdict == Verdict::unchecked;
        report->records.push_back(r);
        position += r.header.total_length;
    }
    report->end_offset = position;
    if (report->end.empty() && position < size)
        report->end =
            std::to_string(size - position) + " trailing bytes, too short for a record: the switch stops here";
    if (!report->refused && !any_installs) {
        report->refused = true;
        report->reason = "ERROR: No valid image found";
    }
    return true;
}

bool judge_container(const std::string& path, const JudgeOptions& options, ContainerReport* report,
                     std::string* error) {
    std::string bytes;
    return read_file(path, &bytes, error) && judge_bytes(bytes, options, report);
}

int report_status(const ContainerReport& report) {
    if (report.refused) return kExitRefused;
    for (const RecordReport& r : report.records)
        if (r.verdict == Verdict::refused) return kExitRefused;
    return kExitGood;
}
