// RSA PKCS#1 v1.5 verification and the signature primitives. Signatures were
// made by OpenSSL; the crafted ones sign hand-built encoded messages with the
// test key's raw private operation (tests/data/make_crypto_vectors.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "crypto_vectors.h"
#include "security/imgsign_primitives.h"
#include "support/bytes.h"

namespace {

// The key length below is counted with strlen, so the terminating NUL is never part of the key
// text handed over.
const unsigned char* keyText() { return reinterpret_cast<const unsigned char*>(vectors::RSA2048_PUBLIC_PEM); }
int keyLength() { return static_cast<int>(strlen(vectors::RSA2048_PUBLIC_PEM)); }

// Every call uses the PEM public key and, unless told otherwise, the SHA-256 digest of the test
// message, so a test varies only the signature or the digest. The result is the status of
// IMGSIGN_verifySignature, where 0 means the signature verified.
int verify(const Bytes& signature, const Bytes& digest = bytes(vectors::RSA2048_MESSAGE_SHA256)) {
    return IMGSIGN_verifySignature(digest.data(), static_cast<int>(digest.size()), signature.data(),
                                   static_cast<int>(signature.size()), keyText(), keyLength());
}

// Key texts are PEM: the Base64 table is what library start-up would build.
class RsaVerify : public ::testing::Test {
  protected:
    // This runs before each test of both fixture names, since ImgsignPrimitives is only another
    // name for this class.
    void SetUp() override { BASE64_initTable(); }
};
using ImgsignPrimitives = RsaVerify;

// Three inputs are accepted: the reference signature, a crafted signature that must pass, and the
// reference signature checked against the key given as DER bytes rather than PEM text. Together
// they show that IMGSIGN_verifySignature takes either key encoding.
TEST_F(RsaVerify, OpenSslSignatureVerifies) {
    EXPECT_EQ(verify(bytes(vectors::RSA2048_SIGNATURE)), 0);
    EXPECT_EQ(verify(bytes(vectors::CRAFTED_VALID_CRAFTED)), 0) << "the crafting itself is sound";
    Bytes der = bytes(vectors::RSA2048_PUBLIC_DER);
    const Bytes digest = bytes(vectors::RSA2048_MESSAGE_SHA256), sig = bytes(vectors::RSA2048_SIGNATURE);
    EXPECT_EQ(IMGSIGN_verifySignature(digest.data(), 32, sig.data(), 256, der.data(), static_cast<int>(der.size())), 0)
        << "key text given as DER";
}

// The rows group by status. The padding rows and the signature-range rows expect -7702. The
// DigestInfo encoding rows expect -7603, -7604 or -7609. Every row whose hash algorithm or signed
// digest differs expects -7711. The two wrong-length rows expect -7609.
TEST_F(RsaVerify, RefusedSignatures) {
    using namespace vectors;
    Bytes s255 = bytes(RSA2048_SIGNATURE), s257 = bytes(RSA2048_SIGNATURE);
    // Dropping the first byte gives 255 bytes. Inserting a zero in front gives 257 bytes with the
    // same numeric value, so a refusal of that row comes from the length alone and not from the
    // value.
    s255.erase(s255.begin());
    s257.insert(s257.begin(), 0);
    // 256 bytes of 0xFF is 2^2048 - 1, which is above any 2048-bit modulus. The wrong digest
    // differs from the real one only in the lowest bit of its last byte.
    Bytes allOnes(256, 0xFF), wrongDigest = bytes(RSA2048_MESSAGE_SHA256);
    wrongDigest[31] ^= 1;
    struct Row {
        const char* description;
        Bytes signature;
        int expected;
    } rows[] = {
        {"seven FF bytes", bytes(CRAFTED_SEVEN_FF), -7702},
        {"padding byte FE", bytes(CRAFTED_NOT_FF), -7702},
        {"block type 2", bytes(CRAFTED_BLOCK_TYPE_2), -7702},
        {"no separator", bytes(CRAFTED_NO_SEPARATOR), -7702},
        {"separator too early", bytes(CRAFTED_SEPARATOR_TOO_EARLY), -7702},
        {"signature equal to the modulus", bytes(RSA2048_MODULUS), -7702},
        {"signature plus the modulus", bytes(CRAFTED_PLUS_MODULUS), -7702},
        {"signature above the modulus", allOnes, -7702},
        {"BER length of the DigestInfo", bytes(CRAFTED_BER_OUTER_LENGTH), -7603},
        {"BER length of the digest", bytes(CRAFTED_BER_DIGEST_LENGTH), -7603},
        {"extra parameters", bytes(CRAFTED_EXTRA_PARAMETERS), -7603},
        {"missing NULL", bytes(CRAFTED_MISSING_NULL), -7603},
        {"trailing bytes after the DigestInfo", bytes(CRAFTED_TRAILING_BYTES), -7603},
        {"element after the digest", bytes(CRAFTED_EXTRA_ELEMENT), -7609},
        {"unknown NIST hash arc", bytes(CRAFTED_UNKNOWN_NIST_ARC), -7604},
        {"SHA-1 DigestInfo", bytes(CRAFTED_SHA1_OID), -7711},
        {"MD5 DigestInfo", bytes(CRAFTED_MD5_OID), -7711},
        {"SHA-1 signature by OpenSSL", bytes(RSA2048_SHA1_SIGNATURE), -7711},
        {"wrong digest signed", bytes(CRAFTED_WRONG_DIGEST), -7711},
        {"255 bytes", s255, -7609},
        {"257 bytes", s257, -7609},
    };
    for (const Row& r : rows) EXPECT_EQ(verify(r.signature), r.expected) << r.description;
    // A genuine signature checked against another digest must give the same status as the crafted
    // row in which the wrong digest was signed.
    EXPECT_EQ(verify(bytes(RSA2048_SIGNATURE), wrongDigest), -7711) << "another digest";
}

TEST_F(RsaVerify, EveryOneBitFlipFails) {
    const Bytes good = bytes(vectors::RSA2048_SIGNATURE);
    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        Bytes s = good;
        // Bits are counted from the most significant bit of each byte. For example, bit 10 is byte
        // 1 with mask 0x80 >> 2 = 0x20. All 2048 single-bit changes must be refused, whatever
        // status each one gives.
        s[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        EXPECT_NE(verify(s), 0) << "bit " << bit;
    }
}

// RSA_verifyDigest is called directly on a key parsed from PKCS#1 DER and reports the recovered
// digest length and an algorithm number. The SHA-1 and MD5 signatures that verifySignature refuses
// therefore still decode here, with lengths 20 and 16.
TEST_F(RsaVerify, DigestAndAlgorithmOfRecognisedDigestInfos) {
    AsymKeyHolder key;
    ASSERT_EQ(KEY_fromDER(vectors::RSA2048_PKCS1_DER, sizeof vectors::RSA2048_PKCS1_DER, key.get()), 0);
    const RSAKey* rsa = static_cast<const RSAKey*>(key.get()->key);
    struct Row {
        const char* description;
        Bytes signature;
        int length, algorithm;
    } rows[] = {{"SHA-256", bytes(vectors::RSA2048_SIGNATURE), 32, 11},
                {"SHA-1", bytes(vectors::RSA2048_SHA1_SIGNATURE), 20, 5},
                {"MD5", bytes(vectors::CRAFTED_MD5_OID), 16, 4}};
    for (const Row& r : rows) {
        unsigned char digest[64];
        // The buffer is filled with 0xAA first, so the later loop proves that every byte after the
        // digest, up to byte 63, is set to zero. For SHA-1 that is bytes 20 to 63.
        memset(digest, 0xAA, sizeof digest);
        int length = 0, algorithm = 0;
        ASSERT_EQ(RSA_verifyDigest(rsa, r.signature.data(), 256, digest, &length, &algorithm), 0) << r.description;
        EXPECT_EQ(length, r.length) << r.description;
        EXPECT_EQ(algorithm, r.algorithm) << r.description;
        for (int i = length; i < 64; ++i) EXPECT_EQ(digest[i], 0) << r.description;
    }
    unsigned char digest[64];
    int length = 0, algorithm = 0;
    const Bytes sig = bytes(vectors::RSA2048_SIGNATURE);
    // Each call runs while its row is built, before any check. digest and length serve only as
    // output space. The last row passes the parsed key through const_cast and expects -6013 for
    // the value 1.
    struct Status {
        const char* description;
        int status, expected;
    } statuses[] = {
        {"no key", RSA_verifyDigest(nullptr, sig.data(), 256, digest, &length, &algorithm), -6001},
        {"no algorithm output", RSA_verifyDigest(rsa, sig.data(), 256, digest, &length, nullptr), -6001},
        {"verifyBlock, no key", RSA_verifyBlock(nullptr, sig.data(), digest, &length), -7701},
        {"setPublicKey, no key", RSA_setPublicKey(nullptr, 3, sig.data(), 256), -7701},
        {"setPublicKey, e = 1", RSA_setPublicKey(const_cast<RSAKey*>(rsa), 1, sig.data(), 256), -6013},
    };
    for (const Status& s : statuses) EXPECT_EQ(s.status, s.expected) << s.description;
}

// The modulus bytes of 0xC5 make it odd. 513 bytes is 4104 bits, which RSA_setPublicKey accepts
// but RSA_verifyBlock refuses. Then a 256-byte modulus is paired with a five-byte value stored
// directly into rsa->e.
TEST_F(RsaVerify, KeyLimits) {
    AsymKeyHolder holder;
    ASSERT_EQ(CRYPTO_createRSAKey(holder.get()), 0);
    RSAKey* rsa = static_cast<RSAKey*>(holder.get()->key);
    Bytes n(513, 0xC5), out(513), sig(513, 0x01);
    int length = 0;
    ASSERT_EQ(RSA_setPublicKey(rsa, 65537, n.data(), 513), 0);
    EXPECT_EQ(RSA_verifyBlock(rsa, sig.data(), out.data(), &length), -7707) << "4104-bit modulus";
    ASSERT_EQ(RSA_setPublicKey(rsa, 65537, n.data(), 256), 0);
    // rsa->e already holds the value set by RSA_setPublicKey. It is freed first so that the call
    // below can store a new vlong in its place.
    VLONG_freeVlong(&rsa->e, nullptr);
    // Read big-endian, these bytes are 2^32 + 1, a 33-bit value.
    const unsigned char wide[] = {1, 0, 0, 0, 1};
    ASSERT_EQ(VLONG_vlongFromByteString(wide, 5, &rsa->e, nullptr), 0);
    EXPECT_EQ(RSA_verifyBlock(rsa, sig.data(), out.data(), &length), -7706) << "exponent above 32 bits";
}

// An even modulus (2^2048 among them, which once made the exponentiation spin) and one
// too short for a PKCS#1 block are refused, and the key keeps what it had.
TEST_F(RsaVerify, ModulusRefusals) {
    AsymKeyHolder holder;
    ASSERT_EQ(CRYPTO_createRSAKey(holder.get()), 0);
    RSAKey* rsa = static_cast<RSAKey*>(holder.get()->key);
    // pow2048 is a 1 followed by 256 zero bytes, which is 2^2048. The even modulus ends in 0xC4.
    // Eleven odd bytes is the shortest length accepted, and ten bytes is refused with or without a
    // leading zero.
    Bytes pow2048(257), even(256, 0xC5), odd11(11, 0xC5), odd10(10, 0xC5);
    pow2048[0] = 1;
    even.back() = 0xC4;
    Bytes padded10 = odd10;  // leading zeros do not count
    padded10.insert(padded10.begin(), 0);
    const struct {
        const char* description;
        const Bytes& n;
        int expected;
    } cases[] = {
        {"2^2048", pow2048, -7704}, {"even", even, -7704},
        {"10 bytes", odd10, -7704}, {"10 bytes after a zero", padded10, -7704},
        {"11 bytes", odd11, 0},
    };
    for (const auto& c : cases) {
        // Each case starts from the same key, the 11-byte modulus with the value 3. A refused call
        // must leave length 11 and 3 in place, while the accepted 11-byte case leaves length 11
        // and 65537.
        ASSERT_EQ(RSA_setPublicKey(rsa, 3, odd11.data(), 11), 0);
        EXPECT_EQ(RSA_setPublicKey(rsa, 65537, c.n.data(), static_cast<int>(c.n.size())), c.expected) << c.description;
        int length = 0;
        EXPECT_EQ(RSA_modulusLength(rsa, &length), 0);
        EXPECT_EQ(length, 11) << c.description;
        // This checks the lowest unit of rsa->e. Both values fit in it.
        EXPECT_EQ(rsa->e->units[0], c.expected ? 3u : 65537u) << c.description;
    }
}

// The copy must own a separate key object with the same 256-byte modulus. Releasing the original
// resets its type to KEY_TYPE_NONE.
TEST(AsymKey, CopyAndRelease) {
    AsymKeyHolder a, b;
    ASSERT_EQ(KEY_fromDER(vectors::RSA2048_PKCS1_DER, sizeof vectors::RSA2048_PKCS1_DER, a.get()), 0);
    ASSERT_EQ(CRYPTO_copyAsymKey(b.get(), a.get()), 0);
    EXPECT_NE(b.get()->key, a.get()->key);
    int la = 0, lb = 0;
    RSA_modulusLength(static_cast<RSAKey*>(a.get()->key), &la);
    RSA_modulusLength(static_cast<RSAKey*>(b.get()->key), &lb);
    EXPECT_EQ(la, 256);
    EXPECT_EQ(lb, 256);
    EXPECT_EQ(CRYPTO_uninitAsymKey(a.get()), 0);
    EXPECT_EQ(a.get()->type, KEY_TYPE_NONE);
    // Type 7 is refused by both release and copy with -6015.
    AsymmetricKey unknown{7, nullptr};
    EXPECT_EQ(CRYPTO_uninitAsymKey(&unknown), -6015);
    EXPECT_EQ(CRYPTO_copyAsymKey(b.get(), &unknown), -6015);
}

// Null pointers give -6001 in both primitives. A key pointer with length 0 passes the null checks
// and fails later with -8101. Finally, the SHA-256 of the test message must report 32 bytes and
// equal the stored digest.
TEST_F(ImgsignPrimitives, StatusTable) {
    const Bytes digest = bytes(vectors::RSA2048_MESSAGE_SHA256), sig = bytes(vectors::RSA2048_SIGNATURE);
    const unsigned char data[] = "abc";
    unsigned char out[32];
    int outLength = -1;
    struct Row {
        const char* description;
        int status, expected;
    } rows[] = {
        {"sha256, no data", IMGSIGN_computeSHA256(nullptr, 3, out, &outLength), -6001},
        {"sha256, no digest", IMGSIGN_computeSHA256(data, 3, nullptr, &outLength), -6001},
        {"verify, no digest", IMGSIGN_verifySignature(nullptr, 32, sig.data(), 256, keyText(), keyLength()), -6001},
        {"verify, no signature", IMGSIGN_verifySignature(digest.data(), 32, nullptr, 256, keyText(), keyLength()),
         -6001},
        {"verify, no key", IMGSIGN_verifySignature(digest.data(), 32, sig.data(), 256, nullptr, 0), -6001},
        {"verify, key of length 0", IMGSIGN_verifySignature(digest.data(), 32, sig.data(), 256, keyText(), 0), -8101},
    };
    for (const Row& r : rows) EXPECT_EQ(r.status, r.expected) << r.description;
    ASSERT_EQ(IMGSIGN_computeSHA256(vectors::RSA2048_MESSAGE, sizeof vectors::RSA2048_MESSAGE, out, &outLength), 0);
    EXPECT_EQ(outLength, 32);
    EXPECT_EQ(Bytes(out, out + 32), digest);
}

}  // namespace
