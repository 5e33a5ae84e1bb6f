// SHA-512 and SHA-384 (FIPS 180-2, sections 6.3 and 6.4).
#pragma once

#include <cstdint>

constexpr int SHA512_DIGEST_SIZE = 64;
constexpr int SHA384_DIGEST_SIZE = 48;
constexpr int SHA512_BLOCK_LENGTH = 128;

struct SHA512Context {
    uint64_t state[8];
    uint32_t lengthHigh;  // message length in bytes, high word
    uint32_t lengthLow;   // message length in bytes, low word
    int32_t buffered;     // bytes waiting in block (0 to 127)
    unsigned char block[SHA512_BLOCK_LENGTH];
};

int SHA512_init(SHA512Context* context);
int SHA384_init(SHA512Context* context);
int SHA512_update(SHA512Context* context, const unsigned char* data, int length);
int SHA512_final(SHA512Context* context, unsigned char* digest);  // 64 bytes
int SHA384_final(SHA512Context* context, unsigned char* digest);  // 48 bytes
int SHA512_completeDigest(const unsigned char* data, int length, unsigned char* digest);
int SHA384_completeDigest(const unsigned char* data, int length, unsigned char* digest);
