// imgtool's commands and the helpers they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Each command takes its arguments after the command word and returns the exit status:
// 0 done, 1 failed or damaged input, 2 usage error.
int cmd_create(const std::vector<std::string>& args);
int cmd_info(const std::vector<std::string>& args);
int cmd_verify(const std::vector<std::string>& args);

// A private key for signing (OpenSSL's, kept out of everything the switch runs).
struct SigningKey;
struct SigningKeyDeleter {
    void operator()(SigningKey* key) const;
};
using SigningKeyPtr = std::unique_ptr<SigningKey, SigningKeyDeleter>;
SigningKeyPtr load_signing_key(const std::string& path, std::string* error);
size_t signature_size(const SigningKey& key);
// RSASSA-PKCS1-v1_5 with SHA-256 over the data.
bool sign_sha256(const SigningKey& key, const uint8_t* data, size_t length, std::vector<uint8_t>* signature);

// Sub-image type names as the commands write them: app, uboot, kernel, rfs, dtb, diags, velta.
bool type_from_name(const std::string& name, uint32_t* type);
std::string type_name(uint32_t type);  // "type 0x..." for a type without a name

// "A.B.C.D", each 0 to 255.
bool parse_version(const std::string& text, uint32_t* id);
std::string version_text(uint32_t id);

// Prints "imgtool: MESSAGE" on standard error; returns status for the caller to return.
int fail(int status, const std::string& message);
