// imgtool's commands and the helpers they share.
#pragma once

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

// Whole-file helpers.
bool read_file(const std::string& path, std::string* bytes, std::string* error);
bool write_file(const std::string& path, const uint8_t* bytes, size_t length, const char* mode, std::string* error);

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
    std::string passin;       // --passin, OpenSSL's forms pass:, env:, file:, fd:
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
bool sign_payload(const Signer& signer, const uint8_t* data, size_t length, std::vector<uint8_t>* signature,
                  std::string* error);

// How the switch's installer would take each record of a container, in file order.
enum class Verdict { installs, unchecked, refused, skipped };
struct RecordReport {
    int number;  // from 1
    uint64_t offset;
    RecordHeader header;
    uint64_t present;  // the record's bytes in the file
    uint32_t computed_crc;
    bool crc_good;
    std::string signature;  // unsigned, signed, verified, not verified, malformed
    std::string signature_key;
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
    std::vector<PublicKey> keys;  // none: signatures are found but not checked
    bool stop_at_erased = false;  // a flash dump: 0xFF where a header would be ends it
};
bool judge_container(const std::string& path, const JudgeOptions& options, ContainerReport* report, std::string* error);
// The file's bytes, for the commands that rewrite or cut out records.
bool judge_bytes(const std::string& bytes, const JudgeOptions& options, ContainerReport* report);
// kExitGood, or kExitRefused when the switch would refuse a record or the file.
int report_status(const ContainerReport& report);
