// RSA signature verification, in two modes by the first byte. Even: the rest is
// a signature of a fixed message, checked through the signature primitive
// against the test production key's PEM text. Odd: the rest is the decrypted
// block itself (zero-filled to the modulus length, its first byte zero so that it
// lies below the modulus), verified under a key whose public operation is the
// identity: a modulus of distinct primes p with p - 1 dividing M and the exponent
// M + 1, so that s^e = s for every s. The block check and the DigestInfo decoding
// then see exactly the fuzzed bytes, at the speed of a public operation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto_init.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "security/builtin_keys.h"
#include "security/imgsign_primitives.h"
#include "support/signing.h"

namespace {

constexpr unsigned char kMessage[] = "the image that was signed";
// 2^6 3^3 5^2 7 11 13 17: many divisors d with d + 1 prime.
constexpr uint32_t kM = 735134400;
constexpr int kIdentityBits = 2000;

unsigned char message_digest[32];
std::vector<uint8_t> message_signature;
AsymmetricKey identity_key;
int modulus_length = 0;

void check(bool holds) {
    if (!holds) std::abort();
}

// A signature is valid only when it is the one signature of the message (PKCS#1 v1.5 is deterministic).
void fuzzed_signature(const uint8_t* data, size_t size) {
    const int status = IMGSIGN_verifySignature(message_digest, sizeof message_digest, data, static_cast<int>(size),
                                               reinterpret_cast<const unsigned char*>(kBuiltinProductionKey),
                                               kBuiltinKeyLength);
    if (status == 0)
        check(size == message_signature.size() && std::memcmp(data, message_signature.data(), size) == 0);
}

bool is_prime(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t f = 2; uint64_t{f} * f <= n; ++f)
        if (n % f == 0) return false;
    return true;
}

// The big-endian product of distinct odd primes p with p - 1 dividing kM, of at least kIdentityBits
// bits (odd: an even modulus is refused as a key).
std::vector<uint8_t> identity_modulus() {
    std::vector<uint8_t> n{1};
    int bits = 0;
    for (uint32_t d = 2; d <= kM && bits < kIdentityBits; ++d) {
        if (kM % d != 0 || !is_prime(d + 1)) continue;
        uint64_t carry = 0;
        for (auto b = n.rbegin(); b != n.rend(); ++b) {
            carry += uint64_t{*b} * (d + 1);
            *b = static_cast<uint8_t>(carry);
            carry >>= 8;
        }
        for (; carry; carry >>= 8) n.insert(n.begin(), static_cast<uint8_t>(carry));
        bits = static_cast<int>(n.size()) * 8;
    }
    return n;
}

// A block that passes gives back the digest it ends with, after 00 01 FF .. FF 00 and a DigestInfo.
void fuzzed_block(const uint8_t* data, size_t size) {
    std::vector<unsigned char> block(static_cast<size_t>(modulus_length));
    std::memcpy(block.data() + 1, data, std::min(size, block.size() - 1));
    unsigned char digest[CRYPTO_MAX_DIGEST_LENGTH];
    int digest_length = 0, algorithm = 0;
    const RSAKey* key = static_cast<const RSAKey*>(identity_key.key);
    if (RSA_verifyDigest(key, block.data(), modulus_length, digest, &digest_length, &algorithm) != 0) return;
    check(block[1] == 0x01 && block[2] == 0xFF && digest_length > 0 && digest_length <= CRYPTO_MAX_DIGEST_LENGTH);
    check(std::memcmp(digest, block.data() + block.size() - digest_length, static_cast<size_t>(digest_length)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CRYPTO_initialize();
    int length = 0;
    IMGSIGN_computeSHA256(kMessage, sizeof kMessage, message_digest, &length);
    message_signature = test_signature(TestKey::production, kMessage, sizeof kMessage);
    const std::vector<uint8_t> n = identity_modulus();
    modulus_length = static_cast<int>(n.size());
    CRYPTO_initAsymKey(&identity_key);
    if (CRYPTO_createRSAKey(&identity_key) != 0 ||
        RSA_setPublicKey(static_cast<RSAKey*>(identity_key.key), kM + 1, n.data(), modulus_length) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1024) return 0;
    if (data[0] & 1)
        fuzzed_block(data + 1, size - 1);
    else
        fuzzed_signature(data + 1, size - 1);
    return 0;
}
