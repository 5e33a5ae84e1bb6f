/*
 * Implements SHA-1 on the shared block-hash helpers. mdUpdate buffers input in SHA1Context and
 * calls compress for each run of full 64-byte blocks. mdPad adds the final padding and length, and
 * the state is then written out big-endian. SHA1_compress is also exported on its own for callers
 * that carry their own chaining value. The context must go through init, any number of updates,
 * then final; completeDigest runs that order and wipes the context.
 */
#include "crypto/sha1.h"

#include "crypto/bytes.h"
#include "crypto/md_common.h"

using namespace crypto;

namespace {

// Adapts the one-block compression to the helpers' callback, which passes a count of consecutive
// blocks.
void compress(SHA1Context* context, const unsigned char* data, size_t count) {
    for (; count > 0; --count, data += SHA1_BLOCK_LENGTH) SHA1_compress(context->state, data);
}

}  // namespace

void SHA1_compress(uint32_t state[5], const unsigned char* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load32be(block + 4 * i);
    // From word 16 on, each schedule word is the XOR of four earlier words, rotated left by 1.
    for (int i = 16; i < 80; ++i) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            // Choice written with one AND: where a bit of b is 1 the result takes c's bit, and
            // where it is 0 it takes d's.
            f = d ^ (b & (c ^ d)), k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d, k = 0x6ed9eba1;
        } else if (i < 60) {
            // Majority: a result bit is set when at least two of b, c and d have it set.
            f = (b & c) | (d & (b | c)), k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d, k = 0xca62c1d6;
        }
        uint32_t t = rotl32(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rotl32(b, 30), b = a, a = t;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
    // The expanded schedule is derived from the block and is wiped on return.
    wipe(w, sizeof w);
}

int SHA1_init(SHA1Context* context) {
    if (!context) return ERR_NULL_POINTER;
    constexpr uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (int i = 0; i < 5; ++i) context->state[i] = initial[i];
    context->lengthHigh = context->lengthLow = 0;
    context->buffered = 0;
    return OK;
}

int SHA1_update(SHA1Context* context, const unsigned char* data, int length) {
    return mdUpdate<SHA1_BLOCK_LENGTH>(context, data, length, compress);
}

int SHA1_final(SHA1Context* context, unsigned char* digest) {
    if (!context || !digest) return ERR_NULL_POINTER;
    // final does not wipe the context; callers that need it cleared do that themselves, as
    // completeDigest does.
    mdPad<SHA1_BLOCK_LENGTH>(context, false, compress);
    for (int i = 0; i < 5; ++i) store32be(digest + 4 * i, context->state[i]);
    return OK;
}

int SHA1_completeDigest(const unsigned char* data, int length, unsigned char* digest) {
    if (!digest) return ERR_NULL_POINTER;
    SHA1Context context;
    // init cannot fail here, because the context is a local.
    SHA1_init(&context);
    int status = SHA1_update(&context, data, length);
    if (status == OK) status = SHA1_final(&context, digest);
    wipe(&context, sizeof context);
    return status;
}
