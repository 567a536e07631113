// Loading a module file: read into a private copy, as every program does,
// so that a file changed while it is used cannot reach it. The counter heapKB
// is the memory the loaded image holds from the allocator: the file's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "player/module_file.h"
#include "tests/fixtures.h"

using namespace viradaz;

namespace {

// Memory handed out by the allocator and not yet returned, in kB.
long heapKB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The dense benchmark module in a file, removed at exit.
struct ModuleFile {
    std::string path = "/tmp/viradaz-bench-module-" + std::to_string(getpid()) + ".ktz";
    ModuleFile() {
        const std::vector<uint8_t> b = fixtures::denseModule(20000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    ~ModuleFile() { std::remove(path.c_str()); }
};

const std::string& moduleFile() {
    static const ModuleFile file;
    return file.path;
}

template <typename Image>
void loadModule(benchmark::State& state) {
    const std::string& path = moduleFile();
    long held = 0;
    for (auto _ : state) {
        Image image;
        const long before = heapKB();
        benchmark::DoNotOptimize(loadModuleFile(path, image).ok());
        held = heapKB() - before;
    }
    state.counters["heapKB"] = static_cast<double>(held);
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.tellg()));
}

void BM_LoadModuleCopied(benchmark::State& state) {
    loadModule<std::vector<uint8_t>>(state);
}
BENCHMARK(BM_LoadModuleCopied);

}  // namespace
