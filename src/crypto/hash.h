// The hash suites: one interface over MD5, SHA-1 and the SHA-2 family.
#pragma once

// Hash type numbers, shared with the DigestInfo recognition of RSA verification.
enum HashType : int {
    HASH_MD5 = 4,
    HASH_SHA1 = 5,
    HASH_SHA256 = 11,
    HASH_SHA384 = 12,
    HASH_SHA512 = 13,
    HASH_SHA224 = 14,
};

// The largest digest the library produces (SHA-512).
constexpr int CRYPTO_MAX_DIGEST_LENGTH = 64;

struct HashSuite {
    int hashType;
    int digestLength;
    int blockLength;
    void* (*allocContext)();              // uninitialised; none when memory is short
    void (*freeContext)(void** context);  // zeroes, frees, clears the pointer
    int (*init)(void* context);
    int (*update)(void* context, const unsigned char* data, int length);
    int (*final)(void* context, unsigned char* digest);
    int (*completeDigest)(const unsigned char* data, int length, unsigned char* digest);
};

// The suite of a hash type, or none for a type outside the table.
const HashSuite* CRYPTO_findHashSuite(int hashType);

// Zeroes 64 bytes of digest, writes the digest of the given type into it and
// its length to *digestLength. -6001 absent pointer, -7612 unknown type.
int CRYPTO_computeBufferHash(const unsigned char* data, int length, unsigned char* digest, int* digestLength,
                             int hashType);
