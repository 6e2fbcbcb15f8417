// Reading and writing a 10 MB JSON document shaped like a large RPC reply:
// an array of objects with strings (some needing escapes or UTF-8), integer
// and decimal numbers, bools, nulls and nested arrays (about 10 MB in the
// compact form). Throughput counts the bytes of the text read or written.
// OpenSSL's libcrypto has no JSON reader or writer, so there are no ref_
// rows.
#include <json/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

constexpr size_t TARGET_BYTES = 10 << 20;

UniValue Entry(uint64_t i)
{
    UniValue obj{UniValue::VType::Object};
    obj.reserve(8);
    obj.push_kv("txid", std::string(64, char('a' + i % 6)));
    obj.push_kv("height", i * 7919);
    obj.push_kv("fee", UniValue{UniValue::VType::Number, "0.000" + std::to_string(10000 + i % 90000)});
    obj.push_kv("confirmed", i % 3 != 0);
    obj.push_kv("label", i % 5 ? UniValue{"payment \"" + std::to_string(i) + "\"\tcaf\xc3\xa9"} : UniValue{});
    UniValue outputs{UniValue::VType::Array};
    for (uint64_t n = 0; n < 3; ++n) {
        UniValue out{UniValue::VType::Array};
        out.push_back(n);
        out.push_back(double(i) / 3.0);
        out.push_back("vtr1qexampleaddress" + std::to_string(i * 3 + n));
        outputs.push_back(std::move(out));
    }
    obj.push_kv("outputs", std::move(outputs));
    return obj;
}

const UniValue& Document()
{
    static const UniValue doc = [] {
        UniValue arr{UniValue::VType::Array};
        size_t bytes = 0;
        for (uint64_t i = 0; bytes < TARGET_BYTES; ++i) {
            UniValue e = Entry(i);
            bytes += e.write().size() + 1;
            arr.push_back(std::move(e));
        }
        return arr;
    }();
    return doc;
}

void JSON_READ_10MB(benchmark::State& state)
{
    const std::string text = Document().write();
    for (auto _ : state) {
        UniValue val;
        if (!val.read(text)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(val);
        // Freeing the tree is not part of reading it.
        state.PauseTiming();
        val.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void JSON_READ_INDENTED_10MB(benchmark::State& state)
{
    const std::string text = Document().write(4);
    for (auto _ : state) {
        UniValue val;
        if (!val.read(text)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(val);
        // Freeing the tree is not part of reading it.
        state.PauseTiming();
        val.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void JSON_WRITE_10MB(benchmark::State& state)
{
    const UniValue& doc = Document();
    size_t size = 0;
    for (auto _ : state) {
        const std::string text = doc.write();
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void JSON_WRITE_INDENTED_10MB(benchmark::State& state)
{
    const UniValue& doc = Document();
    size_t size = 0;
    for (auto _ : state) {
        const std::string text = doc.write(4);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

BENCHMARK(JSON_READ_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_READ_INDENTED_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_WRITE_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_WRITE_INDENTED_10MB)->Unit(benchmark::kMillisecond);
