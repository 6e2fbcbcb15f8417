// The benchmark program's entry: picks the SHA-256 routines as node start-up
// does, so every row that hashes measures the implementation a node would use.
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    benchmark::AddCustomContext("sha256", SHA256AutoDetect(SHA256_ALLOW_ALL));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
