/*
 * Computes MD5 over 64-byte blocks. MD5_update and MD5_final hand buffering and padding to the
 * shared helpers in md_common.h, which call compress for each whole block. compress mixes each
 * block into the four chaining words in context->state, and MD5_final writes them out
 * little-endian as the digest. MD5_completeDigest runs init, update and final on a stack context
 * and wipes it afterwards.
 */
#include "crypto/md5.h"

#include "crypto/bytes.h"
#include "crypto/md_common.h"

using namespace crypto;

namespace {

// T[i] = floor(2^32 * abs(sin(i + 1))) and the per-round shifts of RFC 1321.
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void compress(MD5Context* context, const unsigned char* data, size_t count) {
    uint32_t* s = context->state;
    uint32_t x[16];
    for (; count > 0; --count, data += MD5_BLOCK_LENGTH) {
        // MD5 reads message words little-endian, unlike the SHA family.
        for (int i = 0; i < 16; ++i) x[i] = load32le(data + 4 * i);
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = d ^ (b & (c ^ d)), g = i;
            } else if (i < 32) {
                // Message word order per round: i = 16 gives g = 1, i = 32 gives 5 and i = 48
                // gives 0.
                f = c ^ (d & (b ^ c)), g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d, g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d), g = (7 * i) % 16;
            }
            // The four words rotate one place each step, and only b takes the new value. SHIFT
            // picks the rotation by round and by i % 4, so i = 5 rotates by 12.
            uint32_t t = d;
            d = c, c = b;
            b = b + rotl32(a + f + T[i] + x[g], SHIFT[i / 16][i % 4]);
            a = t;
        }
        // Adds the block's starting words back in, so the output carries the chaining state
        // forward.
        s[0] += a, s[1] += b, s[2] += c, s[3] += d;
    }
    // Clears the copied message words from the stack.
    wipe(x, sizeof x);
}

}  // namespace

int MD5_init(MD5Context* context) {
    if (!context) return ERR_NULL_POINTER;
    constexpr uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (int i = 0; i < 4; ++i) context->state[i] = initial[i];
    context->lengthHigh = context->lengthLow = 0;
    context->buffered = 0;
    return OK;
}

int MD5_update(MD5Context* context, const unsigned char* data, int length) {
    return mdUpdate<MD5_BLOCK_LENGTH>(context, data, length, compress);
}

int MD5_final(MD5Context* context, unsigned char* digest) {
    if (!context || !digest) return ERR_NULL_POINTER;
    // MD5 stores the bit length little-endian. The context is not reset, so it must be initialised
    // again before reuse.
    mdPad<MD5_BLOCK_LENGTH>(context, true, compress);
    for (int i = 0; i < 4; ++i) store32le(digest + 4 * i, context->state[i]);
    return OK;
}

int MD5_completeDigest(const unsigned char* data, int length, unsigned char* digest) {
    if (!digest) return ERR_NULL_POINTER;
    MD5Context context;
    MD5_init(&context);
    int status = MD5_update(&context, data, length);
    if (status == OK) status = MD5_final(&context, digest);
    wipe(&context, sizeof context);
    return status;
}
