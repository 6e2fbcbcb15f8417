// The two costs of logging that matter: a debug line of a category that is
// off (most call sites, most of the time) and one line written to the debug
// log file.
#include <logging.h>

#include <tinyformat.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef HAVE_OPENSSL
#include <openssl/bio.h>
#endif

namespace {

const std::string MSG{"headers"};
constexpr int64_t PEER{1234};
constexpr unsigned BYTES{162003};

// Stands for the hash and address texts that a debug line often builds.
std::string Expensive()
{
    return std::string(64, 'f');
}

void LogDisabledCategory(benchmark::State& state)
{
    // The global logger is shared with every later row: put its category back.
    const bool was_enabled{LogInstance().WillLogCategory(VeltrixLog::NET)};
    LogInstance().DisableCategory(VeltrixLog::NET);
    for (auto _ : state) {
        LogDebug(VeltrixLog::NET, "received %s (%u bytes) peer=%d %s", MSG, BYTES, PEER, Expensive());
    }
    if (was_enabled) LogInstance().EnableCategory(VeltrixLog::NET);
}
BENCHMARK(LogDisabledCategory);

fs::path TempLogPath()
{
    std::string tmpl{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::PathFromUtf8(tmpl) / "debug.log";
}

// Time stamp, category prefix, format and one unbuffered write per line.
void LogLineToFile(benchmark::State& state)
{
    const fs::path path{TempLogPath()};
    {
        VeltrixLog::Logger logger;
        logger.m_print_to_file = true;
        logger.m_file_path = path;
        if (!logger.StartLogging()) std::abort();
        for (auto _ : state) {
            logger.LogPrintStr(tinyformat::format("received %s (%u bytes) peer=%d", MSG, BYTES, PEER),
                               SourceLocation{__func__}, VeltrixLog::NET, VeltrixLog::Level::Debug, false);
        }
    }
    fs::remove_all(path.parent_path());
}
BENCHMARK(LogLineToFile);

#ifdef HAVE_OPENSSL
// The same line through an unbuffered OpenSSL file BIO, with a fixed stamp.
void ref_LogLineToFile(benchmark::State& state)
{
    const fs::path path{TempLogPath()};
    FILE* f{std::fopen(fs::PathToUtf8(path).c_str(), "a")};
    if (!f) std::abort();
    std::setbuf(f, nullptr);
    BIO* bio{BIO_new_fp(f, BIO_CLOSE)};
    for (auto _ : state) {
        BIO_printf(bio, "%s [net] received %s (%u bytes) peer=%lld\n", "2026-01-02T03:04:05Z", MSG.c_str(), BYTES,
                   static_cast<long long>(PEER));
    }
    BIO_free(bio);
    fs::remove_all(path.parent_path());
}
BENCHMARK(ref_LogLineToFile);
#endif

} // namespace
