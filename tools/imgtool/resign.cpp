// imgtool resign: a new signature in each signed record's signature entry; the payload, the
// header and every other entry stay as they are (the CRC, which covers the entry, follows).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "image/crc32.h"
#include "imgtool.h"
#include "security/signature_policy.h"

namespace {

// Writes next to the file and renames over it, so a failure leaves the old file whole.
bool replace_file(const std::string& path, const std::string& bytes, std::string* error) {
    const std::string temporary = path + ".resign-tmp";
    if (!write_file(temporary, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "wb", error)) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int cmd_resign(const std::vector<std::string>& args) {
    std::vector<OptionSpec> specs = {{"-o", true}};
    specs.insert(specs.end(), signer_option_specs().begin(), signer_option_specs().end());
    CommandLine line;
    std::string error;
    if (!parse_command_line(args, specs, &line, &error)) return usage_error("resign", error);
    SignerOptions signing;
    if (!signer_options(line, &signing, &error)) return usage_error("resign", error);
    if (line.operands.size() != 1 || (signing.private_key.empty() && signing.command.empty()))
        return usage_error("resign", "needs FILE and --sign PRIVATE.pem or --sign-with CMD --key PUBLIC.pem");
    const std::string& path = line.operands[0];
    SignerPtr signer = make_signer(signing, &error);
    if (!signer) return fail(kExitUnusable, "resign: " + error);
    std::string bytes;
    if (!read_file(path, &bytes, &error)) return fail(kExitUnusable, "resign: " + error);
    ContainerReport report;
    judge_bytes(bytes, JudgeOptions{}, &report);
    if (report.reason.rfind("ERROR: image record", 0) == 0) return fail(kExitRefused, "resign: " + report.reason);

    int replaced = 0;
    for (const RecordReport& r : report.records) {
        if (r.signature != "signed" && r.signature != "malformed") continue;
        const std::string where = "resign: record " + std::to_string(r.number) + ": ";
        // A new CRC over damaged bytes would hide the damage.
        if (!r.crc_good) return fail(kExitRefused, where + (r.reason.empty() ? "its CRC does not hold" : r.reason));
        auto* record = reinterpret_cast<uint8_t*>(bytes.data()) + r.offset;
        SignedParts parts;
        if (find_signed_parts(record, r.header.total_length, &parts) != Signature::present)
            return fail(kExitRefused, where + "malformed header entries");
        std::vector<uint8_t> signature;
        if (!sign_payload(*signer, parts.payload, parts.payload_length, &signature, &error))
            return fail(kExitUnusable, "resign: " + error);
        if (signature.size() != parts.signature_length)
            return fail(kExitUnusable, where + "its signature entry holds " + std::to_string(parts.signature_length) +
                                           " bytes, the new signature " + std::to_string(signature.size()));
        std::memcpy(const_cast<uint8_t*>(parts.signature), signature.data(), signature.size());
        crypto::store32be(record, image_crc32(record + 4, r.header.total_length - 4, kCrcStart));
        std::printf("%d  0x%08llx  %-6s %-15s signature replaced\n", r.number,
                    static_cast<unsigned long long>(r.offset), type_name(r.header.type).c_str(),
                    version_text(r.header.id).c_str());
        ++replaced;
    }
    if (replaced == 0) return fail(kExitUnusable, "resign: " + path + ": no record has a signature entry to replace");
    const std::string out = line.value("-o");
    if (!(out.empty() ? replace_file(path, bytes, &error)
                      : write_file(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "wb", &error)))
        return fail(kExitUnusable, "resign: " + error);
    return kExitGood;
}
