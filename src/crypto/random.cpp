/*
 * Keeps a process-wide 48-byte entropy pool and an AES-256 CTR_DRBG whose key and counter block
 * live in a RandomContext. setUpPool builds the pool lazily from clock readings and stirs it with
 * the bare SHA-1 compression. drawFromPool hands out the whole pool and then refreshes it; its 48
 * bytes are the seed length that instantiation and reseed take. Generation produces counter-mode
 * blocks under the key and then updates the key and the counter. The process context starts
 * unseeded from the pool and gives output only after RANDOM_seedFromDevice has fed it device bits
 * and reseeded it.
 */
#include "crypto/random.h"

#include <fcntl.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/bytes.h"
#include "crypto/sha1.h"
#include "crypto/status.h"
#include "os/os.h"

using namespace crypto;

namespace {

// 384 bits, one for each pool bit, so the reseed threshold in RANDOM_addEntropyBit is one full lap
// of the pool.
constexpr int POOL_BITS = 8 * CTR_DRBG_SEED_LENGTH;

struct EntropyPool {
    unsigned char bytes[CTR_DRBG_SEED_LENGTH];
    uint32_t mix[5];  // SHA-1 chaining value carried from one stirring to the next
    // Index of the last bit visited, kept in 0..383. It is shared by every context that feeds
    // bits.
    int bitPosition;
    // Set once setUpPool has run; only RANDOM_releaseProcessState clears it.
    bool ready;
};

// A static, so it is zero-initialised and ready starts false.
EntropyPool pool;
RandomContext* processContext = nullptr;

// Runs the whole pool through the SHA-1 compression once per 16-byte third
// and folds each result back in, so that every byte depends on all of them.
void stir() {
    // The 64-byte block holds the 48 pool bytes, then the third's index as 4 big-endian bytes at
    // offset 48, then zeros. The index keeps the inputs of the three compressions apart.
    unsigned char block[SHA1_BLOCK_LENGTH] = {};
    for (int third = 0; third < 3; ++third) {
        memcpy(block, pool.bytes, sizeof pool.bytes);
        store32be(block + sizeof pool.bytes, static_cast<uint32_t>(third));
        SHA1_compress(pool.mix, block);
        // Byte i of a third comes from word i/4 of the new chaining value, low byte first: i = 5
        // takes bits 8..15 of mix[1]. Only mix[0..3] are used.
        for (int i = 0; i < 16; ++i)
            pool.bytes[16 * third + i] ^= static_cast<unsigned char>(pool.mix[i / 4] >> (8 * (i % 4)));
    }
    wipe(block, sizeof block);
}

// The platform's timing readings, the up-time and the wall clock, each to the
// nanosecond: no two starts of the switch share them.
void mixTimings() {
    const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME};
    for (size_t c = 0; c < sizeof clocks / sizeof clocks[0]; ++c) {
        struct timespec t = {};
        os::clock_gettime(clocks[c], &t);
        unsigned char reading[16];
        // The reading holds the high and low halves of the seconds, then the nanoseconds, then
        // four zero bytes. Clock c lands on pool bytes 16c..16c+15: the monotonic clock covers
        // bytes 0..15, the wall clock 16..31, and bytes 32..47 get only the fixed pattern.
        store32be(reading, static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) >> 32));
        store32be(reading + 4, static_cast<uint32_t>(t.tv_sec));
        store32be(reading + 8, static_cast<uint32_t>(t.tv_nsec));
        store32be(reading + 12, 0);
        for (size_t i = 0; i < sizeof reading; ++i) pool.bytes[16 * c + i] ^= reading[i];
    }
}

void setUpPool() {
    if (pool.ready) return;
    // These are the same initial chaining values that SHA1_init uses. The chain is then carried
    // through every later stirring and is not reset.
    static const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    memcpy(pool.mix, iv, sizeof iv);
    mixTimings();
    // Folds a fixed pattern, one value per index, into all 48 bytes before the first stir.
    for (int i = 0; i < CTR_DRBG_SEED_LENGTH; ++i) pool.bytes[i] ^= static_cast<unsigned char>(103 + i);
    stir();
    pool.ready = true;
}

void drawFromPool(unsigned char* out) {
    setUpPool();
    memcpy(out, pool.bytes, sizeof pool.bytes);
    // Clearing the pool keeps the handed-out seed from staying in it. The stir then refills the
    // pool from the carried chaining value, which the wipe leaves untouched, so the next draw
    // differs.
    wipe(pool.bytes, sizeof pool.bytes);
    stir();
}

void incrementCounter(unsigned char* v) {
    // Increments the 16-byte counter as a big-endian number with carry: ..05 FF becomes ..06 00,
    // and all FF wraps to all zero.
    for (int i = CTR_DRBG_BLOCK_LENGTH - 1; i >= 0 && ++v[i] == 0; --i) {
    }
}

// length bytes of AES-256 in counter mode under the context's key, its counter advanced past them.
int counterBlocks(RandomContext* context, unsigned char* out, int length) {
    AESContext aes;
    // Sets up a 256-bit key in the encrypt direction with ECB, so each counter block is enciphered
    // on its own. If key setup fails, the loop never runs and that status is returned.
    int status = AES_initKey(&aes, 8 * CTR_DRBG_KEY_LENGTH, context->key, 1, AES_MODE_ECB);
    unsigned char block[CTR_DRBG_BLOCK_LENGTH];
    // The counter is incremented before each encryption. For length 20 this takes two blocks,
    // keeps only 4 bytes of the second, and leaves v advanced by 2.
    for (int at = 0; status == OK && at < length; at += CTR_DRBG_BLOCK_LENGTH) {
        incrementCounter(context->v);
        int bits = 0;
        status = AES_blockEncrypt(&aes, nullptr, context->v, 128, block, &bits);
        int n = length - at < CTR_DRBG_BLOCK_LENGTH ? length - at : CTR_DRBG_BLOCK_LENGTH;
        memcpy(out + at, block, static_cast<size_t>(n));
    }
    wipe(block, sizeof block);
    wipe(&aes, sizeof aes);
    return status;
}

// The CTR_DRBG update function without derivation function (10.2.1.2).
int update(RandomContext* context, const unsigned char* provided) {
    unsigned char temp[CTR_DRBG_SEED_LENGTH];
    int status = counterBlocks(context, temp, CTR_DRBG_SEED_LENGTH);
    if (status == OK) {
        // provided is null when generating, so temp is used as it is. Otherwise provided is 48
        // bytes of seed material. The first 32 bytes of temp become the key and the last 16 the
        // counter block.
        for (int i = 0; i < CTR_DRBG_SEED_LENGTH; ++i) temp[i] ^= provided ? provided[i] : 0;
        memcpy(context->key, temp, CTR_DRBG_KEY_LENGTH);
        memcpy(context->v, temp + CTR_DRBG_KEY_LENGTH, CTR_DRBG_BLOCK_LENGTH);
    }
    wipe(temp, sizeof temp);
    return status;
}

}  // namespace

int RANDOM_newDrbgContext(RandomContext** context, const unsigned char* entropy, int entropyLength) {
    if (!context || !entropy) return ERR_NULL_POINTER;
    if (entropyLength < CTR_DRBG_SEED_LENGTH) return ERR_DRBG_ENTROPY_TOO_SHORT;
    // calloc starts the key, the counter and the counts at zero, which is the state the
    // instantiating update begins from. Only the first 48 bytes of entropy are read, however long
    // the input is.
    RandomContext* c = static_cast<RandomContext*>(calloc(1, sizeof(RandomContext)));
    if (!c) return ERR_MEM_ALLOC;
    int status = update(c, entropy);
    if (status != OK) {
        // Wipes and frees the half-built context; *context is left untouched on failure.
        RANDOM_freeContext(&c);
        return status;
    }
    c->reseedCounter = 1;
    c->seeded = 1;
    *context = c;
    return OK;
}

int RANDOM_reseed(RandomContext* context, const unsigned char* entropy, int entropyLength) {
    if (!context || !entropy) return ERR_NULL_POINTER;
    // Unlike instantiation, a longer input is refused here as well.
    if (entropyLength != CTR_DRBG_SEED_LENGTH) return ERR_DRBG_BAD_RESEED_LENGTH;
    int status = update(context, entropy);
    if (status == OK) context->reseedCounter = 1;
    return status;
}

int RANDOM_generate(RandomContext* context, unsigned char* out, int length) {
    if (!context || (!out && length > 0)) return ERR_NULL_POINTER;
    if (length < 0) return ERR_BAD_LENGTH;
    if (!context->seeded) return ERR_RANDOM_NOT_SEEDED;
    int status = counterBlocks(context, out, length);
    // The update with no input moves the key and counter on after each request, so the key that
    // produced this output is no longer held.
    if (status == OK) status = update(context, nullptr);
    if (status == OK) ++context->reseedCounter;
    return status;
}

int RANDOM_freeContext(RandomContext** context) {
    if (!context) return ERR_NULL_POINTER;
    if (!*context) return OK;
    // The context is wiped before it is freed, so the key and counter do not stay in freed memory.
    // A null *context counts as already released.
    wipe(*context, sizeof(RandomContext));
    free(*context);
    *context = nullptr;
    return OK;
}

int RANDOM_createProcessContext() {
    unsigned char seed[CTR_DRBG_SEED_LENGTH];
    drawFromPool(seed);
    RandomContext* context = nullptr;
    int status = RANDOM_newDrbgContext(&context, seed, sizeof seed);
    wipe(seed, sizeof seed);
    if (status != OK) return status;
    context->seeded = 0;  // the pool alone is no seed
    // The previous process context is released only once the new one exists, so a failure above
    // keeps the old one.
    RANDOM_freeContext(&processContext);
    processContext = context;
    return OK;
}

RandomContext* RANDOM_processContext() { return processContext; }

void RANDOM_releaseProcessState() {
    RANDOM_freeContext(&processContext);
    wipe(&pool, sizeof pool);
    // Reset explicitly after the wipe, so the next setUpPool rebuilds the pool from fresh clock
    // readings.
    pool.bitPosition = 0;
    pool.ready = false;
}

int RANDOM_addEntropyBit(RandomContext* context, int bit) {
    if (!context) return ERR_NULL_POINTER;
    setUpPool();
    // The position moves before the flip, so the first bit after setup lands at position 1. A 0
    // bit only advances the position.
    pool.bitPosition = (pool.bitPosition + 1) % POOL_BITS;
    if (bit & 1) pool.bytes[pool.bitPosition / 8] ^= static_cast<unsigned char>(1u << (pool.bitPosition % 8));
    // The count is kept per context while the pool is shared. Bits 1 to 383 return here. The 384th
    // draws a seed and reseeds; the count is then reset whatever the reseed status, and that
    // status is returned.
    if (++context->entropyBits < POOL_BITS) return OK;
    unsigned char seed[CTR_DRBG_SEED_LENGTH];
    drawFromPool(seed);
    int status = RANDOM_reseed(context, seed, sizeof seed);
    wipe(seed, sizeof seed);
    context->entropyBits = 0;
    return status;
}

int RANDOM_seedFromDevice() {
    RandomContext* context = processContext;
    if (!context) return ERR_NULL_POINTER;
    // Each of the 8 reads takes one 4-byte word. A short or failed read stops the loop with a read
    // error, and the device is closed either way.
    int fd = os::open("/dev/urandom", O_RDONLY);
    if (fd < 0) return ERR_RANDOM_DEVICE_OPEN;
    int status = OK;
    for (int word = 0; word < 8 && status == OK; ++word) {
        unsigned char bytes[4];
        if (os::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
            status = ERR_RANDOM_DEVICE_READ;
            break;
        }
        uint32_t w = load32be(bytes);
        wipe(bytes, sizeof bytes);
        // The bits go in low bit first, and each counts toward this context's reseed threshold.
        for (int i = 0; i < 32 && status == OK; ++i) status = RANDOM_addEntropyBit(context, (w >> i) & 1);
    }
    os::close(fd);
    if (status != OK) return status;
    // 256 bits stay below the reseed threshold: reseed now, or the generator
    // would keep running on the predictable start-up pool alone.
    unsigned char seed[CTR_DRBG_SEED_LENGTH];
    drawFromPool(seed);
    status = RANDOM_reseed(context, seed, sizeof seed);
    wipe(seed, sizeof seed);
    context->entropyBits = 0;
    // Only a successful reseed here makes RANDOM_generate give output.
    if (status == OK) context->seeded = 1;
    return status;
}
