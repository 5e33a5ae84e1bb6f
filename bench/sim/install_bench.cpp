// Installing a signed 64 MiB application record into image slot 1 on the simulated board, from
// the USB stick and from /tmp after a serial download: the peak resident memory of the install
// beside the record's size. The record is streamed, so the peak should not follow the size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "install/installer.h"
#include "security/key_store.h"
#include "sim/board.h"
#include "sim/runtime.h"
#include "support/host.h"
#include "support/signing.h"

namespace {

constexpr uint32_t kPayload = 64 * 1024 * 1024;

// The child's peak resident memory in MiB after body ran attached to the board.
double peak_mib_of(const std::string& board, const std::function<void()>& body) {
    struct rusage usage {};
    run_in_child(
        [&](int) {
            std::string error;
            if (!sim::attach(board, {}, &error)) ::_exit(2);
            body();
            ::_exit(0);
        },
        &usage);
    return usage.ru_maxrss / 1024.0;
}

void install_from(benchmark::State& state, const char* container) {
    std::string root = make_temp_dir("bootmgr-bench", "/dev/shm");  // /tmp is RAM on the switch
    if (root.empty()) root = make_temp_dir("bootmgr-bench");
    if (root.empty()) return state.SkipWithError("mkdtemp");
    const std::string board = root + "/board";
    std::string error;
    if (!sim::Board::create(board, {}, &error)) return state.SkipWithError(error.c_str());
    // Key files and the record made in a child, so that the measured children start from an idle process.
    uint64_t record_size = 0;
    peak_mib_of(board, [&] {
        CRYPTO_initialize();
        i2c_open_buses();
        imgsign_checkKeys();
        std::string payload(kPayload, '\0');
        for (uint32_t i = 0; i < kPayload; ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
        const std::vector<uint8_t> record = make_signed_record(kTypeApplication, payload, TestKey::production);
        sim::write_file(board + container, std::string(record.begin(), record.end()));
    });
    struct stat st {};
    if (::stat((board + container).c_str(), &st) != 0) return state.SkipWithError("no record");
    record_size = static_cast<uint64_t>(st.st_size);

    const double idle = peak_mib_of(board, [] {});
    double peak = 0;
    for (auto _ : state) {
        ::unlink((board + "/user/images/image1").c_str());
        peak = std::max(peak, peak_mib_of(board, [&] {
                            CRYPTO_initialize();
                            i2c_open_buses();
                            install_image_file(container, 0, 1);
                        }));
        if (::stat((board + "/user/images/image1").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != record_size)
            return state.SkipWithError("the install failed");
    }
    state.counters["record_MiB"] = record_size / 1048576.0;
    state.counters["peak_MiB"] = peak;
    state.counters["idle_MiB"] = idle;
    state.counters["peak/record"] = peak / (record_size / 1048576.0);
    remove_tree(root);
}

void BM_Install64MiBFromStick(benchmark::State& state) { install_from(state, "/mnt/usb/TQL5520_Boot.img"); }
void BM_Install64MiBFromSerialDownload(benchmark::State& state) { install_from(state, "/tmp/image"); }
BENCHMARK(BM_Install64MiBFromStick)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Install64MiBFromSerialDownload)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
