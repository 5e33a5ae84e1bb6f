// AES (FIPS 197) with 128-, 192- and 256-bit keys in ECB and CBC modes
// (NIST SP 800-38A).
#pragma once

#include <cstdint>

constexpr int AES_BLOCK_LENGTH = 16;
constexpr int AES_MODE_ECB = 1;
constexpr int AES_MODE_CBC = 2;

struct AESContext {
    int32_t direction;                 // 1 encrypt, 0 decrypt
    int32_t mode;                      // AES_MODE_ECB or AES_MODE_CBC
    int32_t keyBits;                   // 128, 192 or 256
    int32_t rounds;                    // 10, 12 or 14
    uint32_t roundKeys[60];            // schedule of the context's direction
    uint32_t encryptionRoundKeys[60];  // always the encryption schedule
};

// A CBC context keyed with keyLength bytes (16, 24 or 32); none when memory is
// short or the key length is wrong. Release with DeleteAESCtx.
AESContext* CreateAESCtx(const unsigned char* keyMaterial, int keyLength, int encrypt);

// Encrypts (encrypt 1) or decrypts (0) length bytes in place in CBC mode. iv
// (16 bytes) is left holding the last ciphertext block, so consecutive calls
// continue one chain. -7902 unless length is a multiple of 16.
int DoAES(AESContext* context, unsigned char* data, int length, int encrypt, unsigned char* iv);

// Overwrites and frees the context and clears the caller's pointer.
int DeleteAESCtx(AESContext** context);

// -6001 absent pointer, -7904 key length other than 128, 192 or 256 bits.
int AES_initKey(AESContext* context, int keyBits, const unsigned char* keyMaterial, int encrypt, int mode);

// Process inputBits / 128 whole blocks from input to output (which may be the
// same buffer) and store the processed length in bits. The IV is needed for
// CBC only. -6001 absent pointer, -7903 context of the other direction,
// -7907 (encrypt) or -7903 (decrypt) for a mode other than ECB and CBC.
int AES_blockEncrypt(AESContext* context, unsigned char* iv, const unsigned char* input, int inputBits,
                     unsigned char* output, int* outputBits);
int AES_blockDecrypt(AESContext* context, unsigned char* iv, const unsigned char* input, int inputBits,
                     unsigned char* output, int* outputBits);
