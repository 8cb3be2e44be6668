// The entry of every benchmark program: the headless application the engine
// expects, then the benchmarks.
#include "app/HeadlessApplication.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    HeadlessApplication app;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
