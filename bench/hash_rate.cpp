// SHA-256 throughput over 1 MiB, the best of several runs, with nothing but the library: built
// for the switch as well, where scripts/bench.sh runs it under qemu-ppc.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "crypto/sha256.h"

int main() {
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    unsigned char digest[SHA256_DIGEST_SIZE];
    double best = 1e9;
    for (int run = 0; run < 20; ++run) {
        const auto start = std::chrono::steady_clock::now();
        SHA256_completeDigest(data.data(), static_cast<int>(data.size()), digest);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("SHA-256 %.1f MB/s\n", data.size() / best / 1e6);
    return 0;
}
