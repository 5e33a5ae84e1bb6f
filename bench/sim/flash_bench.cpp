// Erases per kernel install on the simulated board (its flash keeps an erase count per
// block), beside what the earlier flash write took, which erased every block it touched:
// a first install into an erased partition, the same payload under a new version (only the
// header's block changes), and a different kernel. Goal: a re-install that changes one
// block erases one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/crypto_init.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "install/installer.h"
#include "sim/board.h"
#include "sim/flash_model.h"
#include "sim/runtime.h"
#include "support/host.h"
#include "support/signing.h"

namespace {

constexpr uint32_t kKernelBytes = 2560 * 1024;  // a kernel of 2.5 MiB in the 3 MiB partition

std::string payload(unsigned seed) {
    std::string bytes(kKernelBytes, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

uint32_t kernel_erases(const sim::Board& board, uint32_t blocks) {
    uint32_t sum = 0;
    for (uint32_t b = 0; b < blocks; ++b) sum += sim::flash::erase_count(board, "kernel", b);
    return sum;
}

// Installs the signed kernel records from a container file, as the installer does from a stick;
// false when one is refused.
bool install(const std::vector<uint8_t>& record) {
    if (!sim::write_file(sim::board().map("/tmp/image"), std::string(record.begin(), record.end()))) return false;
    return install_image_file("/tmp/image", 0, 1) == 1;
}

struct Scenario {
    std::vector<std::string> before;  // payloads installed first, each under a new version
    std::string now;
};

void BM_KernelInstallErases(benchmark::State& state, const Scenario& scenario) {
    const std::string root = make_temp_dir("bootmgr-bench");
    if (root.empty()) return state.SkipWithError("mkdtemp");
    const std::string dir = root + "/board";
    std::string error;
    if (!sim::Board::create(dir, {}, &error) || !sim::attach(dir, {}, &error))
        return state.SkipWithError(error.c_str());
    CRYPTO_initialize();
    i2c_open_buses();
    flash_open_partitions();
    FlashGeometry geometry{};
    flash_get_geometry(flash_fd(FlashPartition::kernel), &geometry);
    uint32_t id = 0x01000000;
    for (const std::string& p : scenario.before)
        if (!install(make_signed_record(kTypeKernel, p, TestKey::production, id++)))
            return state.SkipWithError("an earlier install failed");
    const std::vector<uint8_t> record = make_signed_record(kTypeKernel, scenario.now, TestKey::production, id);
    const uint32_t before = kernel_erases(sim::board(), geometry.block_count);
    for (auto _ : state)
        if (!install(record)) state.SkipWithError("the install failed");
    const uint32_t spanned = static_cast<uint32_t>((record.size() + geometry.erase_size - 1) / geometry.erase_size);
    const uint32_t erases = kernel_erases(sim::board(), geometry.block_count) - before;
    state.counters["erases"] = erases;
    state.counters["old_erases"] = spanned;  // every block the record spans
    state.counters["erases/old"] = static_cast<double>(erases) / spanned;
    sim::detach();
    remove_tree(root);
}

BENCHMARK_CAPTURE(BM_KernelInstallErases, first_install_into_erased_flash, Scenario{{}, payload(1)})->Iterations(1);
BENCHMARK_CAPTURE(BM_KernelInstallErases, same_payload_new_version, Scenario{{payload(1)}, payload(1)})->Iterations(1);
BENCHMARK_CAPTURE(BM_KernelInstallErases, different_kernel, Scenario{{payload(1)}, payload(2)})->Iterations(1);

}  // namespace
