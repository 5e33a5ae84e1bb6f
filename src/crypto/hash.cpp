/*
 * Builds a fixed table of hash suites, so callers pick an algorithm by its type number and drive
 * it through uniform untyped function pointers. makeSuite wraps each algorithm's typed init,
 * update and final in captureless lambdas. These convert to plain function pointers because the
 * typed functions arrive as template arguments, not captures. SHA-384 and SHA-224 reuse the
 * SHA-512 and SHA-256 contexts and update functions, and differ only in init, final and digest
 * length. CRYPTO_computeBufferHash uses only the one-shot column.
 */
#include "crypto/hash.h"

#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// Returns uninitialised memory; the suite's init must run before update.
template <class Context>
void* allocContext() {
    return malloc(sizeof(Context));
}

template <class Context>
void freeContext(void** context) {
    if (!context || !*context) return;
    // Wiping the full context size clears buffered message bytes and chaining state before the
    // memory is released.
    wipe(*context, sizeof(Context));
    free(*context);
    *context = nullptr;
}

// Adapts an algorithm's typed operations to the suite's untyped columns.
template <class Context, int (*Init)(Context*), int (*Update)(Context*, const unsigned char*, int),
          int (*Final)(Context*, unsigned char*)>
constexpr HashSuite makeSuite(int hashType, int digestLength, int blockLength,
                              int (*completeDigest)(const unsigned char*, int, unsigned char*)) {
    return HashSuite{
        hashType,
        digestLength,
        blockLength,
        allocContext<Context>,
        freeContext<Context>,
        [](void* c) { return Init(static_cast<Context*>(c)); },
        [](void* c, const unsigned char* d, int n) { return Update(static_cast<Context*>(c), d, n); },
        [](void* c, unsigned char* out) { return Final(static_cast<Context*>(c), out); },
        completeDigest,
    };
}

const HashSuite SUITES[] = {
    makeSuite<MD5Context, MD5_init, MD5_update, MD5_final>(HASH_MD5, MD5_DIGEST_SIZE, MD5_BLOCK_LENGTH,
                                                           MD5_completeDigest),
    makeSuite<SHA1Context, SHA1_init, SHA1_update, SHA1_final>(HASH_SHA1, SHA1_DIGEST_SIZE, SHA1_BLOCK_LENGTH,
                                                               SHA1_completeDigest),
    makeSuite<SHA256Context, SHA256_init, SHA256_update, SHA256_final>(HASH_SHA256, SHA256_DIGEST_SIZE,
                                                                       SHA256_BLOCK_LENGTH, SHA256_completeDigest),
    makeSuite<SHA512Context, SHA384_init, SHA512_update, SHA384_final>(HASH_SHA384, SHA384_DIGEST_SIZE,
                                                                       SHA512_BLOCK_LENGTH, SHA384_completeDigest),
    makeSuite<SHA512Context, SHA512_init, SHA512_update, SHA512_final>(HASH_SHA512, SHA512_DIGEST_SIZE,
                                                                       SHA512_BLOCK_LENGTH, SHA512_completeDigest),
    makeSuite<SHA256Context, SHA224_init, SHA256_update, SHA224_final>(HASH_SHA224, SHA224_DIGEST_SIZE,
                                                                       SHA256_BLOCK_LENGTH, SHA224_completeDigest),
};

}  // namespace

const HashSuite* CRYPTO_findHashSuite(int hashType) {
    // Linear search of six entries; the first matching type wins, so order does not matter while
    // the types stay distinct.
    for (const HashSuite& suite : SUITES) {
        if (suite.hashType == hashType) return &suite;
    }
    return nullptr;
}

int CRYPTO_computeBufferHash(const unsigned char* data, int length, unsigned char* digest, int* digestLength,
                             int hashType) {
    if (!data || !digest || !digestLength) return ERR_NULL_POINTER;
    // All 64 bytes are cleared even for MD5, so the caller's buffer must hold
    // CRYPTO_MAX_DIGEST_LENGTH bytes; an MD5 digest fills the first 16 and leaves 48 zero.
    memset(digest, 0, CRYPTO_MAX_DIGEST_LENGTH);
    const HashSuite* suite = CRYPTO_findHashSuite(hashType);
    if (!suite) return ERR_ASN_UNKNOWN_HASH_TYPE;
    int status = suite->completeDigest(data, length, digest);
    // On failure *digestLength is left untouched.
    if (status == OK) *digestLength = suite->digestLength;
    return status;
}
