// Hashes: the FIPS 180 examples (and RFC 1321's algorithm on the same
// messages), with digests computed by OpenSSL, fed whole and split at every
// position; the buffer hash and the suite table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/sha256.h"
#include "crypto/status.h"
#include "crypto_vectors.h"
#include "support/bytes.h"

namespace {

// The terminating NUL is not part of the message.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// Once padded, this fills two 64-byte blocks; the 128 version does the same for the 128-byte
// blocks of SHA-384 and SHA-512.
const char* kTwoBlocks64 = "abcdbcdecdefdefgefghfghighijhijkijkljklmjklmnklmnolmnopmnopnopq";
const char* kTwoBlocks128 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct Case {
    const char* name;
    int hashType;
    Bytes message;
    Bytes digest;
};

// The list is rebuilt on every call, and the million-byte message is copied into each of its three
// cases.
std::vector<Case> cases() {
    using namespace vectors;
    const std::string million(1000000, 'a');
    Bytes a(million.begin(), million.end());
    return {
        {"MD5 abc", HASH_MD5, text("abc"), bytes(MD5_ONE_BLOCK)},
        {"MD5 two blocks", HASH_MD5, text(kTwoBlocks64), bytes(MD5_TWO_BLOCKS_64)},
        {"MD5 million a", HASH_MD5, a, bytes(MD5_MILLION_A)},
        {"SHA-1 abc", HASH_SHA1, text("abc"), bytes(SHA1_ONE_BLOCK)},
        {"SHA-1 two blocks", HASH_SHA1, text(kTwoBlocks64), bytes(SHA1_TWO_BLOCKS_64)},
        {"SHA-1 million a", HASH_SHA1, a, bytes(SHA1_MILLION_A)},
        {"SHA-224 abc", HASH_SHA224, text("abc"), bytes(SHA224_ONE_BLOCK)},
        {"SHA-224 two blocks", HASH_SHA224, text(kTwoBlocks64), bytes(SHA224_TWO_BLOCKS_64)},
        {"SHA-224 million a", HASH_SHA224, a, bytes(SHA224_MILLION_A)},
        {"SHA-256 abc", HASH_SHA256, text("abc"), bytes(SHA256_ONE_BLOCK)},
        {"SHA-256 two blocks", HASH_SHA256, text(kTwoBlocks64), bytes(SHA256_TWO_BLOCKS_64)},
        {"SHA-256 million a", HASH_SHA256, a, bytes(SHA256_MILLION_A)},
        {"SHA-384 abc", HASH_SHA384, text("abc"), bytes(SHA384_ONE_BLOCK)},
        {"SHA-384 two blocks", HASH_SHA384, text(kTwoBlocks128), bytes(SHA384_TWO_BLOCKS_128)},
        {"SHA-384 million a", HASH_SHA384, a, bytes(SHA384_MILLION_A)},
        {"SHA-512 abc", HASH_SHA512, text("abc"), bytes(SHA512_ONE_BLOCK)},
        {"SHA-512 two blocks", HASH_SHA512, text(kTwoBlocks128), bytes(SHA512_TWO_BLOCKS_128)},
        {"SHA-512 million a", HASH_SHA512, a, bytes(SHA512_MILLION_A)},
    };
}

// Hashes through the suite table, with the message given in two updates.
Bytes suiteDigest(const HashSuite* suite, const Bytes& message, size_t split) {
    // EXPECT is used rather than ASSERT so that the function still returns a digest. split must
    // not exceed message.size(), or the second length wraps around; every caller keeps it within
    // range.
    void* context = suite->allocContext();
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(suite->init(context), 0);
    EXPECT_EQ(suite->update(context, message.data(), static_cast<int>(split)), 0);
    EXPECT_EQ(suite->update(context, message.data() + split, static_cast<int>(message.size() - split)), 0);
    Bytes digest(suite->digestLength);
    EXPECT_EQ(suite->final(context, digest.data()), 0);
    // freeContext takes the address of the pointer and must null it, as the next check requires.
    suite->freeContext(&context);
    EXPECT_EQ(context, nullptr);
    return digest;
}

TEST(Hash, KnownAnswersThroughBufferHash) {
    for (const Case& c : cases()) {
        // digest is not initialised, so the zero check below only passes if the buffer hash fills
        // every byte past the digest length with zeros.
        unsigned char digest[CRYPTO_MAX_DIGEST_LENGTH];
        int length = -1;
        ASSERT_EQ(
            CRYPTO_computeBufferHash(c.message.data(), static_cast<int>(c.message.size()), digest, &length, c.hashType),
            0)
            << c.name;
        EXPECT_EQ(Bytes(digest, digest + length), c.digest) << c.name;
        for (int i = length; i < CRYPTO_MAX_DIGEST_LENGTH; ++i) EXPECT_EQ(digest[i], 0) << c.name << " byte " << i;
    }
}

TEST(Hash, KnownAnswersSplitAtEveryPosition) {
    for (const Case& c : cases()) {
        if (c.message.size() > 1000) continue;  // the short examples cover every block boundary
        const HashSuite* suite = CRYPTO_findHashSuite(c.hashType);
        ASSERT_NE(suite, nullptr);
        // The split includes 0 and the full size, so an empty update is tried both first and last.
        for (size_t split = 0; split <= c.message.size(); ++split) {
            EXPECT_EQ(suiteDigest(suite, c.message, split), c.digest) << c.name << " split at " << split;
        }
    }
}

TEST(Hash, MillionBytesInUnevenUpdates) {
    for (const Case& c : cases()) {
        if (c.message.size() < 1000) continue;
        const HashSuite* suite = CRYPTO_findHashSuite(c.hashType);
        void* context = suite->allocContext();
        suite->init(context);
        size_t at = 0;
        // The steps run 1, 8, 57, 400, 801, 608 and so on, always between 1 and 1000; the last
        // update is cut to the bytes that remain.
        for (int step = 1; at < c.message.size(); step = step * 7 % 1000 + 1) {
            size_t n = std::min<size_t>(static_cast<size_t>(step), c.message.size() - at);
            suite->update(context, c.message.data() + at, static_cast<int>(n));
            at += n;
        }
        Bytes digest(suite->digestLength);
        suite->final(context, digest.data());
        suite->freeContext(&context);
        EXPECT_EQ(digest, c.digest) << c.name;
    }
}

// Each type must be found and must report its digest length and block length. SHA-224 shares
// SHA-256's 64-byte block.
TEST(Hash, SuiteTableOrderAndShapes) {
    struct Row {
        int type, digest, block;
    } rows[] = {{HASH_MD5, 16, 64},     {HASH_SHA1, 20, 64},    {HASH_SHA256, 32, 64},
                {HASH_SHA384, 48, 128}, {HASH_SHA512, 64, 128}, {HASH_SHA224, 28, 64}};
    for (const Row& r : rows) {
        const HashSuite* suite = CRYPTO_findHashSuite(r.type);
        ASSERT_NE(suite, nullptr) << r.type;
        EXPECT_EQ(suite->digestLength, r.digest) << r.type;
        EXPECT_EQ(suite->blockLength, r.block) << r.type;
    }
}

// Padding boundaries: 55 bytes fit the length in the last block, 56 need one
// more; SHA-256 of both equals the split computation of the same text.
TEST(Hash, PaddingBoundaries) {
    // For a 64-byte block, 55 bytes plus the 0x80 pad and the 8 length bytes fill exactly one
    // block, while 56 need a second one; 119 and 120 repeat this for the second block, 63 and 64
    // sit on block boundaries, and 111 and 112 are the boundary for a 128-byte block.
    for (size_t n : {55u, 56u, 63u, 64u, 111u, 112u, 119u, 120u}) {
        Bytes m(n, 'x');
        unsigned char whole[32], parts[32];
        ASSERT_EQ(SHA256_completeDigest(m.data(), static_cast<int>(n), whole), 0);
        SHA256Context c;
        SHA256_init(&c);
        // Feeding one byte at a time forces every buffered partial block through the update path.
        for (unsigned char b : m) SHA256_update(&c, &b, 1);
        SHA256_final(&c, parts);
        EXPECT_EQ(0, memcmp(whole, parts, 32)) << n;
    }
}

TEST(Hash, StatusTable) {
    unsigned char data[4] = {}, digest[64];
    int length = 0;
    SHA256Context c;
    struct Row {
        const char* description;
        int status, expected;
    } rows[] = {
        {"buffer hash, no data", CRYPTO_computeBufferHash(nullptr, 0, digest, &length, HASH_SHA256), -6001},
        {"buffer hash, no digest", CRYPTO_computeBufferHash(data, 4, nullptr, &length, HASH_SHA256), -6001},
        {"buffer hash, no length", CRYPTO_computeBufferHash(data, 4, digest, nullptr, HASH_SHA256), -6001},
        {"buffer hash, type 6", CRYPTO_computeBufferHash(data, 4, digest, &length, 6), -7612},
        {"buffer hash, negative length", CRYPTO_computeBufferHash(data, -1, digest, &length, HASH_SHA256), -6003},
        {"init, no context", SHA256_init(nullptr), -6001},
        {"update, no context", SHA256_update(nullptr, data, 4), -6001},
        {"update, no data", (SHA256_init(&c), SHA256_update(&c, nullptr, 4)), -6001},
        {"update, length 0", SHA256_update(&c, data, 0), 0},
        {"final, no digest", SHA256_final(&c, nullptr), -6001},
        {"one-shot, no digest", SHA256_completeDigest(data, 4, nullptr), -6001},
    };
    for (const Row& r : rows) EXPECT_EQ(r.status, r.expected) << r.description;
}

}  // namespace
