// RSA public keys, the tagged key holder, and PKCS#1 v1.5 signature
// verification (RFC 8017, RSASSA-PKCS1-v1_5).
#pragma once

#include <cstdint>

#include "crypto/vlong.h"

constexpr uint32_t KEY_TYPE_NONE = 0;
constexpr uint32_t KEY_TYPE_RSA = 1;

// The largest modulus the library takes: 4096 bits.
constexpr int RSA_MAX_MODULUS_LENGTH = 512;
// The shortest: room for 00 01, eight FF bytes and the 00 separator.
constexpr int RSA_MIN_MODULUS_LENGTH = 11;

// Public keys only: the private components of the library's RSA keys are not
// part of this system.
struct RSAKey {
    int32_t privateKey;  // 0 for a public key
    vlong* e;
    vlong* n;
};

struct AsymmetricKey {
    uint32_t type;  // KEY_TYPE_*
    void* key;      // owned, of that type
};

int CRYPTO_initAsymKey(AsymmetricKey* key);
// Releases (and wipes) the key object and sets the type to none; -6015 for an unknown type.
int CRYPTO_uninitAsymKey(AsymmetricKey* key);
// Releases the destination, then deep-copies the source's key object.
int CRYPTO_copyAsymKey(AsymmetricKey* destination, const AsymmetricKey* source);
// Releases the holder's key and gives it an empty RSA key.
int CRYPTO_createRSAKey(AsymmetricKey* key);

// Holds an AsymmetricKey and releases it on every path.
class AsymKeyHolder {
  public:
    AsymKeyHolder() { CRYPTO_initAsymKey(&key_); }
    ~AsymKeyHolder() { CRYPTO_uninitAsymKey(&key_); }
    AsymKeyHolder(const AsymKeyHolder&) = delete;
    AsymKeyHolder& operator=(const AsymKeyHolder&) = delete;
    AsymmetricKey* get() { return &key_; }

  private:
    AsymmetricKey key_;
};

// -7701 absent key, -6013 e below 2, -7704 an even modulus or one under 11 bytes
// (leading zeros aside); the key is left as it was on a refusal.
int RSA_setPublicKey(RSAKey* key, uint32_t e, const unsigned char* n, int nLength);
// The modulus length in bytes; -6001 when the key or its modulus is absent.
int RSA_modulusLength(const RSAKey* key, int* length);

// The RSA public operation on a signature of modulus length and the check of
// the encoded message, which must read
//   00 01 FF .. FF 00 payload     (at least eight FF bytes)
// The payload goes to the start of out (modulus length bytes). -7702 for any
// other block, or a signature integer not below the modulus; -7706 bad
// exponent; -7707 modulus above 512 bytes.
int RSA_verifyBlock(const RSAKey* key, const unsigned char* signature, unsigned char* out, int* outLength);

// The whole verification up to the digest. The payload must be exactly the
// DER DigestInfo of a recognised algorithm:
//   30 L1 30 L2 06 L3 <OID> 05 00 04 L4 <digest>
// digest must hold 64 bytes; it is zeroed and receives the digest, its length
// and the hash type number. -7609 signature length differs from the modulus
// length, or the digest length is wrong for the algorithm or the digest is not
// last; -7604 algorithm not recognised; -7603 anything else not that encoding.
int RSA_verifyDigest(const RSAKey* key, const unsigned char* signature, int signatureLength, unsigned char* digest,
                     int* digestLength, int* algorithm);
