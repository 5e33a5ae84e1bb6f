// MD5 (RFC 1321).
#pragma once

#include <cstdint>

constexpr int MD5_DIGEST_SIZE = 16;
constexpr int MD5_BLOCK_LENGTH = 64;

// Between calls buffered stays below 64, because mdUpdate compresses block as soon as it fills.
struct MD5Context {
    uint32_t state[4];
    uint32_t lengthHigh;
    // Byte count modulo 2^32; mdUpdate carries overflow into lengthHigh.
    uint32_t lengthLow;
    int32_t buffered;
    unsigned char block[MD5_BLOCK_LENGTH];
};

int MD5_init(MD5Context* context);
int MD5_update(MD5Context* context, const unsigned char* data, int length);
int MD5_final(MD5Context* context, unsigned char* digest);  // 16 bytes
int MD5_completeDigest(const unsigned char* data, int length, unsigned char* digest);
