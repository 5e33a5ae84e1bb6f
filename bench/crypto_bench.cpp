// The cryptographic library beside OpenSSL, timed alternately in the same
// loop over the same input: SHA-256 over 1 MiB, AES-128-CBC decryption of
// 4 KiB, RSA-2048 verification with e = 65537. Goals: SHA-256 at least
// OpenSSL's throughput when OpenSSL is kept from the CPU's SHA and AES
// instructions, as the switch has neither (scripts/bench.sh runs it so first),
// RSA-2048 verification within three times OpenSSL's time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/aes.h"
#include "crypto/keys.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The fixed seed makes every call with the same n return the same bytes, so each run of the
// benchmarks sees identical inputs.
Bytes randomBuffer(size_t n) {
    std::mt19937 rng(1);
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
}

// Both times, per iteration, and ours/theirs (above 1: we are slower).
void report(benchmark::State& state, Clock::duration ours, Clock::duration theirs, double bytes) {
    // With bytes set, the counters are throughputs: 1 MiB over 100 iterations in 0.5 s gives
    // 1048576 × 100 / 0.5 / 1e6 ≈ 209.7 MB/s. With bytes at 0, they are microseconds per call.
    const double n = static_cast<double>(state.iterations());
    const double o = std::chrono::duration<double>(ours).count(), t = std::chrono::duration<double>(theirs).count();
    if (bytes > 0) {
        state.counters["ours_MB/s"] = bytes * n / o / 1e6;
        state.counters["openssl_MB/s"] = bytes * n / t / 1e6;
    } else {
        state.counters["ours_us"] = o / n * 1e6;
        state.counters["openssl_us"] = t / n * 1e6;
    }
    state.counters["time_ours/openssl"] = o / t;
}

void BM_Sha256VsOpenSsl(benchmark::State& state) {
    // The buffer is built once, before the loop, so filling it is never timed.
    const Bytes data = randomBuffer(1 << 20);
    unsigned char ours[32], theirs[32];
    unsigned int length = 0;
    Clock::duration o{}, t{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        SHA256_completeDigest(data.data(), static_cast<int>(data.size()), ours);
        const auto t1 = Clock::now();
        EVP_Digest(data.data(), data.size(), theirs, &length, EVP_sha256(), nullptr);
        const auto t2 = Clock::now();
        // Both digests are passed to DoNotOptimize after both calls, so neither call can be
        // dropped as unused.
        benchmark::DoNotOptimize(ours);
        benchmark::DoNotOptimize(theirs);
        o += t1 - t0;
        t += t2 - t1;
    }
    // Only the last iteration's digests are compared, which is enough because the input never
    // changes between iterations.
    if (memcmp(ours, theirs, 32) != 0) state.SkipWithError("digests differ");
    report(state, o, t, static_cast<double>(data.size()));
}
BENCHMARK(BM_Sha256VsOpenSsl)->Unit(benchmark::kMillisecond);

void BM_Aes128CbcDecryptVsOpenSsl(benchmark::State& state) {
    const Bytes key = randomBuffer(16), cipher = randomBuffer(4096);
    // OpenSSL's output buffer has one extra block, since EVP_DecryptUpdate may write up to the
    // input length plus a block.
    Bytes ours(cipher.size()), theirs(cipher.size() + 16);
    AESContext* context = CreateAESCtx(key.data(), 16, 0);
    // The same work on both sides: the key schedule once, outside the loop; each
    // iteration sets the IV and decrypts (ours in place, from a copy made untimed).
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(evp, EVP_aes_128_cbc(), nullptr, key.data(), nullptr);
    // Padding is off, so all 4096 bytes of random ciphertext come out of EVP_DecryptUpdate with no
    // padding check. That lets both plaintexts be compared in full.
    EVP_CIPHER_CTX_set_padding(evp, 0);
    Clock::duration o{}, t{};
    for (auto _ : state) {
        // Both IVs are zeroed again on every pass, so each decryption starts from the same
        // chaining state.
        unsigned char iv[16] = {}, theirIv[16] = {};
        memcpy(ours.data(), cipher.data(), cipher.size());
        const auto t0 = Clock::now();
        DoAES(context, ours.data(), static_cast<int>(ours.size()), 0, iv);
        const auto t1 = Clock::now();
        int n = 0;
        // Passing a null cipher and key keeps the key schedule set up before the loop and resets
        // only the IV.
        EVP_DecryptInit_ex(evp, nullptr, nullptr, nullptr, theirIv);
        EVP_DecryptUpdate(evp, theirs.data(), &n, cipher.data(), static_cast<int>(cipher.size()));
        const auto t2 = Clock::now();
        o += t1 - t0;
        t += t2 - t1;
    }
    // The comparison uses the last iteration's output. The contexts are freed only after it.
    if (memcmp(ours.data(), theirs.data(), ours.size()) != 0) state.SkipWithError("plaintexts differ");
    EVP_CIPHER_CTX_free(evp);
    DeleteAESCtx(&context);
    report(state, o, t, static_cast<double>(cipher.size()));
}
BENCHMARK(BM_Aes128CbcDecryptVsOpenSsl);

void BM_Rsa2048VerifyVsOpenSsl(benchmark::State& state) {
    // The key is generated once, outside any timing.
    EVP_PKEY* key = EVP_RSA_gen(2048);  // e = 65537
    const Bytes message = randomBuffer(1000);
    unsigned char digest[32];
    // Our digest is what OpenSSL signs. A wrong digest would therefore make OpenSSL's verification
    // fail as well.
    SHA256_completeDigest(message.data(), static_cast<int>(message.size()), digest);
    EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(sign);
    EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(sign, EVP_sha256());
    // The length goes in as the capacity, 2048 bits / 8 = 256 bytes, and comes back as the length
    // written.
    size_t length = 256;
    Bytes signature(length);
    EVP_PKEY_sign(sign, signature.data(), &length, digest, 32);
    EVP_PKEY_CTX_free(sign);

    unsigned char* der = nullptr;
    // Because der starts as null, i2d_PUBKEY allocates the encoding, which is released with
    // OPENSSL_free. Our library reads the same public key from it.
    int derLength = i2d_PUBKEY(key, &der);
    AsymKeyHolder ours;
    KEY_fromDER(der, derLength, ours.get());
    OPENSSL_free(der);
    const RSAKey* rsa = static_cast<const RSAKey*>(ours.get()->key);
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(verify);
    EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256());

    Clock::duration o{}, t{};
    // The statuses are OR-accumulated across all iterations, so one failure anywhere marks the
    // run.
    int oursStatus = 0, theirsStatus = 0;
    for (auto _ : state) {
        unsigned char out[64];
        int outLength = 0, algorithm = 0;
        const auto t0 = Clock::now();
        oursStatus |= RSA_verifyDigest(rsa, signature.data(), 256, out, &outLength, &algorithm);
        // The recovered digest is compared inside the timed span, so that check counts toward our
        // time.
        oursStatus |= memcmp(out, digest, 32);
        const auto t1 = Clock::now();
        // EVP_PKEY_verify returns 1 on success. Any other value, 0 or negative, counts as a
        // failure.
        theirsStatus |= EVP_PKEY_verify(verify, signature.data(), 256, digest, 32) != 1;
        const auto t2 = Clock::now();
        o += t1 - t0;
        t += t2 - t1;
    }
    if (oursStatus || theirsStatus) state.SkipWithError("a verification failed");
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(key);
    // A byte count of 0 makes report give per-call microseconds.
    report(state, o, t, 0);
}
BENCHMARK(BM_Rsa2048VerifyVsOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
