// Booting a 64 MiB application slot on the simulated board, beside a plain copy
// of the same bytes: the boot checks the CRC while it streams the payload to
// /tmp, so it should cost about a copy in time and almost nothing in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/slot_boot.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/record_writer.h"
#include "sim/board.h"
#include "sim/runtime.h"
#include "support/host.h"

namespace {

constexpr uint32_t kPayload = 64 * 1024 * 1024;

struct Run {
    double seconds;
    double peak_mib;  // the child's peak resident memory
};

// Runs body in a child attached to the board on the real clock, as a power-on would;
// the time is what body took, the memory the child's peak.
Run in_child(const std::string& board, const std::function<void()>& body) {
    struct rusage usage {};
    const ChildRun child = run_in_child(
        [&](int out) {
            std::string error;
            sim::RunOptions options;
            options.clock = sim::ClockMode::real;
            if (!sim::attach(board, options, &error)) ::_exit(2);
            const auto start = std::chrono::steady_clock::now();
            body();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (::write(out, &seconds, sizeof seconds) != sizeof seconds) ::_exit(3);
            ::_exit(0);
        },
        &usage);
    double seconds = 0;
    if (child.output.size() == sizeof seconds) std::memcpy(&seconds, child.output.data(), sizeof seconds);
    return {seconds, usage.ru_maxrss / 1024.0};
}

// Seconds from power-on to the running-image byte, which the boot writes once the
// payload is verified and in /tmp, just before the launch.
double verified_after(const std::string& board) {
    std::string log;
    sim::read_file(board + "/events.log", &log);
    const size_t at = log.rfind(" eeprom 0x013a=");
    const size_t line = log.rfind('\n', at);
    return at == std::string::npos ? 0 : std::atof(log.c_str() + (line == std::string::npos ? 0 : line + 1));
}

void copy_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> piece(128 * 1024);  // what cp uses
    ssize_t n;
    while ((n = ::read(in, piece.data(), piece.size())) > 0)
        if (::write(out, piece.data(), n) != n) break;
    ::close(in);
    ::close(out);
}

void BM_Boot64MiBSlot(benchmark::State& state) {
    // On a RAM file system where there is one, as the switch keeps /tmp in RAM.
    std::string root = make_temp_dir("bootmgr-bench", "/dev/shm");
    if (root.empty()) root = make_temp_dir("bootmgr-bench");
    if (root.empty()) return state.SkipWithError("mkdtemp");
    const std::string board = root + "/board";
    std::string error;
    if (!sim::Board::create(board, {}, &error)) return state.SkipWithError(error.c_str());
    {
        // Not a gzip archive: the launch's tar gives up at once, so the figure is the slot boot itself.
        std::vector<uint8_t> payload(kPayload);
        for (uint32_t i = 0; i < kPayload; ++i) payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        const std::vector<uint8_t> record = build_record(kTypeApplication, 0x01000000, 3, {}, payload.data(), kPayload);
        ::mkdir((board + "/user/images").c_str(), 0755);
        sim::write_file(board + "/user/images/image1", std::string(record.begin(), record.end()));
    }  // nothing large stays in this process: the children start from an idle one

    const Run idle = in_child(board, [] {});
    // The best of the iterations for each, so that a busy machine blurs the ratio less.
    Run boot{1e9, 0}, copy{1e9, 0};
    for (auto _ : state) {
        const Run c = in_child(board, [&] { copy_file(board + "/user/images/image1", board + "/tmp/copy"); });
        ::unlink((board + "/tmp/copy").c_str());
        ::unlink((board + "/events.log").c_str());
        Run b = in_child(board, [] {
            i2c_open_buses();
            boot_image_slot(1);
        });  // ends in the launch: no time comes back
        b.seconds = verified_after(board);
        state.SetIterationTime(b.seconds);
        copy.seconds = std::min(copy.seconds, c.seconds);
        boot.seconds = std::min(boot.seconds, b.seconds);
        boot.peak_mib = std::max(boot.peak_mib, b.peak_mib);
    }
    state.counters["boot_ms"] = boot.seconds * 1e3;
    state.counters["copy_ms"] = copy.seconds * 1e3;
    state.counters["boot/copy"] = boot.seconds / copy.seconds;
    state.counters["peak_MiB"] = boot.peak_mib;
    state.counters["idle_MiB"] = idle.peak_mib;
    state.counters["over_idle_MiB"] = boot.peak_mib - idle.peak_mib;
    remove_tree(root);
}
BENCHMARK(BM_Boot64MiBSlot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
