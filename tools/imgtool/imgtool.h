// imgtool's commands and the helpers they share.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/container.h"

// Every command's exit status.
constexpr int kExitGood = 0;      // done; every record is one the switch installs
constexpr int kExitRefused = 1;   // a record the switch would refuse
constexpr int kExitUnusable = 2;  // unusable input: a missing file, a bad key, a bad option

// Each command takes its arguments after the command word and returns the exit status.
int cmd_create(const std::vector<std::string>& args);
int cmd_info(const std::vector<std::string>& args);
int cmd_verify(const std::vector<std::string>& args);
int cmd_extract(const std::vector<std::string>& args);
int cmd_resign(const std::vector<std::string>& args);
int cmd_keys(const std::vector<std::string>& args);

// A command's options: a name with or without a value, possibly repeated; other words are operands.
struct OptionSpec {
    const char* name;
    bool takes_value;
};
struct CommandLine {
    std::map<std::string, std::vector<std::string>> options;  // values in order; "" for a flag
    std::vector<std::string> operands;
    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string value(const std::string& name) const;  // the last one given, "" when absent
};
// False with the one-line reason for an unknown option or a missing value.
bool parse_command_line(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, CommandLine* line,
                        std::string* error);

// "imgtool: COMMAND: MESSAGE" and the hint to its help page; returns kExitUnusable.
int usage_error(const std::string& command, const std::string& message);
// "imgtool: MESSAGE" on standard error; returns status for the caller to return.
int fail(int status, const std::string& message);

// A small file read whole (keys, a boot program): a regular file of at most limit bytes.
bool read_file(const std::string& path, size_t limit, std::string* bytes, std::string* error);

// A file read piece by piece, never held whole: containers and payloads of any size. Only
// regular files (a link to one counts): a device such as /dev/zero has no end to judge.
struct InputFile {
    int fd = -1;
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    ~InputFile();
};
bool open_input(const std::string& path, InputFile* file, std::string* error);
// Reads count bytes at offset; false with the reason when the file ends or fails first.
bool read_at(const InputFile& file, const std::string& path, void* dest, size_t count, uint64_t offset,
             std::string* error);
// The size of the pieces every command streams in.
constexpr size_t kPieceSize = 1 << 20;
// Hands count bytes of the file from offset to piece(bytes, n, at), at counted from offset, in
// pieces of at most kPieceSize; false when a read fails or piece returns false.
template <typename Piece>
bool stream_file(const InputFile& file, const std::string& path, uint64_t offset, uint64_t count, Piece piece,
                 std::string* error) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(kPieceSize, count)));
    for (uint64_t at = 0; at < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceSize, count - at));
        if (!read_at(file, path, buffer.data(), n, offset + at, error) || !piece(buffer.data(), n, at)) return false;
        at += n;
    }
    return true;
}

// A new version of a file, written to a temporary with a unique name in the file's folder and
// renamed over it only once whole and synced; on any failure the file stays as it was and the
// temporary is removed. A link is followed: the file it leads to is replaced and the link stays.
// A link that leads nowhere, and a name that is not a regular file, are refused. A new file gets
// the modes 0666 less the umask, a replaced one keeps its own and, where allowed, its owner.
class Replacement {
  public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();
    bool begin(const std::string& path, std::string* error);
    int fd() const { return fd_; }
    bool write(const void* bytes, size_t count, std::string* error);
    bool commit(std::string* error);

  private:
    std::string path_;       // as given, for messages
    std::string target_;     // the file replaced, links followed
    std::string temporary_;  // empty once renamed or removed
    int fd_ = -1;
    mode_t mode_ = 0;
    bool replaces_ = false;  // an existing file, whose owner the new one keeps
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

// Sub-image type names as the commands write them: app, uboot, kernel, rfs, dtb, diags, velta.
bool type_from_name(const std::string& name, uint32_t* type);
std::string type_name(uint32_t type);  // "type 0x..." for a type without a name

// "A.B.C.D", each 0 to 255.
bool parse_version(const std::string& text, uint32_t* id);
std::string version_text(uint32_t id);

// A public key as a switch holds it: the PEM text of an RSA-2048 key, 451 characters.
struct PublicKey {
    std::string path;
    std::string text;
};
// Refuses, with a one-line reason, a key no switch can hold: over 500 bytes, not RSA-2048,
// a PEM form of another length, or one the switch's own decoder does not take.
bool load_public_key(const std::string& path, PublicKey* key, std::string* error);
bool public_key_from_text(const std::string& path, const std::string& bytes, PublicKey* key, std::string* error);
// SHA-256 of the key's DER SubjectPublicKeyInfo in hex, as
// `openssl pkey -pubin -outform DER | sha256sum` prints it; empty when the text is no public key.
std::string key_fingerprint(const std::string& pem_text);
// "production" or "development" when the text is one of the repository's test keys, else "".
std::string test_key_role(const std::string& pem_text);

// Makes RSASSA-PKCS1-v1_5 SHA-256 signatures with a private key (OpenSSL's, kept out of
// everything the switch runs) or through a command that holds the key elsewhere, and checks
// each with the switch's own verifier against the key's public half before giving it out.
struct SignerOptions {
    std::string private_key;  // --sign
    std::string passin;       // --passin, OpenSSL's forms pass:, env:, file:, fd:, stdin
    std::string command;      // --sign-with
    std::string public_key;   // --key, the public half that --sign-with signs for
};
class Signer;
struct SignerDeleter {
    void operator()(Signer* signer) const;
};
using SignerPtr = std::unique_ptr<Signer, SignerDeleter>;
// Options for signing in a command line; none when the line asks for no signature.
const std::vector<OptionSpec>& signer_option_specs();
bool signer_options(const CommandLine& line, SignerOptions* options, std::string* error);
SignerPtr make_signer(const SignerOptions& options, std::string* error);
size_t signature_size(const Signer& signer);
// The signature of a payload given by its SHA-256 digest (made with the switch's own hash).
bool sign_digest(const Signer& signer, const uint8_t digest[32], std::vector<uint8_t>* signature, std::string* error);

// The switch whose verdict is given: the development key counts on a switch that runs developer
// images (its root file system is not production-signed) or is in low security mode; with both,
// the switch asks the person at the console about what fails every check.
struct SwitchKind {
    bool developer = false;
    bool low_security = false;
};
// --switch production, developer, low-security or developer,low-security.
bool parse_switch(const std::string& text, SwitchKind* kind, std::string* error);
std::string switch_name(const SwitchKind& kind);

// How the switch's installer would take each record of a container, in file order.
enum class Verdict { installs, unchecked, asks, refused, skipped };
struct RecordReport {
    int number;  // from 1
    uint64_t offset;
    RecordHeader header;
    uint64_t present;  // the record's bytes in the file
    uint32_t computed_crc;
    bool crc_good;
    std::string signature;      // unsigned, signed, verified, not verified, malformed
    std::string signature_key;  // the key that verified it
    std::string key_role;       // production or development
    bool signature_checked_by_switch;
    Verdict verdict;
    std::string reason;  // the installer's words for a refusal
};
struct ContainerReport {
    std::vector<RecordReport> records;
    uint64_t end_offset = 0;
    std::string end;       // what stopped the walk before the end of the file, if anything
    bool refused = false;  // the file as a whole: a malformed header, or nothing to install
    std::string reason;
};
struct JudgeOptions {
    // The switch's production key, then its development key; none: signatures are found but not checked.
    std::vector<PublicKey> keys;
    SwitchKind kind;
};
// Walks the file as the installer does, a record at a time, each streamed in pieces: padding
// (the switch's own test) and a last fragment of fewer than 24 bytes end it.
bool judge_file(const InputFile& file, const std::string& path, const JudgeOptions& options, ContainerReport* report,
                std::string* error);
bool judge_container(const std::string& path, const JudgeOptions& options, ContainerReport* report, std::string* error);
// kExitGood, or kExitRefused when the switch would refuse a record or the file.
int report_status(const ContainerReport& report);
// "record N: REASON" for each record the switch refuses or asks about, then the file's own reason.
std::vector<std::string> refusals(const ContainerReport& report);
// The switch's keys from the command line: the first --key its production key, a second its
// development key.
bool load_switch_keys(const CommandLine& line, JudgeOptions* options, std::string* error);
