// The private-key half of signing, done by OpenSSL: only release tools ever hold a private key.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "imgtool.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

struct SigningKey {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};

SigningKeyPtr load_signing_key(const std::string& path, std::string* error) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "r"));
    if (!f) {
        *error = path + ": cannot be opened";
        return nullptr;
    }
    SigningKeyPtr signing(
        new SigningKey{std::unique_ptr<EVP_PKEY, KeyFree>(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr))});
    if (!signing->key || EVP_PKEY_get_base_id(signing->key.get()) != EVP_PKEY_RSA) {
        *error = path + ": not a PEM RSA private key";
        return nullptr;
    }
    return signing;
}

void SigningKeyDeleter::operator()(SigningKey* key) const { delete key; }

size_t signature_size(const SigningKey& key) { return static_cast<size_t>(EVP_PKEY_get_size(key.key.get())); }

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of the data.
bool sign_sha256(const SigningKey& key, const uint8_t* data, size_t length, std::vector<uint8_t>* signature) {
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    size_t size = signature_size(key);
    signature->assign(size, 0);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature->data(), &size, data, length) != 1)
        return false;
    signature->resize(size);
    return true;
}
