// The random source and library start-up on a simulated board: seeding from
// /dev/urandom through the OS seam, the generator's reseeding, and the
// start-up's once-only work. The generator's answers are checked against
// OpenSSL's CTR-DRBG in the oracle tests.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/crypto_init.h"
#include "crypto/random.h"
#include "os/os.h"
#include "support/board_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

class RandomSource : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(RANDOM_createProcessContext(), 0);
    }
    void writeUrandom(size_t bytes) {
        std::ofstream(path("/dev/urandom"), std::ios::binary) << std::string(bytes, '\x5A');
    }
    static Bytes draw(RandomContext* c, int n) {
        Bytes out(static_cast<size_t>(n));
        EXPECT_EQ(RANDOM_generate(c, out.data(), n), 0);
        return out;
    }
};

TEST_F(RandomSource, DeviceSeedingStatuses) {
    configure("fault.urandom.missing", "1");
    EXPECT_EQ(RANDOM_seedFromDevice(), -7201) << "no /dev/urandom";
    configure("fault.urandom.missing", "0");
    writeUrandom(31);
    EXPECT_EQ(RANDOM_seedFromDevice(), -7202) << "short read";
    writeUrandom(32);
    EXPECT_EQ(RANDOM_seedFromDevice(), 0);
}

// The 256 device bits must reach the generator: seeding changes its output,
// and different device contents give different generators.
TEST_F(RandomSource, DeviceSeedChangesTheGenerator) {
    RandomContext* c = RANDOM_processContext();
    RandomContext before = *c;
    writeUrandom(32);
    ASSERT_EQ(RANDOM_seedFromDevice(), 0);
    EXPECT_EQ(c->entropyBits, 0);
    EXPECT_NE(Bytes(c->key, c->key + 32), Bytes(before.key, before.key + 32));
    EXPECT_NE(Bytes(c->v, c->v + 16), Bytes(before.v, before.v + 16));
}

// The pool alone is the same in every process: until a device seed has gone in,
// the process-wide generator gives nothing.
TEST_F(RandomSource, NoOutputBeforeADeviceSeed) {
    RandomContext* c = RANDOM_processContext();
    unsigned char out[16];
    EXPECT_EQ(RANDOM_generate(c, out, sizeof out), -7203) << "pool only";
    configure("fault.urandom.missing", "1");
    EXPECT_EQ(RANDOM_seedFromDevice(), -7201);
    EXPECT_EQ(RANDOM_generate(c, out, sizeof out), -7203) << "no device";
    configure("fault.urandom.missing", "0");
    writeUrandom(31);
    EXPECT_EQ(RANDOM_seedFromDevice(), -7202);
    EXPECT_EQ(RANDOM_generate(c, out, sizeof out), -7203) << "short read";
    writeUrandom(32);
    ASSERT_EQ(RANDOM_seedFromDevice(), 0);
    EXPECT_EQ(RANDOM_generate(c, out, sizeof out), 0);
}

TEST_F(RandomSource, AFailedStartLeavesTheGeneratorRefusing) {
    CRYPTO_uninitialize();
    writeUrandom(3);
    EXPECT_EQ(CRYPTO_initialize(), -7202);
    unsigned char out[16];
    EXPECT_EQ(RANDOM_generate(RANDOM_processContext(), out, sizeof out), -7203);
}

// The pool takes the board's clocks: the same device bytes at another moment of
// another power-on give another generator.
TEST_F(RandomSource, ThePoolTakesTheTimingReadings) {
    auto start = [this](unsigned seconds_after_power_on) {
        CRYPTO_uninitialize();
        reattach();
        writeUrandom(32);
        os::sleep(seconds_after_power_on);
        EXPECT_EQ(CRYPTO_initialize(), 1);
        return draw(RANDOM_processContext(), 32);
    };
    const Bytes first = start(1);
    EXPECT_EQ(start(1), first) << "the same moment of a simulated power-on";
    EXPECT_NE(start(2), first);
}

TEST_F(RandomSource, ReseedAfter384Bits) {
    RandomContext* c = RANDOM_processContext();
    for (int i = 0; i < 383; ++i) ASSERT_EQ(RANDOM_addEntropyBit(c, i & 1), 0);
    EXPECT_EQ(c->entropyBits, 383);
    Bytes key(c->key, c->key + 32);
    ASSERT_EQ(RANDOM_addEntropyBit(c, 1), 0);
    EXPECT_EQ(c->entropyBits, 0);
    EXPECT_NE(Bytes(c->key, c->key + 32), key);
}

TEST_F(RandomSource, GeneratorStatuses) {
    unsigned char entropy[48] = {};
    RandomContext* c = nullptr;
    EXPECT_EQ(RANDOM_newDrbgContext(&c, entropy, 47), -17212);
    ASSERT_EQ(RANDOM_newDrbgContext(&c, entropy, 48), 0);
    EXPECT_EQ(RANDOM_reseed(c, entropy, 32), -17210);
    EXPECT_EQ(RANDOM_addEntropyBit(nullptr, 1), -6001);
    // Output of any length, including a partial last block, continues the same stream.
    RandomContext copy = *c;
    Bytes a = draw(c, 20), b = draw(&copy, 32);
    EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.begin() + 20));
    EXPECT_EQ(RANDOM_freeContext(&c), 0);
    EXPECT_EQ(c, nullptr);
}

TEST_F(RandomSource, StartsOnce) {
    writeUrandom(32);
    EXPECT_EQ(CRYPTO_initialize(), 1);
    RandomContext* context = RANDOM_processContext();
    EXPECT_EQ(CRYPTO_initialize(), 0);
    EXPECT_EQ(RANDOM_processContext(), context);
    // The Base64 table is there whatever the device did.
    const unsigned char text[] = "TWFu";
    crypto::ByteBuffer out;
    EXPECT_EQ(BASE64_decode(text, 4, out.out(), out.lengthOut()), 0);
}

}  // namespace
