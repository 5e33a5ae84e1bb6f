// SHA-1 (FIPS 180-2, section 6.1).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_DIGEST_SIZE = 20;
constexpr int SHA1_BLOCK_LENGTH = 64;

struct SHA1Context {
    uint32_t state[5];
    uint32_t lengthHigh;
    uint32_t lengthLow;
    int32_t buffered;
    unsigned char block[SHA1_BLOCK_LENGTH];
};

int SHA1_init(SHA1Context* context);
int SHA1_update(SHA1Context* context, const unsigned char* data, int length);
int SHA1_final(SHA1Context* context, unsigned char* digest);  // 20 bytes
int SHA1_completeDigest(const unsigned char* data, int length, unsigned char* digest);

// The bare compression function over one 64-byte block, for mixing the
// entropy pool.
void SHA1_compress(uint32_t state[5], const unsigned char* block);
