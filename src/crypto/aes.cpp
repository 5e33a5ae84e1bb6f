/*
 * Implements AES block encryption and decryption in ECB and CBC modes with table-driven rounds.
 * The S-boxes and the combined round tables are computed at compile time from GF(2^8) arithmetic.
 * AES_initKey expands the key once and, for a decrypting context, converts the schedule for the
 * equivalent inverse cipher, so decryption rounds use the same table shape as encryption. The
 * block functions need a context keyed for the matching direction, process whole 16-byte blocks
 * and carry the CBC chain in the caller's IV. CreateAESCtx, DoAES and DeleteAESCtx wrap these for
 * in-place CBC use on a heap context with byte lengths.
 */
#include "crypto/aes.h"

#include <climits>
#include <cstdlib>

#include "crypto/bytes.h"
#include "crypto/debug.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// The tables are derived from the field arithmetic at compile time rather
// than typed in.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies in GF(2^8) by shift-and-add: each set bit of b XORs the current a into p, and a is
// doubled with xtime for every bit. gmul(0x57, 0x13) gives 0xfe.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b; b >>= 1, a = xtime(a)) {
        if (b & 1) p ^= a;
    }
    return p;
}

// te[r] and td[r] hold the same column word rotated right by 8r bits, so one lookup per state byte
// does SubBytes, ShiftRows and MixColumns (or their inverses) for that byte's row.
struct Tables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint32_t te[4][256];  // SubBytes + ShiftRows + MixColumns per column byte
    uint32_t td[4][256];  // the inverse, for the equivalent inverse cipher
};

constexpr Tables makeTables() {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254, then the affine transformation.
        uint8_t inv = 1, base = static_cast<uint8_t>(x);
        // x^254 is the inverse because x^255 is 1 for every non-zero x. For x = 0 the product
        // stays 0, so sbox[0] comes out as 0x63 after the affine step.
        for (int e = 254; e; e >>= 1, base = gmul(base, base)) {
            if (e & 1) inv = gmul(inv, base);
        }
        uint8_t s = inv;
        // The affine step XORs inv with its left rotations by 1 to 4 bits; the constant on the
        // next line completes it.
        for (int r = 1; r < 5; ++r) s ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
        s ^= 0x63;
        t.sbox[x] = s;
        // Filling the inverse by indexing with s relies on the S-box being a permutation, so every
        // entry is written exactly once.
        t.inverseSbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.sbox[x], i = t.inverseSbox[x];
        // e packs the MixColumns column {2s, s, s, 3s} from the most to the least significant
        // byte; d packs InvMixColumns' {14i, 9i, 13i, 11i} of the inverse S-box output.
        uint32_t e = (uint32_t{gmul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | gmul(s, 3);
        uint32_t d =
            (uint32_t{gmul(i, 14)} << 24) | (uint32_t{gmul(i, 9)} << 16) | (uint32_t{gmul(i, 13)} << 8) | gmul(i, 11);
        for (int r = 0; r < 4; ++r) {
            // r = 0 is kept out of the left shift because shifting a 32-bit value by 32 bits is
            // undefined.
            t.te[r][x] = (e >> (8 * r)) | (r ? e << (32 - 8 * r) : 0);
            t.td[r][x] = (d >> (8 * r)) | (r ? d << (32 - 8 * r) : 0);
        }
    }
    return t;
}

// Built once at compile time; every lookup below reads this constant object.
constexpr Tables T = makeTables();

uint32_t subWord(uint32_t w) {
    return (uint32_t{T.sbox[w >> 24]} << 24) | (uint32_t{T.sbox[(w >> 16) & 0xff]} << 16) |
           (uint32_t{T.sbox[(w >> 8) & 0xff]} << 8) | T.sbox[w & 0xff];
}

// Fills 4 * (rounds + 1) words: 44 for 128-bit keys, 52 for 192 and 60 for 256, which is why the
// context arrays hold 60. Returns 10, 12 or 14 rounds because nk is 4, 6 or 8.
int expandKey(uint32_t* rk, int keyBits, const unsigned char* key) {
    int nk = keyBits / 32;
    int rounds = nk + 6;
    for (int i = 0; i < nk; ++i) rk[i] = load32be(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t w = rk[i - 1];
        if (i % nk == 0) {
            // RotWord is the 8-bit left rotation. rcon starts at 1 and is doubled in GF(2^8) after
            // each use: 1, 2, 4, up to 0x80, then 0x1b and 0x36.
            w = subWord(rotl32(w, 8)) ^ (rcon << 24);
            rcon = xtime(static_cast<uint8_t>(rcon));
        } else if (nk > 6 && i % nk == 4) {
            w = subWord(w);
        }
        rk[i] = rk[i - nk] ^ w;
    }
    return rounds;
}

// The equivalent inverse cipher's schedule: round keys in reverse order, with
// InvMixColumns applied to all but the first and last.
void invertSchedule(uint32_t* dk, const uint32_t* ek, int rounds) {
    for (int r = 0; r <= rounds; ++r) {
        for (int c = 0; c < 4; ++c) {
            uint32_t w = ek[4 * (rounds - r) + c];
            if (r > 0 && r < rounds) {
                // td already contains InvSubBytes, so passing each byte through sbox first cancels
                // it and leaves plain InvMixColumns of the round-key word.
                w = T.td[0][T.sbox[w >> 24]] ^ T.td[1][T.sbox[(w >> 16) & 0xff]] ^ T.td[2][T.sbox[(w >> 8) & 0xff]] ^
                    T.td[3][T.sbox[w & 0xff]];
            }
            dk[4 * r + c] = w;
        }
    }
}

// Byte n of w, counted from the most significant byte, for n from 0 to 3.
inline uint8_t byteOf(uint32_t w, int n) { return static_cast<uint8_t>(w >> (24 - 8 * n)); }

// Row k of each new column c comes from old column (c + k) mod 4, which folds ShiftRows into the
// table lookups.
void encryptBlock(const uint32_t* rk, int rounds, uint32_t s[4]) {
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        uint32_t t0 =
            T.te[0][byteOf(s0, 0)] ^ T.te[1][byteOf(s1, 1)] ^ T.te[2][byteOf(s2, 2)] ^ T.te[3][byteOf(s3, 3)] ^ rk[0];
        uint32_t t1 =
            T.te[0][byteOf(s1, 0)] ^ T.te[1][byteOf(s2, 1)] ^ T.te[2][byteOf(s3, 2)] ^ T.te[3][byteOf(s0, 3)] ^ rk[1];
        uint32_t t2 =
            T.te[0][byteOf(s2, 0)] ^ T.te[1][byteOf(s3, 1)] ^ T.te[2][byteOf(s0, 2)] ^ T.te[3][byteOf(s1, 3)] ^ rk[2];
        uint32_t t3 =
            T.te[0][byteOf(s3, 0)] ^ T.te[1][byteOf(s0, 1)] ^ T.te[2][byteOf(s1, 2)] ^ T.te[3][byteOf(s2, 3)] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    // The final round has no MixColumns, so it uses the bare S-box with the same row shifts,
    // followed by the last round key.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t{T.sbox[byteOf(a, 0)]} << 24) | (uint32_t{T.sbox[byteOf(b, 1)]} << 16) |
                (uint32_t{T.sbox[byteOf(c, 2)]} << 8) | T.sbox[byteOf(d, 3)]) ^
               k;
    };
    s[0] = last(s0, s1, s2, s3, rk[0]);
    s[1] = last(s1, s2, s3, s0, rk[1]);
    s[2] = last(s2, s3, s0, s1, rk[2]);
    s[3] = last(s3, s0, s1, s2, rk[3]);
}

// Row k of each new column c comes from old column (c - k) mod 4 for InvShiftRows. The schedule
// passed in must be the one invertSchedule produced.
void decryptBlock(const uint32_t* rk, int rounds, uint32_t s[4]) {
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        uint32_t t0 =
            T.td[0][byteOf(s0, 0)] ^ T.td[1][byteOf(s3, 1)] ^ T.td[2][byteOf(s2, 2)] ^ T.td[3][byteOf(s1, 3)] ^ rk[0];
        uint32_t t1 =
            T.td[0][byteOf(s1, 0)] ^ T.td[1][byteOf(s0, 1)] ^ T.td[2][byteOf(s3, 2)] ^ T.td[3][byteOf(s2, 3)] ^ rk[1];
        uint32_t t2 =
            T.td[0][byteOf(s2, 0)] ^ T.td[1][byteOf(s1, 1)] ^ T.td[2][byteOf(s0, 2)] ^ T.td[3][byteOf(s3, 3)] ^ rk[2];
        uint32_t t3 =
            T.td[0][byteOf(s3, 0)] ^ T.td[1][byteOf(s2, 1)] ^ T.td[2][byteOf(s1, 2)] ^ T.td[3][byteOf(s0, 3)] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t{T.inverseSbox[byteOf(a, 0)]} << 24) | (uint32_t{T.inverseSbox[byteOf(b, 1)]} << 16) |
                (uint32_t{T.inverseSbox[byteOf(c, 2)]} << 8) | T.inverseSbox[byteOf(d, 3)]) ^
               k;
    };
    s[0] = last(s0, s3, s2, s1, rk[0]);
    s[1] = last(s1, s0, s3, s2, rk[1]);
    s[2] = last(s2, s1, s0, s3, rk[2]);
    s[3] = last(s3, s2, s1, s0, rk[3]);
}

void loadBlock(uint32_t w[4], const unsigned char* p) {
    for (int i = 0; i < 4; ++i) w[i] = load32be(p + 4 * i);
}

void storeBlock(unsigned char* p, const uint32_t w[4]) {
    for (int i = 0; i < 4; ++i) store32be(p + 4 * i, w[i]);
}

}  // namespace

// direction is normalised to 1 or 0, so the block functions' exact comparisons work for any
// non-zero encrypt. mode is stored without checking; the block functions refuse anything other
// than ECB and CBC.
int AES_initKey(AESContext* context, int keyBits, const unsigned char* keyMaterial, int encrypt, int mode) {
    if (!context || !keyMaterial) return ERR_NULL_POINTER;
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) return ERR_AES_BAD_KEY_LENGTH;
    context->direction = encrypt ? 1 : 0;
    context->mode = mode;
    context->keyBits = keyBits;
    context->rounds = expandKey(context->encryptionRoundKeys, keyBits, keyMaterial);
    if (encrypt) {
        // All 60 words are copied whatever the key size; only the first 4 * (rounds + 1) are ever
        // read.
        for (int i = 0; i < 60; ++i) context->roundKeys[i] = context->encryptionRoundKeys[i];
    } else {
        invertSchedule(context->roundKeys, context->encryptionRoundKeys, context->rounds);
    }
    return OK;
}

int AES_blockEncrypt(AESContext* context, unsigned char* iv, const unsigned char* input, int inputBits,
                     unsigned char* output, int* outputBits) {
    if (!context || !input || !output || !outputBits) return ERR_NULL_POINTER;
    if (context->direction != 1) return ERR_AES_BAD_DIRECTION_OR_MODE;
    *outputBits = 0;
    // Zero or negative lengths do nothing and report 0 bits.
    if (inputBits < 1) return OK;
    if (context->mode != AES_MODE_ECB && context->mode != AES_MODE_CBC) return ERR_AES_BAD_MODE;
    bool cbc = context->mode == AES_MODE_CBC;
    if (cbc && !iv) return ERR_NULL_POINTER;
    // Bits past the last whole block are ignored: 300 input bits give 2 blocks and 256 output
    // bits.
    int blocks = inputBits / 128;
    uint32_t chain[4] = {}, s[4];
    if (cbc) loadBlock(chain, iv);
    for (int b = 0; b < blocks; ++b, input += AES_BLOCK_LENGTH, output += AES_BLOCK_LENGTH) {
        loadBlock(s, input);
        // In ECB chain stays zero, so this XOR leaves the block unchanged. In CBC it XORs in the
        // previous ciphertext, or the IV for the first block.
        for (int i = 0; i < 4; ++i) s[i] ^= chain[i];
        encryptBlock(context->roundKeys, context->rounds, s);
        if (cbc) {
            for (int i = 0; i < 4; ++i) chain[i] = s[i];
        }
        storeBlock(output, s);
    }
    // The IV is replaced by the last ciphertext block, so a following call continues the same
    // chain. With 0 blocks it is written back unchanged.
    if (cbc) storeBlock(iv, chain);
    wipe(s, sizeof s);
    *outputBits = blocks * 128;
    return OK;
}

int AES_blockDecrypt(AESContext* context, unsigned char* iv, const unsigned char* input, int inputBits,
                     unsigned char* output, int* outputBits) {
    if (!context || !input || !output || !outputBits) return ERR_NULL_POINTER;
    if (context->direction != 0) return ERR_AES_BAD_DIRECTION_OR_MODE;
    *outputBits = 0;
    if (inputBits < 1) return OK;
    if (context->mode != AES_MODE_ECB && context->mode != AES_MODE_CBC) return ERR_AES_BAD_DIRECTION_OR_MODE;
    bool cbc = context->mode == AES_MODE_CBC;
    if (cbc && !iv) return ERR_NULL_POINTER;
    int blocks = inputBits / 128;
    uint32_t chain[4] = {}, cipher[4], s[4];
    if (cbc) loadBlock(chain, iv);
    for (int b = 0; b < blocks; ++b, input += AES_BLOCK_LENGTH, output += AES_BLOCK_LENGTH) {
        // The ciphertext is kept before the plaintext is written: in-place works.
        loadBlock(cipher, input);
        for (int i = 0; i < 4; ++i) s[i] = cipher[i];
        decryptBlock(context->roundKeys, context->rounds, s);
        if (cbc) {
            // The plaintext is the decrypted block XOR the previous ciphertext. The saved
            // ciphertext then becomes the chain for the next block.
            for (int i = 0; i < 4; ++i) s[i] ^= chain[i], chain[i] = cipher[i];
        }
        storeBlock(output, s);
    }
    if (cbc) storeBlock(iv, chain);
    // s holds the last plaintext block here, so it is overwritten before returning.
    wipe(s, sizeof s);
    *outputBits = blocks * 128;
    return OK;
}

AESContext* CreateAESCtx(const unsigned char* keyMaterial, int keyLength, int encrypt) {
    // calloc zero-fills the context, so DeleteAESCtx can wipe and free one whose key setup failed.
    AESContext* context = static_cast<AESContext*>(calloc(1, sizeof(AESContext)));
    if (!context) return nullptr;
    // keyLength is in bytes; multiplying by 8 gives AES_initKey's bit count, so only 16, 24 and 32
    // are accepted.
    if (AES_initKey(context, keyLength * 8, keyMaterial, encrypt, AES_MODE_CBC) != OK) {
        DeleteAESCtx(&context);
        return nullptr;
    }
    return context;
}

int DoAES(AESContext* context, unsigned char* data, int length, int encrypt, unsigned char* iv) {
    // The block functions count in bits: lengths beyond that range are refused too.
    if (length < 0 || length % AES_BLOCK_LENGTH != 0 || length > INT_MAX / 8) return ERR_AES_BAD_LENGTH;
    // A length of 0 passes the checks, and the block functions then return OK without changing
    // anything.
    int outputBits = 0;
    int status = encrypt ? AES_blockEncrypt(context, iv, data, length * 8, data, &outputBits)
                         : AES_blockDecrypt(context, iv, data, length * 8, data, &outputBits);
    // Only negative statuses are logged; the status is returned unchanged either way.
    if (status < 0) DEBUG_printf(DEBUG_CATEGORY_CIPHER, "DoAES: cipher failed, error = %d\n", status);
    return status;
}

int DeleteAESCtx(AESContext** context) {
    if (!context) return ERR_NULL_POINTER;
    // An already-null context is not an error, so a second delete through the same pointer returns
    // OK.
    if (!*context) return OK;
    wipe(*context, sizeof(AESContext));
    free(*context);
    *context = nullptr;
    return OK;
}
