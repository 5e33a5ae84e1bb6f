// Differential tests with OpenSSL as the oracle (host only): digests, AES-CBC,
// modular exponentiation, RSA signatures of 2048 to 4096 bits with e = 3 and
// 65537, and the CTR_DRBG against OpenSSL's own CTR-DRBG.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/vlong.h"
#include "security/imgsign_primitives.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One generator is shared by every test in this file and has a fixed seed, so a full run repeats
// exactly. A test's inputs depend on how many values earlier tests drew, so running one test alone
// gives it different data.
std::mt19937 rng(20261212);

// Each byte is the low eight bits of one draw from the shared generator.
Bytes randomBytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
}

// A value in [0, n) by plain modulo. n must not be zero. below(3000) can return 0, so empty inputs
// are among the cases.
size_t below(size_t n) { return rng() % n; }

// There are six algorithms with 200 messages each, of 0 to 2999 bytes. Each message is fed to our
// suite in random pieces and checked against OpenSSL's one-shot EVP_Digest.
TEST(OracleHash, RandomLengthsAndSplits) {
    const struct {
        int type;
        const EVP_MD* md;
    } algorithms[] = {{HASH_MD5, EVP_md5()},       {HASH_SHA1, EVP_sha1()},     {HASH_SHA224, EVP_sha224()},
                      {HASH_SHA256, EVP_sha256()}, {HASH_SHA384, EVP_sha384()}, {HASH_SHA512, EVP_sha512()}};
    for (const auto& a : algorithms) {
        const HashSuite* suite = CRYPTO_findHashSuite(a.type);
        for (int trial = 0; trial < 200; ++trial) {
            Bytes m = randomBytes(below(3000));
            unsigned char expected[EVP_MAX_MD_SIZE];
            unsigned int expectedLength = 0;
            ASSERT_EQ(EVP_Digest(m.data(), m.size(), expected, &expectedLength, a.md, nullptr), 1);
            // The suite's life cycle as driven here: allocContext, init, any number of update
            // calls, final, then freeContext, which takes the pointer's address.
            void* c = suite->allocContext();
            suite->init(c);
            for (size_t at = 0; at < m.size();) {
                // Each piece is 0 to 299 bytes and is cut short at the message's end. This
                // exercises zero-length updates and piece boundaries anywhere inside a block. A
                // 700-byte message might go in as 250, 0, 299 and 151.
                size_t n = std::min(m.size() - at, below(300));
                suite->update(c, m.data() + at, static_cast<int>(n));
                at += n;
            }
            // The buffer is sized by the suite's own digestLength, so a wrong length shows up as a
            // mismatch against OpenSSL's expectedLength.
            Bytes digest(static_cast<size_t>(suite->digestLength));
            suite->final(c, digest.data());
            suite->freeContext(&c);
            ASSERT_EQ(digest, Bytes(expected, expected + expectedLength)) << a.type << " length " << m.size();
        }
    }
}

// below(3) picks a key of 16, 24 or 32 bytes. The plaintext is 1 to 64 whole blocks (16 to 1024
// bytes), because neither side pads.
TEST(OracleAes, RandomCbc) {
    for (int trial = 0; trial < 300; ++trial) {
        const int keyLength = 16 + 8 * static_cast<int>(below(3));
        const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_cbc()
                                   : keyLength == 24 ? EVP_aes_192_cbc()
                                                     : EVP_aes_256_cbc();
        Bytes key = randomBytes(static_cast<size_t>(keyLength)), iv = randomBytes(16);
        Bytes plain = randomBytes(16 * (1 + below(64)));
        // EVP_EncryptUpdate may write up to a block more than its input, hence the extra block.
        // With padding off it writes exactly plain.size() bytes, so the resize keeps all of them
        // and no EVP_EncryptFinal_ex is needed.
        Bytes expected(plain.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
        expected.resize(plain.size());

        // One context per direction, both from the same key. The same 1 or 0 is passed again to
        // DoAES.
        AESContext* e = CreateAESCtx(key.data(), keyLength, 1);
        AESContext* d = CreateAESCtx(key.data(), keyLength, 0);
        // DoAES works in place on data and carries the chaining block through chain. chain is set
        // back to the IV before decrypting, so decryption starts from the same IV whatever
        // encryption left in it.
        Bytes data = plain, chain = iv;
        ASSERT_EQ(DoAES(e, data.data(), static_cast<int>(data.size()), 1, chain.data()), 0);
        EXPECT_EQ(data, expected) << "trial " << trial;
        chain = iv;
        ASSERT_EQ(DoAES(d, data.data(), static_cast<int>(data.size()), 0, chain.data()), 0);
        EXPECT_EQ(data, plain) << "trial " << trial;
        DeleteAESCtx(&e);
        DeleteAESCtx(&d);
    }
}

// Converts big-endian bytes to a vlong. A non-zero status fails the test, but the caller still
// gets whatever v holds and carries on.
vlong* toVlong(const Bytes& b) {
    vlong* v = nullptr;
    EXPECT_EQ(VLONG_vlongFromByteString(b.data(), static_cast<int>(b.size()), &v, nullptr), 0);
    return v;
}

// Random operands of 1 to 520 bytes, odd and even moduli, exponents short
// (the Barrett path) and long (Montgomery with sliding windows).
TEST(OracleVlong, ModexpRandom) {
    BN_CTX* bn = BN_CTX_new();
    vlong* queue = nullptr;
    for (int trial = 0; trial < 600; ++trial) {
        // The modulus has 1 to 520 bytes and the base 1 to 600, so the base is often larger than
        // the modulus and must be reduced. Odd trials take 1 to 4 exponent bytes; even trials take
        // 1 to 300.
        Bytes n = randomBytes(1 + below(520)), m = randomBytes(1 + below(600));
        Bytes e = randomBytes(trial % 2 ? 1 + below(4) : 1 + below(300));
        // The last byte is the least significant. So two trials in three force an odd modulus,
        // while trials 0, 3, 6 and so on may leave it even. Setting a bit of the first byte keeps
        // the modulus non-zero and exactly n.size() bytes long.
        if (trial % 3) n.back() |= 1;
        n.front() |= 1;
        BIGNUM *N = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
               *E = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
               *M = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr), *R = BN_new();
        ASSERT_EQ(BN_mod_exp(R, M, E, N, bn), 1);
        // The result is below the modulus, so BN_bn2binpad fits it into n.size() bytes with
        // leading zeros.
        Bytes expected(n.size());
        BN_bn2binpad(R, expected.data(), static_cast<int>(expected.size()));
        vlong *vn = toVlong(n), *ve = toVlong(e), *vm = toVlong(m), *vr = nullptr;
        ASSERT_EQ(VLONG_modexp(vm, ve, vn, &vr, &queue), 0);
        Bytes got(n.size());
        // length starts as the buffer's capacity. got is compared whole with the zero-padded
        // expected value, so our result must fill all n.size() bytes in the same way.
        int length = static_cast<int>(got.size());
        ASSERT_EQ(VLONG_byteStringFromVlong(vr, got.data(), &length), 0);
        EXPECT_EQ(got, expected) << "trial " << trial << ": n " << n.size() << " e " << e.size() << " m " << m.size();
        // Freed vlongs go into queue, which every trial's VLONG_modexp also uses. The queue itself
        // is released once, after the loop.
        for (vlong** v : {&vn, &ve, &vm, &vr}) VLONG_freeVlong(v, &queue);
        BN_free(N), BN_free(E), BN_free(M), BN_free(R);
    }
    VLONG_freeVlongQueue(&queue);
    BN_CTX_free(bn);
}

// Makes an RSA key of the given size and public exponent. A failed step fails the test, and the
// caller asserts that a key came back.
EVP_PKEY* generateRsa(int bits, unsigned e) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = BN_new();
    BN_set_word(exponent, e);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    BN_free(exponent);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// data points into the memory BIO, so the PEM text is copied into the string before the BIO is
// freed.
std::string publicPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// The first EVP_DigestSign call has no buffer and only reports the signature length, 256 bytes for
// a 2048-bit key. The second call signs the SHA-256 digest of message with the key's default
// padding.
Bytes signSha256(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size());
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// Three modulus sizes times two exponents, with four messages each of 0 to 4999 bytes. Each
// OpenSSL signature must pass our verifier, and the same signature with one bit flipped must fail.
TEST(OracleRsa, SignaturesOfEverySizeAndExponent) {
    BASE64_initTable();  // what library start-up does
    for (int bits : {2048, 3072, 4096}) {
        for (unsigned e : {3u, 65537u}) {
            EVP_PKEY* key = generateRsa(bits, e);
            ASSERT_NE(key, nullptr);
            const std::string pem = publicPem(key);
            for (int trial = 0; trial < 4; ++trial) {
                Bytes message = randomBytes(below(5000));
                Bytes sig = signSha256(key, message);
                unsigned char digest[32];
                int length = 0;
                // Our own SHA-256 produces the digest that the verifier checks against the
                // signature and the PEM public key.
                ASSERT_EQ(IMGSIGN_computeSHA256(message.data(), static_cast<int>(message.size()), digest, &length), 0);
                auto verify = [&](const Bytes& s) {
                    return IMGSIGN_verifySignature(digest, 32, s.data(), static_cast<int>(s.size()),
                                                   reinterpret_cast<const unsigned char*>(pem.data()),
                                                   static_cast<int>(pem.size()));
                };
                EXPECT_EQ(verify(sig), 0) << bits << " bits, e = " << e;
                Bytes flipped = sig;
                // Exactly one bit changes: a random byte below the signature length, and a random
                // bit within that byte.
                flipped[below(flipped.size())] ^= static_cast<unsigned char>(1u << below(8));
                EXPECT_NE(verify(flipped), 0) << bits << " bits, e = " << e;
            }
            EVP_PKEY_free(key);
        }
    }
}

// OpenSSL's CTR-DRBG (AES-256-CTR, no derivation function) fed the same 48
// bytes of entropy through its test source.
class OracleDrbg : public ::testing::Test {
  protected:
    // The TEST-RAND parent has strength 256 and hands out whatever entropy the test offers it.
    // drbg_ is created on top of it but not instantiated, because the test first chooses its
    // cipher and derivation function.
    void SetUp() override {
        testRand_ = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        ctrRand_ = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
        ASSERT_TRUE(testRand_ && ctrRand_);
        parent_ = EVP_RAND_CTX_new(testRand_, nullptr);
        unsigned strength = 256;
        OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_END};
        ASSERT_EQ(EVP_RAND_CTX_set_params(parent_, p), 1);
        ASSERT_EQ(EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, nullptr), 1);
        drbg_ = EVP_RAND_CTX_new(ctrRand_, parent_);
    }
    void TearDown() override {
        EVP_RAND_CTX_free(drbg_);
        EVP_RAND_CTX_free(parent_);
        EVP_RAND_free(ctrRand_);
        EVP_RAND_free(testRand_);
    }
    // The bytes become the parent's next output. They must be offered before each instantiation or
    // reseed of drbg_ that is meant to consume them.
    void offerEntropy(Bytes& entropy) {
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(), entropy.size()),
            OSSL_PARAM_END};
        ASSERT_EQ(EVP_RAND_CTX_set_params(parent_, p), 1);
    }
    // Asks OpenSSL's DRBG for n bytes at strength 256, with no prediction resistance and no
    // additional input, to match our RANDOM_generate calls.
    Bytes theirOutput(size_t n) {
        Bytes out(n);
        EXPECT_EQ(EVP_RAND_generate(drbg_, out.data(), n, 256, 0, nullptr, 0), 1);
        return out;
    }
    // The update function's result from the state (key, v) and provided data,
    // computed with OpenSSL's AES-256.
    static Bytes updated(const Bytes& key, Bytes v, const Bytes& provided) {
        // Three 16-byte blocks make 48 bytes: the first 32 are the new key and the last 16 the new
        // counter.
        Bytes temp;
        for (int block = 0; block < 3; ++block) {
            // Increments v as a 128-bit big-endian counter before each block. It carries leftwards
            // only while a byte wraps to 0, so ...00 ff becomes ...01 00.
            for (int i = 15; i >= 0 && ++v[static_cast<size_t>(i)] == 0; --i) {
            }
            unsigned char out[32];
            int n = 0;
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            // Each block is the counter encrypted under key with AES-256 in ECB mode, one block at
            // a time with padding off.
            EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
            EVP_CIPHER_CTX_set_padding(c, 0);
            EVP_EncryptUpdate(c, out, &n, v.data(), 16);
            EVP_CIPHER_CTX_free(c);
            temp.insert(temp.end(), out, out + 16);
        }
        // provided must hold at least 48 bytes. With no derivation function, the entropy itself is
        // the data mixed in.
        for (size_t i = 0; i < 48; ++i) temp[i] ^= provided[i];
        return temp;
    }
    EVP_RAND *testRand_ = nullptr, *ctrRand_ = nullptr;
    EVP_RAND_CTX *parent_ = nullptr, *drbg_ = nullptr;
};

TEST_F(OracleDrbg, SameStateAndOutputAsOpenSsl) {
    Bytes entropy = randomBytes(48), reseedEntropy = randomBytes(48);
    offerEntropy(entropy);
    // With no derivation function, the 48 entropy bytes seed an AES-256-CTR DRBG directly. This is
    // the setting our context is compared against.
    const char cipherName[] = "AES-256-CTR";
    int useDf = 0;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>(cipherName), 0),
                      OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf), OSSL_PARAM_END};
    // An empty personalisation string: given none, OpenSSL uses its own.
    const unsigned char noPersonalisation[1] = {};
    ASSERT_EQ(EVP_RAND_instantiate(drbg_, 256, 0, noPersonalisation, 0, p), 1);

    RandomContext* ours = nullptr;
    ASSERT_EQ(RANDOM_newDrbgContext(&ours, entropy.data(), 48), 0);
    // The expected state after instantiation, recomputed with OpenSSL's AES from a zeroed 32-byte
    // key, a zeroed 16-byte counter and the entropy.
    Bytes state = updated(Bytes(32), Bytes(16), entropy);
    EXPECT_EQ(Bytes(ours->key, ours->key + 32), Bytes(state.begin(), state.begin() + 32)) << "key after instantiation";
    EXPECT_EQ(Bytes(ours->v, ours->v + 16), Bytes(state.begin() + 32, state.end())) << "counter after instantiation";

    // Requests of 16, 64, 5 and 100 bytes, one of them a partial block. Each output must match
    // OpenSSL's, so both generators must stay in step from one request to the next.
    for (size_t n : {16u, 64u, 5u, 100u}) {
        Bytes mine(n);
        ASSERT_EQ(RANDOM_generate(ours, mine.data(), static_cast<int>(n)), 0);
        EXPECT_EQ(mine, theirOutput(n)) << n << " bytes";
    }

    offerEntropy(reseedEntropy);
    ASSERT_EQ(EVP_RAND_reseed(drbg_, 0, nullptr, 0, nullptr, 0), 1);
    // These are copied before RANDOM_reseed overwrites ours->key and ours->v, because the expected
    // reseeded state is computed from them.
    Bytes key(ours->key, ours->key + 32), v(ours->v, ours->v + 16);
    ASSERT_EQ(RANDOM_reseed(ours, reseedEntropy.data(), 48), 0);
    state = updated(key, v, reseedEntropy);
    EXPECT_EQ(Bytes(ours->key, ours->key + 32), Bytes(state.begin(), state.begin() + 32)) << "key after reseed";
    EXPECT_EQ(Bytes(ours->v, ours->v + 16), Bytes(state.begin() + 32, state.end())) << "counter after reseed";
    Bytes mine(48);
    ASSERT_EQ(RANDOM_generate(ours, mine.data(), 48), 0);
    EXPECT_EQ(mine, theirOutput(48)) << "after reseed";
    RANDOM_freeContext(&ours);
}

}  // namespace
