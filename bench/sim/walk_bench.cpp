// The record walk over a downloaded file of zeros with one non-zero last byte: a run of
// 16-byte records of type 0, each followed by the question whether padding starts there.
// The walk reads the file about once, so its time grows with the file's size: the BigO
// line fits the three sizes to N, and bytes_per_second stays level.
#include <benchmark/benchmark.h>

#include <string>

#include "install/installer.h"
#include "sim/board.h"
#include "sim/runtime.h"
#include "support/host.h"

namespace {

void BM_ZeroFileRecordWalk(benchmark::State& state) {
    const int64_t size = state.range(0) * 1024 * 1024;
    const std::string root = make_temp_dir("bootmgr-walk-bench");
    if (root.empty()) return state.SkipWithError("mkdtemp");
    const std::string board = root + "/board";
    std::string error;
    if (!sim::Board::create(board, {}, &error)) return state.SkipWithError(error.c_str());
    std::string file(static_cast<size_t>(size), '\0');
    file.back() = 1;
    sim::write_file(board + "/tmp/image", file);
    if (!sim::attach(board, {}, &error)) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        sim::clear_console_output();
        benchmark::DoNotOptimize(install_image_file("/tmp/image", 0, 0));
    }
    if (sim::console_output().find("ERROR: No valid image found") == std::string::npos)
        state.SkipWithError("the walk did not end as a file with no image does");
    sim::detach();
    remove_tree(root);
    state.SetComplexityN(size);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ZeroFileRecordWalk)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
