// Public keys as a switch holds them, their fingerprints, and imgtool keys.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "crypto/rsa.h"
#include "imgtool.h"
#include "security/builtin_keys.h"
#include "security/imgsign_primitives.h"
#include "security/key_store.h"

// test_key_role compares against these byte for byte; a key counts as a test key only when its PEM
// text is identical.
extern const char kTestProductionKey[];  // generated from the repository's test pairs
extern const char kTestDevelopmentKey[];

namespace {

// public_key_from_text checks the raw file bytes against this before parsing, so an oversized file
// is refused even if it parses.
constexpr size_t kKeyFileLimit = 500;  // a switch's key holder
constexpr size_t kKeyReadLimit = 64 * 1024;            // more than any key file, PEM or DER
constexpr size_t kProgramReadLimit = 256 * 1024 * 1024;  // more than any bootmgr
// The serial is always exactly this many bytes, whatever form --serial took.
constexpr size_t kSerialLength = 12;
constexpr char kPemHead[] = "-----BEGIN PUBLIC KEY-----\n";

// These deleters let Key and Bio free their OpenSSL objects on every return path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// PEM is tried first, then DER over the same bytes; if both fail the Key is null, which callers
// treat as not a public key.
Key parse_public(const std::string& bytes) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (key) return key;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return Key(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())));
}

// Returns an empty string when the buffer cannot be made or written; otherwise it returns the PEM
// re-encoding, which need not match the text the key was read from.
std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return "";
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

int usage(const std::string& message) { return usage_error("keys", message); }

// The 12 serial bytes that key a switch's key files: up to 12 characters padded with zero bytes,
// as the EEPROM holds them, or hex: and 24 hexadecimal digits.
bool parse_serial(const std::string& text, uint8_t serial[kSerialLength], std::string* error) {
    // Zeroed first, so a short text leaves trailing zero bytes: "AB12" gives A, B, 1, 2 and eight
    // zeros.
    std::memset(serial, 0, kSerialLength);
    // This length test is for plain text; the hex branch replaces it with its own, since "hex:"
    // plus 24 digits is 28 characters.
    bool ok = text.size() <= kSerialLength;
    if (text.rfind("hex:", 0) == 0) {
        const std::string digits = text.substr(4);
        ok = digits.size() == 2 * kSerialLength;
        for (size_t i = 0; ok && i < kSerialLength; ++i) {
            char* end = nullptr;
            const std::string pair = digits.substr(2 * i, 2);
            serial[i] = static_cast<uint8_t>(std::strtoul(pair.c_str(), &end, 16));
            // strtoul alone would accept a leading sign or space, as in "+f"; here end must reach
            // the end of the pair, and the first character must itself be a hex digit.
            ok = *end == '\0' && std::isxdigit(static_cast<unsigned char>(pair[0]));
        }
    } else if (ok) {
        std::memcpy(serial, text.data(), text.size());
    }
    if (!ok) *error = "--serial takes up to 12 characters, or hex: and 24 hexadecimal digits, not '" + text + "'";
    return ok;
}

// A switch's key file: the PEM text encrypted under the unit's serial number, decrypted with the
// switch's own key store.
bool decrypt_key_file(const std::string& path, const std::string& bytes, const uint8_t* serial, const std::string& shown,
                      std::string* text, std::string* error) {
    // The size is checked before decrypting: at most kKeyFileMaxSize and a multiple of 16, or the
    // file is rejected.
    if (bytes.size() > static_cast<size_t>(kKeyFileMaxSize) || bytes.size() % 16 != 0) {
        *error = path + ": " + std::to_string(bytes.size()) +
                 " bytes; a switch's key file is a multiple of 16 bytes, at most 500";
        return false;
    }
    CRYPTO_initialize();
    int length = 0;
    std::unique_ptr<unsigned char[]> plain =
        imgsign_decrypt(serial, kSerialLength, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()), &length);
    if (plain) text->assign(reinterpret_cast<const char*>(plain.get()), static_cast<size_t>(length));
    // Decrypting is not enough: the plain text must also parse as a public key, which
    // key_fingerprint shows by returning a non-empty string.
    if (plain && !key_fingerprint(*text).empty()) return true;
    *error = path + ": does not decrypt to a public key under serial " + shown +
             " (another unit's serial, or not a key file)";
    return false;
}

int keys_fingerprint(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    std::string serial_text;
    // Options and files may come in any order; a lone "-" is taken as a file name.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--serial" && i + 1 < args.size())
            serial_text = args[++i];
        else if (args[i] == "--serial")
            return usage("option '--serial' needs a value");
        else if (args[i].size() > 1 && args[i][0] == '-')
            return usage("unknown option '" + args[i] + "'");
        else
            files.push_back(args[i]);
    }
    if (files.empty()) return usage("fingerprint: needs at least one PEM file");
    uint8_t serial[kSerialLength];
    std::string error;
    // The serial is parsed once and applied to every file given.
    if (!serial_text.empty() && !parse_serial(serial_text, serial, &error)) return usage(error);
    for (const std::string& path : files) {
        std::string bytes;
        if (!read_file(path, kKeyReadLimit, &bytes, &error)) return fail(kExitUnusable, "keys: " + error);
        // Decrypts in place: bytes is replaced by the key's PEM text, and everything after works
        // on that.
        if (!serial_text.empty() && !decrypt_key_file(path, bytes, serial, serial_text, &bytes, &error))
            return fail(kExitUnusable, "keys: " + error);
        Key key = parse_public(bytes);
        // A private key is accepted as a fallback; an encrypted one is given an empty pass phrase
        // instead of a prompt.
        if (!key) {
            Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
        }
        if (!key)
            return fail(kExitUnusable, "keys: " + path +
                                           ": not a public key or an unencrypted private key (a switch's key file "
                                           "needs --serial)");
        // The fingerprint and the test-key check use the re-encoded public PEM, so a private key
        // and its public half print the same fingerprint.
        const std::string pem = pem_of(key.get());
        const std::string role = test_key_role(pem);
        std::printf("%s  %s%s\n", key_fingerprint(pem).c_str(), path.c_str(),
                    role.empty() ? "" : ("  TEST KEY (" + role + ")").c_str());
    }
    return kExitGood;
}

// The built-in keys sit in the program as one array: the production key's 451 characters and
// its NUL, then the development key's.
int keys_builtin(const std::vector<std::string>& files) {
    if (files.size() != 1) return usage("builtin: needs one BOOTMGR-BINARY");
    std::string bytes, error;
    if (!read_file(files[0], kProgramReadLimit, &bytes, &error)) return fail(kExitUnusable, "keys: " + error);
    const size_t head = std::strlen(kPemHead);
    // Every occurrence of the PEM opening is tried in turn, each search resuming just past the
    // previous one.
    for (size_t at = bytes.find(kPemHead); at != std::string::npos; at = bytes.find(kPemHead, at + head)) {
        // Both keys must fit before the end of the file: the production key at at, and the
        // development key kBuiltinKeySize bytes later.
        if (bytes.size() - at < 2 * kBuiltinKeySize) break;
        const std::string production = bytes.substr(at, kBuiltinKeyLength);
        const std::string development = bytes.substr(at + kBuiltinKeySize, kBuiltinKeyLength);
        // A candidate counts only with a NUL right after each key's text and a PEM opening at the
        // development key's start; otherwise the next match is tried.
        if (bytes[at + kBuiltinKeyLength] != '\0' || bytes[at + kBuiltinKeySize + kBuiltinKeyLength] != '\0' ||
            development.compare(0, head, kPemHead) != 0)
            continue;
        const std::string p = key_fingerprint(production), d = key_fingerprint(development);
        // Both must parse as public keys, so a stray PEM opening elsewhere in the binary is
        // skipped.
        if (p.empty() || d.empty()) continue;
        std::printf("production   %s\ndevelopment  %s\n", p.c_str(), d.c_str());
        if (!test_key_role(production).empty() || !test_key_role(development).empty())
            std::printf("TEST KEYS: the repository's test pairs are built in; this program must not ship\n");
        // Only the first layout that passes every test is reported.
        return kExitGood;
    }
    return fail(kExitUnusable, "keys: " + files[0] + ": no built-in keys found (is it a bootmgr?)");
}

}  // namespace

bool load_public_key(const std::string& path, PublicKey* key, std::string* error) {
    std::string bytes;
    return read_file(path, kKeyReadLimit, &bytes, error) && public_key_from_text(path, bytes, key, error);
}

// Checks run in this order: private marker, file size, parse, RSA, 2048 bits, exponent, then the
// switch's own decoder; on the first failure error is set and key is left untouched.
bool public_key_from_text(const std::string& path, const std::string& bytes, PublicKey* key, std::string* error) {
    // A private key is refused outright rather than reduced to its public half.
    if (bytes.find("PRIVATE KEY-----") != std::string::npos) {
        *error = path + ": a private key; the switch checks with the public half (openssl pkey -in " + path +
                 " -pubout)";
        return false;
    }
    if (bytes.size() > kKeyFileLimit) {
        *error = path + ": " + std::to_string(bytes.size()) + " bytes; a switch holds key files of at most 500";
        return false;
    }
    Key parsed = parse_public(bytes);
    if (!parsed) {
        *error = path + ": not a public key (PEM or DER SubjectPublicKeyInfo)";
        return false;
    }
    if (EVP_PKEY_get_base_id(parsed.get()) != EVP_PKEY_RSA) {
        *error = path + ": not an RSA key; the switch checks RSA-2048 signatures";
        return false;
    }
    const int bits = EVP_PKEY_get_bits(parsed.get());
    if (bits != 2048) {
        *error = path + ": a " + std::to_string(bits) + "-bit RSA key; the switch holds RSA-2048 keys";
        return false;
    }
    BIGNUM* exponent = nullptr;
    // If the exponent is missing, exponent stays null and e is 0, which the test below refuses.
    EVP_PKEY_get_bn_param(parsed.get(), "e", &exponent);
    const unsigned long e = exponent ? BN_get_word(exponent) : 0;
    BN_free(exponent);
    // With 2048 bits and 65537 the PEM form is the 451 characters a switch builds in.
    if (e != 65537) {
        *error = path + ": its exponent is " + std::to_string(e) + "; the switch's keys use 65537";
        return false;
    }
    // The switch's decoder is fed the re-encoded PEM, the same text that is later stored and used
    // to verify.
    const std::string pem = pem_of(parsed.get());
    CRYPTO_initialize();
    AsymmetricKey decoded;
    CRYPTO_initAsymKey(&decoded);
    const int status = CA_MGMT_convertPublicKey(reinterpret_cast<const unsigned char*>(pem.data()),
                                                static_cast<int>(pem.size()), &decoded);
    // The decoded key is released whatever the status; only the status is kept.
    CRYPTO_uninitAsymKey(&decoded);
    if (status != 0) {
        *error = path + ": the switch's key decoder refuses it (status " + std::to_string(status) + ")";
        return false;
    }
    key->path = path;
    // key->text holds the re-encoded PEM, not the file's bytes, so a DER file ends up stored as
    // PEM.
    key->text = pem;
    return true;
}

// Gives the SHA-256 of the DER SubjectPublicKeyInfo as 64 lowercase hex digits; an empty string
// means not a public key, and callers use that as their test.
std::string key_fingerprint(const std::string& pem_text) {
    Key key = parse_public(pem_text);
    if (!key) return "";
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
    // der is freed before the result is checked, so it is released on both paths.
    OPENSSL_free(der);
    if (!ok) return "";
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < digest_length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Only an exact text match counts: a key in another encoding or with different line breaks is not
// recognised.
std::string test_key_role(const std::string& pem_text) {
    if (pem_text == kTestProductionKey) return "production";
    if (pem_text == kTestDevelopmentKey) return "development";
    return "";
}

// fingerprint parses its own options; the other sub-commands take none, so any argument longer
// than one character that starts with "-" is refused before dispatch.
int cmd_keys(const std::vector<std::string>& args) {
    if (args.empty()) return usage("needs fingerprint PEM... or builtin BOOTMGR-BINARY");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "fingerprint") return keys_fingerprint(rest);
    for (const std::string& a : rest)
        if (a.size() > 1 && a[0] == '-') return usage("unknown option '" + a + "'");
    if (args[0] == "builtin") return keys_builtin(rest);
    return usage("unknown keys command '" + args[0] + "' (fingerprint or builtin)");
}
