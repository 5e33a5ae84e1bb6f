// The random source: an entropy pool and a CTR_DRBG with AES-256 without
// derivation function (NIST SP 800-90A, section 10.2.1).
#pragma once

#include <cstdint>

constexpr int CTR_DRBG_KEY_LENGTH = 32;
constexpr int CTR_DRBG_BLOCK_LENGTH = 16;
constexpr int CTR_DRBG_SEED_LENGTH = 48;

struct RandomContext {
    unsigned char key[CTR_DRBG_KEY_LENGTH];
    unsigned char v[CTR_DRBG_BLOCK_LENGTH];  // the counter block
    uint32_t reseedCounter;
    int32_t entropyBits;  // bits received since the last reseed
    int32_t seeded;       // 0 until entropy from outside the pool has come in
};

// Instantiates from exactly 48 bytes of entropy input, without nonce or
// personalisation string; the caller's entropy counts as a seed. -17212 for a
// shorter input.
int RANDOM_newDrbgContext(RandomContext** context, const unsigned char* entropy, int entropyLength);
// Reseeds with exactly 48 bytes of entropy input (-17210 otherwise).
int RANDOM_reseed(RandomContext* context, const unsigned char* entropy, int entropyLength);
// Generates length bytes without additional input; -7203 from a generator
// that has not been seeded.
int RANDOM_generate(RandomContext* context, unsigned char* out, int length);
int RANDOM_freeContext(RandomContext** context);

// The process-wide generator, instantiated from the entropy pool alone: it
// gives no output until RANDOM_seedFromDevice has succeeded.
int RANDOM_createProcessContext();
RandomContext* RANDOM_processContext();
// Releases the process-wide generator and empties the pool, as a new process has them.
void RANDOM_releaseProcessState();

// Flips the next pool bit for a 1 and counts the bit; after 384 bits the
// generator is reseeded from the pool.
int RANDOM_addEntropyBit(RandomContext* context, int bit);

// Feeds 256 bits from /dev/urandom to the process-wide generator, reseeds it
// from the pool and lets it give output. -7201 no device, -7202 short read.
int RANDOM_seedFromDevice();
