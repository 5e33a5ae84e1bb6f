// vlong: byte-string conversions, the reuse queue and wiping, and modular
// exponentiation on both paths (Barrett for short exponents, Montgomery for
// long ones) against answers computed outside.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/vlong.h"
#include "crypto_vectors.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The destructor frees the vlong without a queue, even when a failed ASSERT leaves the test early.
// Library calls receive &v so that they can store their result here.
struct Owned {
    vlong* v = nullptr;
    ~Owned() {
        if (v) VLONG_freeVlong(&v, nullptr);
    }
};

// The buffer holds exactly length bytes. FixedWidthOutput shows that a wider buffer is
// right-aligned behind zeros, so results compare at a fixed width.
Bytes toBytes(const vlong* v, int length) {
    Bytes out(static_cast<size_t>(length));
    EXPECT_EQ(VLONG_byteStringFromVlong(v, out.data(), &length), 0);
    return out;
}

TEST(Vlong, ByteStringRoundTrips) {
    const unsigned char leadingZeros[] = {0, 0, 1};
    Owned one;
    // Leading zero bytes are dropped: {0, 0, 1} is held in one used unit. With a null output
    // buffer, the call only reports the length needed, which here is 1 byte.
    ASSERT_EQ(VLONG_vlongFromByteString(leadingZeros, 3, &one.v, nullptr), 0);
    EXPECT_EQ(one.v->used, 1u);
    int length = -1;
    ASSERT_EQ(VLONG_byteStringFromVlong(one.v, nullptr, &length), 0);
    EXPECT_EQ(length, 1);

    // Every length from 0 to 9 bytes, so that each leftover of the top word shows.
    for (int n = 0; n <= 9; ++n) {
        Bytes in(static_cast<size_t>(n));
        // The bytes are 0x81, 0x82 and so on, each with its top bit set, so the bit length is
        // exactly 8n. For n = 0 the string is empty and the bit length is 0.
        for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>(0x81 + i);
        Owned v;
        ASSERT_EQ(VLONG_vlongFromByteString(in.data(), n, &v.v, nullptr), 0);
        EXPECT_EQ(VLONG_bitLength(v.v), n == 0 ? 0 : 8 * n);
        EXPECT_EQ(toBytes(v.v, n), in) << n;
    }
}

TEST(Vlong, FixedWidthOutput) {
    Owned n;
    ASSERT_EQ(VLONG_vlongFromByteString(vectors::RSA2048_MODULUS, 256, &n.v, nullptr), 0);
    unsigned char out[257];
    memset(out, 0xAA, sizeof out);
    // A 257-byte buffer for the 256-byte modulus receives one zero in front. A 256-byte buffer
    // fits exactly, and a 255-byte buffer fails with -6007.
    int length = 257;
    ASSERT_EQ(VLONG_byteStringFromVlong(n.v, out, &length), 0);
    EXPECT_EQ(out[0], 0);  // right-aligned with a zero in front
    EXPECT_EQ(0, memcmp(out + 1, vectors::RSA2048_MODULUS, 256));
    length = 256;
    EXPECT_EQ(VLONG_byteStringFromVlong(n.v, out, &length), 0);
    length = 255;
    EXPECT_EQ(VLONG_byteStringFromVlong(n.v, out, &length), -6007);
}

// Freeing with a queue pushes the header onto the queue instead of releasing it, and the next
// allocation from that queue pops the same header, leaving the queue empty. Freeing without a
// queue releases the vlong and sets the pointer to null, so a second free of that pointer gives
// -6001.
TEST(Vlong, ReuseQueueAndRelease) {
    vlong* queue = nullptr;
    vlong* a = nullptr;
    ASSERT_EQ(VLONG_makeVlongFromUnsignedValue(7, &a, &queue), 0);
    vlong* header = a;
    ASSERT_EQ(VLONG_freeVlong(&a, &queue), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(queue, header);  // kept for reuse
    vlong* b = nullptr;
    ASSERT_EQ(VLONG_allocVlong(&b, &queue), 0);
    EXPECT_EQ(b, header);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(VLONG_freeVlong(&b, nullptr), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(VLONG_freeVlong(&b, nullptr), -6001);
    EXPECT_EQ(VLONG_freeVlongQueue(&queue), 0);
}

TEST(Vlong, StatusTable) {
    Owned m, e, zero, r;
    const unsigned char one[] = {1};
    VLONG_vlongFromByteString(one, 1, &m.v, nullptr);
    VLONG_vlongFromByteString(one, 1, &e.v, nullptr);
    VLONG_makeVlongFromUnsignedValue(0, &zero.v, nullptr);
    // 4 × 8193 bytes is one 4-byte word over the 8192-word limit. The leading byte is 1, so no
    // leading zeros are dropped and all 8193 words count.
    unsigned char big[4 * 8193] = {1};
    struct Row {
        const char* description;
        int status, expected;
    } rows[] = {
        {"negative length", VLONG_vlongFromByteString(one, -1, &r.v, nullptr), -6003},
        {"more than 8192 words", VLONG_vlongFromByteString(big, sizeof big, &r.v, nullptr), -6003},
        {"modexp, zero modulus", VLONG_modexp(m.v, e.v, zero.v, &r.v, nullptr), -6004},
        {"modexp, no base", VLONG_modexp(nullptr, e.v, m.v, &r.v, nullptr), -6001},
        {"free, absent", VLONG_freeVlong(nullptr, nullptr), -6001},
    };
    for (const Row& row : rows) EXPECT_EQ(row.status, row.expected) << row.description;
    // None of the failing calls may leave a value in r.
    EXPECT_EQ(r.v, nullptr) << "no output on failure";
}

struct ModexpCase {
    const char* description;
    Bytes base, exponent, expected;
};

// The answers are 256-byte big-endian results modulo the test modulus. n + 3 must give the same
// answer as 3, and n itself must give zero. An empty exponent string is the value 0, so 3^0 gives
// 1.
TEST(Vlong, ModexpKnownAnswers) {
    using namespace vectors;
    const Bytes three = {3}, e65537 = {1, 0, 1};
    const Bytes n(RSA2048_MODULUS, RSA2048_MODULUS + 256);
    Bytes nPlusThree = n;  // a base above the modulus is reduced first
    int carry = 3;
    // This adds 3 from the last byte upward and carries into the next byte until the carry is
    // zero. For example, a last byte of 0xFE gives 0xFE + 3 = 0x101, which stores 0x01 and carries
    // 1.
    for (size_t i = nPlusThree.size(); i-- > 0 && carry;) {
        int s = nPlusThree[i] + carry;
        nPlusThree[i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
    Bytes zero256(256), one256(256);
    one256[255] = 1;
    const ModexpCase cases[] = {
        {"3^65537, Barrett", three, e65537, Bytes(RSA2048_MODEXP_3_65537, RSA2048_MODEXP_3_65537 + 256)},
        {"3^(512-bit e), Montgomery", three, Bytes(LONG_EXPONENT, LONG_EXPONENT + 64),
         Bytes(RSA2048_MODEXP_3_LONG, RSA2048_MODEXP_3_LONG + 256)},
        {"(n+3)^65537", nPlusThree, e65537, Bytes(RSA2048_MODEXP_3_65537, RSA2048_MODEXP_3_65537 + 256)},
        {"0^65537", Bytes{0}, e65537, zero256},
        {"3^0", three, Bytes{}, one256},
        {"n^65537", n, e65537, zero256},
    };
    for (const ModexpCase& c : cases) {
        Owned base, exponent, modulus, result;
        VLONG_vlongFromByteString(c.base.data(), static_cast<int>(c.base.size()), &base.v, nullptr);
        VLONG_vlongFromByteString(c.exponent.data(), static_cast<int>(c.exponent.size()), &exponent.v, nullptr);
        VLONG_vlongFromByteString(n.data(), 256, &modulus.v, nullptr);
        // Each modexp gets a fresh queue for its freed values, and the queue is released after the
        // check.
        vlong* queue = nullptr;
        ASSERT_EQ(VLONG_modexp(base.v, exponent.v, modulus.v, &result.v, &queue), 0) << c.description;
        EXPECT_EQ(toBytes(result.v, 256), c.expected) << c.description;
        VLONG_freeVlongQueue(&queue);
    }
}

// A power of two as modulus, among them the powers of the limb radix (2^32 and 2^64
// and their powers), whose Barrett quotient b^2k / n is one limb wider than the rest.
TEST(Vlong, ModexpPowerOfTwoModuli) {
    using namespace vectors;
    const Bytes three = {3}, e65537 = {1, 0, 1}, eLong(LONG_EXPONENT, LONG_EXPONENT + 64);
    for (int bits : {8, 32, 40, 64, 96, 128, 192, 256, 1024, 2048}) {
        const int length = bits / 8;
        // The modulus is a 1 followed by bits/8 zero bytes, which is 2^bits. Every listed size is
        // a multiple of 8.
        Bytes modulus(static_cast<size_t>(length) + 1);
        modulus[0] = 1;
        Bytes threeAbove = modulus;  // a base above the modulus is reduced first
        // Only the last byte changes, so the base is 2^bits + 3. For bits = 8 it is {1, 3}, which
        // is 259.
        threeAbove.back() = 3;
        const struct {
            const char* description;
            const Bytes& base;
            const Bytes& exponent;
            const unsigned char* answer;  // modulo 2^2048; modulo 2^bits its last bytes
        } cases[] = {
            {"3^65537", three, e65537, POW2_MODEXP_3_65537},
            {"3^(512-bit e)", three, eLong, POW2_MODEXP_3_LONG},
            {"(2^bits + 3)^65537", threeAbove, e65537, POW2_MODEXP_3_65537},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.description << " mod 2^" << bits);
            Owned base, exponent, n, result;
            VLONG_vlongFromByteString(c.base.data(), static_cast<int>(c.base.size()), &base.v, nullptr);
            VLONG_vlongFromByteString(c.exponent.data(), static_cast<int>(c.exponent.size()), &exponent.v, nullptr);
            VLONG_vlongFromByteString(modulus.data(), static_cast<int>(modulus.size()), &n.v, nullptr);
            vlong* queue = nullptr;
            ASSERT_EQ(VLONG_modexp(base.v, exponent.v, n.v, &result.v, &queue), 0);
            // 2^bits divides 2^2048, so the answer modulo 2^bits is the tail of the stored answer.
            // For bits = 40 that is bytes 251 to 255.
            EXPECT_EQ(toBytes(result.v, length), Bytes(c.answer + 256 - length, c.answer + 256));
            VLONG_freeVlongQueue(&queue);
        }
    }
}

}  // namespace
