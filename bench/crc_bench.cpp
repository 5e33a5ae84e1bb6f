// The record CRC beside zlib's crc32 over the same buffer: zlib's value inverted
// is the same CRC, so both do the same work. Goal: at least zlib's throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "image/crc32.h"

namespace {

std::vector<uint8_t> random_buffer(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// One line per size: both throughputs and their ratio (ours / zlib), timed alternately in the same loop.
void BM_ImageCrc32VsZlib(benchmark::State& state) {
    const std::vector<uint8_t> data = random_buffer(static_cast<size_t>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, zlib{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(image_crc32(data.data(), data.size(), kCrcStart));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(::crc32(0, data.data(), static_cast<uInt>(data.size())));
        const auto t2 = Clock::now();
        ours += t1 - t0;
        zlib += t2 - t1;
    }
    const double bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
    const double ours_s = std::chrono::duration<double>(ours).count();
    const double zlib_s = std::chrono::duration<double>(zlib).count();
    state.counters["ours_MB/s"] = bytes / ours_s / 1e6;
    state.counters["zlib_MB/s"] = bytes / zlib_s / 1e6;
    state.counters["ours/zlib"] = zlib_s / ours_s;
}
BENCHMARK(BM_ImageCrc32VsZlib)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
