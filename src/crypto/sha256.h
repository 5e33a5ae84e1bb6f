// SHA-256 and SHA-224 (FIPS 180-2, sections 6.2 and 6.3).
#pragma once

#include <cstdint>

constexpr int SHA256_DIGEST_SIZE = 32;
constexpr int SHA224_DIGEST_SIZE = 28;
constexpr int SHA256_BLOCK_LENGTH = 64;

struct SHA256Context {
    uint32_t state[8];
    uint32_t lengthHigh;  // message length in bytes, high word
    uint32_t lengthLow;   // message length in bytes, low word
    int32_t buffered;     // bytes waiting in block (0 to 63)
    unsigned char block[SHA256_BLOCK_LENGTH];
};

// All return 0, or -6001 for an absent pointer (-6003 for a negative length).
int SHA256_init(SHA256Context* context);
int SHA224_init(SHA256Context* context);
int SHA256_update(SHA256Context* context, const unsigned char* data, int length);
int SHA256_final(SHA256Context* context, unsigned char* digest);  // 32 bytes
int SHA224_final(SHA256Context* context, unsigned char* digest);  // 28 bytes
int SHA256_completeDigest(const unsigned char* data, int length, unsigned char* digest);
int SHA224_completeDigest(const unsigned char* data, int length, unsigned char* digest);
