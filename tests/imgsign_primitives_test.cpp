// The traces of the signature primitives: silent under the start-up debug
// mask, and the exact lines (ending in CR LF) under category 4.
#include "security/imgsign_primitives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/aes.h"
#include "crypto/base64.h"
#include "crypto/crypto_init.h"
#include "crypto/debug.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "crypto/vlong.h"
#include "crypto_vectors.h"
#include "support/board_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Board fixture for the signature primitives; it starts the crypto library on set-up and restores
// the debug mask on tear-down.
class ImgsignTraces : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        CRYPTO_initialize();  // the key decoding needs the library started
    }
    void TearDown() override {
        // Resets the mask so that a category set in one test cannot switch on traces in the next.
        DEBUG_reset();
        BoardTest::TearDown();
    }
    // Checks the test vector's 32-byte SHA-256 digest against its 256-byte RSA-2048 signature
    // under the matching public PEM; strlen leaves out the NUL.
    static int verifyGood() {
        return IMGSIGN_verifySignature(vectors::RSA2048_MESSAGE_SHA256, 32, vectors::RSA2048_SIGNATURE, 256,
                                       reinterpret_cast<const unsigned char*>(vectors::RSA2048_PUBLIC_PEM),
                                       static_cast<int>(strlen(vectors::RSA2048_PUBLIC_PEM)));
    }
};

TEST_F(ImgsignTraces, SilentUnderTheInitialMask) {
    DEBUG_reset();
    // 0x400002 has neither bit 4 (imgsign) nor bit 32 (cipher) set, so none of the calls below may
    // print.
    EXPECT_EQ(DEBUG_getMask(), 0x400002u);
    unsigned char digest[32], block[16] = {};
    int length = 0;
    ASSERT_EQ(IMGSIGN_computeSHA256(block, 16, digest, &length), 0);
    ASSERT_EQ(verifyGood(), 0);
    // A zero-length key fails key conversion with -8101, and the -8101 is passed back unchanged.
    EXPECT_EQ(IMGSIGN_verifySignature(digest, 32, vectors::RSA2048_SIGNATURE, 256, block, 0), -8101);
    AESContext* none = nullptr;
    // A null context fails with -6001 whatever the mask, but the mask keeps that failure silent.
    EXPECT_EQ(DoAES(none, block, 16, 1, block), -6001);
    EXPECT_EQ(console(), "");
}

TEST_F(ImgsignTraces, PrintBytesLayout) {
    DEBUG_setMask(DEBUG_CATEGORY_IMGSIGN);
    unsigned char bytes[18];
    // i * 15 runs from 0x00 to 17 * 15 = 0xff. Sixteen bytes fill a line and the last two start a
    // new one; each byte is followed by a space.
    for (int i = 0; i < 18; ++i) bytes[i] = static_cast<unsigned char>(i * 15);
    IMGSIGN_printBytes(bytes, 18);
    EXPECT_EQ(console(),
              "length = 18\r\n"
              "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \r\n"
              "f0 ff \r\n");
}

TEST_F(ImgsignTraces, Sha256AndFailures) {
    DEBUG_setMask(DEBUG_CATEGORY_IMGSIGN);
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char digest[32];
    int length = 0;
    ASSERT_EQ(IMGSIGN_computeSHA256(abc, 3, digest, &length), 0);
    // The digest of "abc" begins ba 78 16 bf, the standard SHA-256 test vector.
    EXPECT_THAT(console(), StartsWith("IMGSIGN_computeSHA256: length = 32\r\nba 78 16 bf "));
    sim::clear_console_output();
    // Both the conversion and the verification print their status, the inner one first.
    EXPECT_EQ(IMGSIGN_verifySignature(digest, 32, vectors::RSA2048_SIGNATURE, 256, abc, 0), -8101);
    EXPECT_EQ(console(),
              "CA_MGMT_convertPublicKey: status = -8101\r\n"
              "IMGSIGN_verifySignature: status = -8101\r\n");
    sim::clear_console_output();
    unsigned char wrong[32] = {};
    // The key is good but the digest is all zero, so the check fails with -7711 after the key is
    // traced.
    EXPECT_EQ(IMGSIGN_verifySignature(wrong, 32, vectors::RSA2048_SIGNATURE, 256,
                                      reinterpret_cast<const unsigned char*>(vectors::RSA2048_PUBLIC_PEM),
                                      static_cast<int>(strlen(vectors::RSA2048_PUBLIC_PEM))),
              -7711);
    const std::string out = console();
    EXPECT_THAT(out, HasSubstr("CA_MGMT_convertPublicKey: key type = 1, private key = 0\r\nModulus: length = 256\r\n"));
    // An exponent of 01 00 01 is 65537, three bytes long.
    EXPECT_THAT(out, HasSubstr("Exponent: length = 3\r\n01 00 01 \r\n"));
    EXPECT_THAT(out, HasSubstr("IMGSIGN_verifySignature: status = -7711\r\n"));
}

TEST_F(ImgsignTraces, SuccessShowsSignatureAndDigest) {
    DEBUG_setMask(DEBUG_CATEGORY_IMGSIGN);
    ASSERT_EQ(verifyGood(), 0);
    const std::string out = console();
    size_t at = out.find("IMGSIGN_verifySignature: signature length = 256\r\n");
    ASSERT_NE(at, std::string::npos) << out;
    // The search starts from the signature line, so the decrypted digest must be traced after it.
    EXPECT_NE(out.find("decrypted signature length = 32\r\n", at), std::string::npos);
}

TEST_F(ImgsignTraces, CipherFailureUnderCategory32) {
    DEBUG_setMask(DEBUG_CATEGORY_CIPHER);
    unsigned char block[16] = {};
    // Category 32 alone turns on the cipher trace; the line has the same CR LF ending as the
    // imgsign traces.
    EXPECT_EQ(DoAES(nullptr, block, 16, 1, block), -6001);
    EXPECT_EQ(console(), "DoAES: cipher failed, error = -6001\r\n");
}

}  // namespace
