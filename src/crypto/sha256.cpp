#include "crypto/sha256.h"

#include <utility>

#include "crypto/bytes.h"
#include "crypto/md_common.h"

using namespace crypto;

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t INITIAL_256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t INITIAL_224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

// Each sigma nests its rotations, ror(x ^ ror(x, m), n), so that every rotation
// works on the one before: a machine whose instructions overwrite an operand then
// needs no copies of x, and on x86-64 those copies, not the arithmetic, bound the speed.
inline uint32_t sigma0(uint32_t x) { return rotr32(x ^ rotr32(x, 11), 7) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return rotr32(x ^ rotr32(x, 2), 17) ^ (x >> 10); }
inline uint32_t bigSigma0(uint32_t a) { return rotr32(a ^ rotr32(a ^ rotr32(a, 9), 11), 2); }
inline uint32_t bigSigma1(uint32_t e) { return rotr32(e ^ rotr32(e ^ rotr32(e, 14), 5), 6); }

// One round; the caller rotates the roles of the eight working variables
// instead of moving their values. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and
// b ^ c is the previous round's a ^ b: `bc` carries it over, so c itself is not needed.
inline __attribute__((always_inline)) void round(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f,
                                                 uint32_t g, uint32_t& h, uint32_t& bc, uint32_t kw) {
    uint32_t t1 = h + bigSigma1(e) + (g ^ (e & (f ^ g))) + kw;
    uint32_t ab = a ^ b;
    uint32_t t2 = bigSigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

// Round T's constant plus schedule word. The schedule is a ring of 16 words,
// extended in place as the rounds from 16 on need it.
template <int T>
inline __attribute__((always_inline)) uint32_t kw(uint32_t* w) {
    if constexpr (T >= 16) w[T & 15] += sigma1(w[(T + 14) & 15]) + w[(T + 9) & 15] + sigma0(w[(T + 1) & 15]);
    return K[T] + w[T & 15];
}

// Eight rounds from round I. All 64 are written out (see rounds below) so that
// every ring index is a constant and the working variables stay in registers.
template <int I>
inline __attribute__((always_inline)) void eightRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                                       uint32_t& f, uint32_t& g, uint32_t& h, uint32_t& bc,
                                                       uint32_t* w) {
    round(a, b, d, e, f, g, h, bc, kw<I + 0>(w));
    round(h, a, c, d, e, f, g, bc, kw<I + 1>(w));
    round(g, h, b, c, d, e, f, bc, kw<I + 2>(w));
    round(f, g, a, b, c, d, e, bc, kw<I + 3>(w));
    round(e, f, h, a, b, c, d, bc, kw<I + 4>(w));
    round(d, e, g, h, a, b, c, bc, kw<I + 5>(w));
    round(c, d, f, g, h, a, b, bc, kw<I + 6>(w));
    round(b, c, e, f, g, h, a, bc, kw<I + 7>(w));
}

template <int... Eighth>
inline __attribute__((always_inline)) void rounds(std::integer_sequence<int, Eighth...>, uint32_t* s, uint32_t* w) {
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    uint32_t bc = b ^ c;
    (eightRounds<Eighth * 8>(a, b, c, d, e, f, g, h, bc, w), ...);
    s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
}

void compress(SHA256Context* context, const unsigned char* data, size_t count) {
    uint32_t w[16];
    for (; count > 0; --count, data += SHA256_BLOCK_LENGTH) {
        for (int i = 0; i < 16; ++i) w[i] = load32be(data + 4 * i);
        rounds(std::make_integer_sequence<int, 8>(), context->state, w);
    }
    wipe(w, sizeof w);
}

int start(SHA256Context* context, const uint32_t (&initial)[8]) {
    if (!context) return ERR_NULL_POINTER;
    for (int i = 0; i < 8; ++i) context->state[i] = initial[i];
    context->lengthHigh = context->lengthLow = 0;
    context->buffered = 0;
    return OK;
}

int finish(SHA256Context* context, unsigned char* digest, int words) {
    if (!context || !digest) return ERR_NULL_POINTER;
    mdPad<SHA256_BLOCK_LENGTH>(context, false, compress);
    for (int i = 0; i < words; ++i) store32be(digest + 4 * i, context->state[i]);
    return OK;
}

int oneShot(const unsigned char* data, int length, unsigned char* digest, bool is224) {
    if (!digest) return ERR_NULL_POINTER;
    SHA256Context context;
    int status = is224 ? SHA224_init(&context) : SHA256_init(&context);
    if (status == OK) status = SHA256_update(&context, data, length);
    if (status == OK) status = is224 ? SHA224_final(&context, digest) : SHA256_final(&context, digest);
    wipe(&context, sizeof context);
    return status;
}

}  // namespace

int SHA256_init(SHA256Context* context) { return start(context, INITIAL_256); }
int SHA224_init(SHA256Context* context) { return start(context, INITIAL_224); }

int SHA256_update(SHA256Context* context, const unsigned char* data, int length) {
    return mdUpdate<SHA256_BLOCK_LENGTH>(context, data, length, compress);
}

int SHA256_final(SHA256Context* context, unsigned char* digest) { return finish(context, digest, 8); }
int SHA224_final(SHA256Context* context, unsigned char* digest) { return finish(context, digest, 7); }

int SHA256_completeDigest(const unsigned char* data, int length, unsigned char* digest) {
    return oneShot(data, length, digest, false);
}

int SHA224_completeDigest(const unsigned char* data, int length, unsigned char* digest) {
    return oneShot(data, length, digest, true);
}
