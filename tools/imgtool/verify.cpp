// imgtool verify: what the switch will say of each record's CRC and signature,
// judged by the switch's own code (record walk, signature entry, SHA-256, RSA).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "image/container.h"
#include "image/crc32.h"
#include "imgtool.h"
#include "security/imgsign_primitives.h"
#include "security/signature_policy.h"

namespace {

// Closes the FILE on every return.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// path names the key in messages; text is the file's raw contents, handed to the verifier.
struct PublicKey {
    std::string path;
    std::string text;
};

// Seeks, then needs exactly count bytes; a short read at end of file fails.
bool read_at(FILE* f, uint64_t offset, uint8_t* dest, size_t count) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(dest, 1, count, f) == count;
}

// The verdict on a record's signature; true when it verifies with one of the keys.
bool judge_signature(const std::vector<uint8_t>& record, const std::vector<PublicKey>& keys, std::string* verdict) {
    SignedParts parts;
    // find_signed_parts splits the whole record; the payload and signature pointers point into
    // record's own bytes.
    switch (find_signed_parts(record.data(), static_cast<uint32_t>(record.size()), &parts)) {
        case Signature::absent:
            *verdict = "unsigned";
            return false;
        case Signature::malformed:
            *verdict = "malformed header entries";
            return false;
        case Signature::present:
            break;
    }
    unsigned char digest[32];
    int digest_length = 0;
    // The digest covers the payload only, as resign signs it.
    if (IMGSIGN_computeSHA256(parts.payload, static_cast<int>(parts.payload_length), digest, &digest_length) != 0) {
        *verdict = "payload digest failed";
        return false;
    }
    // Keys are tried in command-line order, and the first one that verifies is named.
    for (const PublicKey& key : keys) {
        if (IMGSIGN_verifySignature(digest, digest_length, parts.signature, parts.signature_length,
                                    reinterpret_cast<const unsigned char*>(key.text.data()),
                                    static_cast<int>(key.text.size())) == 0) {
            *verdict = "signature verified with " + key.path;
            return true;
        }
    }
    *verdict = "signature does not verify with any key";
    return false;
}

}  // namespace

int cmd_verify(const std::vector<std::string>& args) {
    std::string path;
    std::vector<PublicKey> keys;
    CRYPTO_initialize();
    for (size_t i = 0; i < args.size(); ++i) {
        // --key needs an argument after it; a trailing --key falls through to the option branch
        // and is reported as unknown.
        if (args[i] == "--key" && i + 1 < args.size()) {
            PublicKey key{args[++i], ""};
            File f(std::fopen(key.path.c_str(), "rb"));
            if (!f) return fail(2, "verify: " + key.path + ": " + std::strerror(errno));
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) key.text.append(buf, n);
            // Each key is checked with CA_MGMT_convertPublicKey before any record is read; one it
            // rejects ends the command with exit 2.
            if (CA_MGMT_convertPublicKey(reinterpret_cast<const unsigned char*>(key.text.data()),
                                         static_cast<int>(key.text.size()), nullptr) != 0)
                return fail(2, "verify: " + key.path + ": not a public key the switch can use");
            keys.push_back(key);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return fail(2, "verify: unknown option '" + args[i] + "'");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return fail(2, "verify: more than one FILE");
        }
    }
    // Exit 2 means a usage or input error, 1 means some record failed, and 0 means every record
    // passed.
    if (path.empty() || keys.empty()) return fail(2, "verify: needs a FILE and at least one --key PUBLIC.pem");

    File f(std::fopen(path.c_str(), "rb"));
    struct stat st;
    if (!f || ::fstat(fileno(f.get()), &st) != 0) return fail(2, "verify: " + path + ": " + std::strerror(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    bool all_good = true;
    int records = 0;
    uint64_t offset = 0;
    // Records are walked back to back from offset 0, each one starting where the previous one's
    // total_length ended.
    while (offset < size) {
        const unsigned long long at = offset;
        uint8_t first[kRecordProbeLength];
        RecordHeader h;
        // Stops at the first place that is not a whole record: too few bytes for the probe, a
        // failed read, a header that does not decode, or a total_length past the end of the file.
        // Nothing after it is judged.
        if (size - offset < kRecordProbeLength || !read_at(f.get(), offset, first, sizeof first) ||
            decode_record_header(first, &h) != HeaderCheck::ok || h.total_length > size - offset) {
            std::printf("0x%08llx  not a whole record: nothing past here is installed\n", at);
            all_good = false;
            break;
        }
        ++records;
        std::vector<uint8_t> record(h.total_length);
        if (!read_at(f.get(), offset, record.data(), record.size()))
            return fail(2, "verify: " + path + ": read failed");
        // The CRC covers everything after the first four bytes, starting from kCrcStart, and is
        // compared with the header's crc field; this is the same range resign recomputes.
        const bool crc_good = image_crc32(record.data() + 4, record.size() - 4, kCrcStart) == h.crc;
        std::string verdict;
        const bool signature_good = judge_signature(record, keys, &verdict);
        std::printf("0x%08llx  %-6s %-15s crc %s  %s\n", at, type_name(h.type).c_str(), version_text(h.id).c_str(),
                    crc_good ? "good" : "bad", verdict.c_str());
        // A record passes only with both a good CRC and a verified signature, so an unsigned
        // record makes the exit status 1.
        all_good &= crc_good && signature_good;
        offset += h.total_length;
    }
    // If no whole record was found, including for an empty file, "no records" is printed and the
    // exit status is 1.
    if (records == 0) {
        std::printf("no records\n");
        all_good = false;
    }
    return all_good ? 0 : 1;
}
