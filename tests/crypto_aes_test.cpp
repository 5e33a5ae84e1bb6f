// AES: the FIPS 197 examples through ECB, the SP 800-38A CBC examples
// (ciphertexts computed by OpenSSL), CBC chaining across calls, in-place
// decryption and every status code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto_vectors.h"
#include "support/bytes.h"

namespace {

// Each case pairs a key size in bits with its key and the ciphertext expected for that size; the
// same plaintext is used for every size.
struct KeyCase {
    int bits;
    Bytes key, cipher;
};

// Separate encrypt and decrypt contexts are built for each key size, and both directions work in
// place on a single 16-byte buffer.
TEST(Aes, Fips197ExamplesThroughEcb) {
    using namespace vectors;
    const KeyCase cases[] = {{128, bytes(AES128_FIPS197_KEY), bytes(AES128_FIPS197_CIPHER)},
                             {192, bytes(AES192_FIPS197_KEY), bytes(AES192_FIPS197_CIPHER)},
                             {256, bytes(AES256_FIPS197_KEY), bytes(AES256_FIPS197_CIPHER)}};
    for (const KeyCase& c : cases) {
        AESContext e{}, d{};
        // The fourth argument picks the direction, 1 to encrypt and 0 to decrypt, as the paired
        // contexts here show.
        ASSERT_EQ(AES_initKey(&e, c.bits, c.key.data(), 1, AES_MODE_ECB), 0);
        ASSERT_EQ(AES_initKey(&d, c.bits, c.key.data(), 0, AES_MODE_ECB), 0);
        // The expected round count is bits / 32 + 6: 128 gives 10, 192 gives 12 and 256 gives 14.
        EXPECT_EQ(e.rounds, c.bits / 32 + 6);
        Bytes block = bytes(AES_FIPS197_PLAIN);
        int outBits = 0;
        // In ECB no IV is passed. The length is given in bits (128 is one block), and outBits
        // reports how many bits were written.
        ASSERT_EQ(AES_blockEncrypt(&e, nullptr, block.data(), 128, block.data(), &outBits), 0);
        EXPECT_EQ(outBits, 128);
        EXPECT_EQ(block, c.cipher) << c.bits;
        ASSERT_EQ(AES_blockDecrypt(&d, nullptr, block.data(), 128, block.data(), &outBits), 0);
        EXPECT_EQ(block, bytes(AES_FIPS197_PLAIN)) << c.bits;
    }
}

TEST(Aes, Sp80038aCbcExamplesSplitAtEveryBlock) {
    using namespace vectors;
    const KeyCase cases[] = {{128, bytes(AES128_CBC_KEY), bytes(AES128_CBC_CIPHER)},
                             {192, bytes(AES192_CBC_KEY), bytes(AES192_CBC_CIPHER)},
                             {256, bytes(AES256_CBC_KEY), bytes(AES256_CBC_CIPHER)}};
    for (const KeyCase& c : cases) {
        // The split moves in 16-byte steps from 0 up to the whole length, so both the
        // empty-first-call and empty-second-call cases are covered.
        const int length = static_cast<int>(sizeof AES_CBC_PLAIN);
        for (int split = 0; split <= length; split += 16) {
            // The key length is passed in bytes. These contexts are CBC, as ContextLifecycle
            // checks through the mode field.
            AESContext* e = CreateAESCtx(c.key.data(), c.bits / 8, 1);
            AESContext* d = CreateAESCtx(c.key.data(), c.bits / 8, 0);
            ASSERT_TRUE(e && d);
            Bytes data = bytes(AES_CBC_PLAIN), iv = bytes(AES_CBC_IV);
            // DoAES leaves the last ciphertext block in iv, so the second call continues the chain
            // from the first, and the check after it expects iv to equal the final ciphertext
            // block.
            ASSERT_EQ(DoAES(e, data.data(), split, 1, iv.data()), 0);
            ASSERT_EQ(DoAES(e, data.data() + split, length - split, 1, iv.data()), 0);
            EXPECT_EQ(data, c.cipher) << c.bits << " split " << split;
            EXPECT_EQ(iv, Bytes(c.cipher.end() - 16, c.cipher.end()));
            // The IV must be reset before decrypting, because encryption left the last ciphertext
            // block in it.
            iv = bytes(AES_CBC_IV);
            ASSERT_EQ(DoAES(d, data.data(), split, 0, iv.data()), 0);
            ASSERT_EQ(DoAES(d, data.data() + split, length - split, 0, iv.data()), 0);
            EXPECT_EQ(data, bytes(AES_CBC_PLAIN)) << c.bits << " split " << split;
            // DeleteAESCtx takes the address of the pointer; ContextLifecycle shows that it nulls
            // the pointer.
            DeleteAESCtx(&e);
            DeleteAESCtx(&d);
        }
    }
}

// In-place decryption from an odd address gives the same plaintext as from an aligned one.
TEST(Aes, UnalignedBufferInPlace) {
    using namespace vectors;
    AESContext* d = CreateAESCtx(AES128_CBC_KEY, 16, 0);
    // The buffer has one extra byte, so 64 bytes (four blocks) fit starting at offset 1.
    unsigned char storage[65 + 16];
    unsigned char* odd = storage + 1;
    memcpy(odd, AES128_CBC_CIPHER, 64);
    unsigned char iv[16];
    memcpy(iv, AES_CBC_IV, 16);
    ASSERT_EQ(DoAES(d, odd, 64, 0, iv), 0);
    EXPECT_EQ(0, memcmp(odd, AES_CBC_PLAIN, 64));
    DeleteAESCtx(&d);
}

TEST(Aes, ContextLifecycle) {
    unsigned char key[32] = {};
    // A 12-byte key and a null key are both refused with a null context. A 24-byte key gives a
    // 192-bit CBC context.
    EXPECT_EQ(CreateAESCtx(key, 12, 1), nullptr);
    EXPECT_EQ(CreateAESCtx(nullptr, 16, 1), nullptr);
    AESContext* c = CreateAESCtx(key, 24, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mode, AES_MODE_CBC);
    EXPECT_EQ(c->direction, 0);
    EXPECT_EQ(c->keyBits, 192);
    EXPECT_EQ(DeleteAESCtx(&c), 0);
    EXPECT_EQ(c, nullptr);
    // Deleting through a pointer that is already null also returns 0.
    EXPECT_EQ(DeleteAESCtx(&c), 0);  // already none: nothing to do
}

TEST(Aes, StatusTable) {
    unsigned char key[16] = {}, data[32] = {}, iv[16] = {}, before[32] = {}, ivBefore[16] = {};
    AESContext* enc = CreateAESCtx(key, 16, 1);
    AESContext* dec = CreateAESCtx(key, 16, 0);
    // Mode 3 is stored in these contexts so that the block calls can be checked against a mode
    // they refuse: encryption gives -7907 and decryption gives -7903.
    AESContext ecbOther{};
    AES_initKey(&ecbOther, 128, key, 1, 3);  // a mode this cipher does not have
    AESContext decOther{};
    AES_initKey(&decOther, 128, key, 0, 3);
    int bits = 0;
    struct Row {
        const char* description;
        int status, expected;
    } rows[] = {
        {"init, no context", AES_initKey(nullptr, 128, key, 1, 2), -6001},
        {"init, no key", AES_initKey(&ecbOther, 128, nullptr, 1, 2), -6001},
        {"init, 100-bit key", AES_initKey(&ecbOther, 100, key, 1, 2), -7904},
        {"DoAES, 17 bytes", DoAES(enc, data, 17, 1, iv), -7902},
        {"DoAES, negative length", DoAES(enc, data, -16, 1, iv), -7902},
        {"DoAES, decrypting context asked to encrypt", DoAES(dec, data, 16, 1, iv), -7903},
        {"DoAES, encrypting context asked to decrypt", DoAES(enc, data, 16, 0, iv), -7903},
        {"DoAES, no context", DoAES(nullptr, data, 16, 1, iv), -6001},
        {"DoAES, 0 bytes", DoAES(enc, data, 0, 1, iv), 0},
        {"encrypt, no input", AES_blockEncrypt(enc, iv, nullptr, 128, data, &bits), -6001},
        {"encrypt, unknown mode", AES_blockEncrypt(&ecbOther, iv, data, 128, data, &bits), -7907},
        {"decrypt, unknown mode", AES_blockDecrypt(&decOther, iv, data, 128, data, &bits), -7903},
        {"encrypt, CBC without IV", AES_blockEncrypt(enc, nullptr, data, 128, data, &bits), -6001},
    };
    // The braced initialiser runs every call in order before this loop. The codes seen here are
    // -6001 for a null pointer, -7904 for a bad key size, -7902 for a length that is negative or
    // not a multiple of 16, and -7903 for the wrong direction.
    for (const Row& r : rows) EXPECT_EQ(r.status, r.expected) << r.description;
    // data and iv start as zeros like before and ivBefore, so no call in the table may change
    // them, including the accepted zero-length DoAES.
    EXPECT_EQ(0, memcmp(data, before, 32)) << "refused calls leave the data alone";
    EXPECT_EQ(0, memcmp(iv, ivBefore, 16));
    DeleteAESCtx(&enc);
    DeleteAESCtx(&dec);
}

}  // namespace
