// file_list_bench: the time the tool takes to list a program directory that
// holds many files it has no use for, as an operator's data directory may:
// 10,000 unrelated regular files beside a few archives. The directory's
// entries are warm in the kernel's caches after the first listing, so the
// figure is that of the system calls and of the list's own work.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "benchmark/benchmark.h"
#include "platform/posix/posix_file_list.h"
#include "platform/posix/temp_dir.h"

namespace {

// Made once for every benchmark of the run.
const posix::TempDir &DataDirectory() {
    static const posix::TempDir *dir = [] {
        auto *made = new posix::TempDir;
        for (int i = 0; i < 10000; ++i) made->AddFile("documento-" + std::to_string(i) + ".txt");
        for (const char *archive : {"abcdADct.ISD", "abcdBBct.ISD", "wxyzADct.ISD"}) {
            made->AddFile(archive);
        }
        return made;
    }();
    return *dir;
}

void BM_ListDirectory(benchmark::State &state) {
    const std::string path = DataDirectory().path();
    posix::PosixFileList list;
    for (auto _ : state) {
        list.SetDirectory(path);
        list.SetPattern("??????ct.ISD");
        benchmark::DoNotOptimize(list.Count());
    }
    state.SetItemsProcessed(state.iterations() * 10003);
}
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
