// imgtool resign: a new signature in each signed record's signature entry; the payload, the
// header and every other entry stay as they are (the CRC, which covers the entry, follows).
// Every record is checked before anything is written, and the new container replaces the old
// one only once it is whole.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "image/crc32.h"
#include "imgtool.h"

namespace {

// A record whose signature will be replaced: its report, a copy of its header bytes (header_length
// of them) read from the input, and where the signature entry's bytes start inside that copy, so
// write_resigned can overwrite them in place.
struct Signed {
    const RecordReport* record;
    std::vector<uint8_t> header;
    uint32_t signature_offset;  // in the header
};

// The records whose signature is replaced, each checked; false with the reason when one cannot be.
bool signed_records(const InputFile& file, const std::string& path, const ContainerReport& report,
                    const Signer& signer, std::vector<Signed>* out, int* status, std::string* error) {
    *status = kExitRefused;
    // Records judged neither "signed" nor "malformed" are not added to out, so cmd_resign copies
    // them unchanged with the bytes around them.
    for (const RecordReport& r : report.records) {
        if (r.signature != "signed" && r.signature != "malformed") continue;
        const std::string where = "record " + std::to_string(r.number) + ": ";
        // A new CRC over damaged bytes would hide the damage.
        if (!r.crc_good) {
            *error = where + (r.reason.empty() ? "its CRC does not hold" : r.reason);
            return false;
        }
        // The header buffer is sized from the report's header_length; signature_offset stays 0
        // until the entry is found.
        Signed s{&r, std::vector<uint8_t>(r.header.header_length), 0};
        if (!read_at(file, path, s.header.data(), s.header.size(), r.offset, error)) {
            *status = kExitUnusable;
            return false;
        }
        const uint8_t* signature = nullptr;
        uint16_t length = 0;
        // find_signature must report exactly one signature entry (a return of 1); a record the
        // report already calls malformed is refused without a search.
        if (r.signature == "malformed" || find_signature(s.header.data(), r.header.header_length, &signature, &length) != 1) {
            *error = where + "malformed header entries";
            return false;
        }
        // The new signature overwrites the old one byte for byte, so the entry must be exactly
        // signature_size bytes long, for example 256 for an RSA-2048 signer.
        if (length != signature_size(signer)) {
            *status = kExitUnusable;
            *error = where + "its signature entry holds " + std::to_string(length) + " bytes, the new signature " +
                     std::to_string(signature_size(signer));
            return false;
        }
        // The offset of the signature bytes inside the local header copy, taken from the pointer
        // that find_signature returned into s.header.
        s.signature_offset = static_cast<uint32_t>(signature - s.header.data());
        out->push_back(std::move(s));
    }
    // No record was signed or malformed, so there is nothing to do; this counts as unusable, not
    // refused.
    if (out->empty()) {
        *status = kExitUnusable;
        *error = path + ": no record has a signature entry to replace";
        return false;
    }
    // On success out has one entry per candidate record, in the order of report.records;
    // cmd_resign uses that order to copy the bytes between them.
    return true;
}

// Writes one signed record with its new signature and CRC: the digest streamed first, then the
// payload copied with the CRC, which is set last.
bool write_resigned(const InputFile& file, const std::string& path, Signed& s, const Signer& signer, Replacement* out,
                    std::string* error) {
    const RecordHeader& h = s.record->header;
    // The payload starts right after the header; both passes below read h.payload_length bytes
    // from here, so the payload is read twice.
    const uint64_t payload = s.record->offset + h.header_length;
    SHA256Context sha;
    SHA256_init(&sha);
    uint8_t digest[32];
    std::vector<uint8_t> signature;
    // First pass: the SHA-256 digest covers the payload alone; the header, and so the signature
    // entry, is not part of what is signed.
    const bool hashed = stream_file(
        file, path, payload, h.payload_length,
        [&](const uint8_t* bytes, size_t n, uint64_t) { return SHA256_update(&sha, bytes, static_cast<int>(n)) == 0; },
        error);
    // If hashing, finalizing or signing fails, the function returns before any byte of this record
    // reaches out.
    if (!hashed || SHA256_final(&sha, digest) != 0 || !sign_digest(signer, digest, &signature, error)) return false;
    // Overwrites the old signature in the header copy; signed_records checked that the entry is
    // signature_size bytes long.
    std::memcpy(s.header.data() + s.signature_offset, signature.data(), signature.size());
    // The CRC skips the first four header bytes, which are the CRC field itself, and covers the
    // new header here and then the payload in the second pass.
    uint32_t crc = image_crc32(s.header.data() + 4, s.header.size() - 4, kCrcStart);
    const bool copied =
        out->write(s.header.data(), s.header.size(), error) &&
        stream_file(
            file, path, payload, h.payload_length,
            [&](const uint8_t* bytes, size_t n, uint64_t) {
                crc = image_crc32(bytes, n, crc);
                return out->write(bytes, n, error);
            },
            error);
    if (!copied) return false;
    uint8_t field[4];
    crypto::store32be(field, crc);
    // The header was written out with its old CRC field; pwrite patches the four big-endian bytes
    // at the record's offset without moving out's write position.
    if (::pwrite(out->fd(), field, 4, static_cast<off_t>(s.record->offset)) == 4) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
}

// Everything else is copied as it is.
bool copy_range(const InputFile& file, const std::string& path, uint64_t from, uint64_t to, Replacement* out,
                std::string* error) {
    // Copies the input bytes [from, to) unchanged; to must not be below from.
    return stream_file(
        file, path, from, to - from, [&](const uint8_t* bytes, size_t n, uint64_t) { return out->write(bytes, n, error); },
        error);
}

}  // namespace

int cmd_resign(const std::vector<std::string>& args) {
    // -o takes a value; the signer's options are appended so a single parse covers both.
    std::vector<OptionSpec> specs = {{"-o", true}};
    specs.insert(specs.end(), signer_option_specs().begin(), signer_option_specs().end());
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, specs, &line, &error)) return usage_error("resign", error);
    SignerOptions signing;
    if (!signer_options(line, &signing, &error)) return usage_error("resign", error);
    // Needs exactly one FILE and one way to sign; signer_options has already rejected --sign
    // together with --sign-with.
    if (line.operands.size() != 1 || (signing.private_key.empty() && signing.command.empty()))
        return usage_error("resign", "needs FILE and --sign PRIVATE.pem or --sign-with CMD --key PUBLIC.pem");
    const std::string& path = line.operands[0];
    // Without -o the output is the input path itself, replaced only when target commits.
    const std::string out = line.value("-o").empty() ? path : line.value("-o");
    SignerPtr signer = make_signer(signing, &error);
    if (!signer) return fail(kExitUnusable, "resign: " + error);
    InputFile file;
    if (!open_input(path, &file, &error)) return fail(kExitUnusable, "resign: " + error);
    ContainerReport report;
    // A report reason that starts with "ERROR: image record" refuses the whole file before any
    // record is checked.
    if (!judge_file(file, path, JudgeOptions{}, &report, &error)) return fail(kExitUnusable, "resign: " + error);
    if (report.reason.rfind("ERROR: image record", 0) == 0)
        return fail(kExitRefused, "resign: " + report.reason + "; nothing written");

    std::vector<Signed> records;
    int status;
    if (!signed_records(file, path, report, *signer, &records, &status, &error))
        return fail(status, "resign: " + error + "; nothing written");
    Replacement target;
    // The replacement starts only after every record has passed signed_records, so a refusal
    // writes nothing.
    if (!target.begin(out, &error)) return fail(kExitUnusable, "resign: " + error + "; nothing written");
    // at is the first input byte not yet copied. For records at 0x0 and 0x1000, each with a
    // total_length of 0x1000, the loop copies [0,0), rewrites the first, copies [0x1000,0x1000),
    // rewrites the second, and the tail [0x2000, size) follows.
    uint64_t at = 0;
    for (Signed& s : records) {
        const uint64_t end = s.record->offset + s.record->header.total_length;
        if (!copy_range(file, path, at, s.record->offset, &target, &error) ||
            !write_resigned(file, path, s, *signer, &target, &error))
            return fail(kExitUnusable, "resign: " + error + "; nothing written");
        at = end;
    }
    // After the tail after the last record is copied, commit puts the new container in place.
    if (!copy_range(file, path, at, file.size, &target, &error) || !target.commit(&error))
        return fail(kExitUnusable, "resign: " + error + "; nothing written");
    // The report lines are printed only after commit succeeds.
    for (const Signed& s : records)
        std::printf("%d  0x%08llx  %-6s %-15s signature replaced\n", s.record->number,
                    static_cast<unsigned long long>(s.record->offset), type_name(s.record->header.type).c_str(),
                    version_text(s.record->header.id).c_str());
    return kExitGood;
}
