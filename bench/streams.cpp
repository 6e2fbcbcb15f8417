// Streams moving 1 MB: the memory stream, an obfuscated file stream over a
// temporary file, and the XOR obfuscation alone. The ref_ rows move the same
// bytes through OpenSSL's BIO streams (memory and file), which have no
// obfuscation; libcrypto has nothing that does the XOR alone.
#include <streams.h>

#include <util/obfuscation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/bio.h>
#endif

namespace {

constexpr size_t MB = 1 << 20;
constexpr std::array<std::byte, 8> KEY{std::byte{0x9e}, std::byte{0x37}, std::byte{0x79}, std::byte{0xb9},
                                       std::byte{0x7f}, std::byte{0x4a}, std::byte{0x7c}, std::byte{0x15}};

// The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd, every
// run of 256 bytes holds each value once.
std::vector<std::byte> Payload()
{
    std::vector<std::byte> data(MB);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 131 + 7);
    return data;
}

// Counts 1 MB per iteration, also in the rows that both write and read it.
void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MB)); }

void DATASTREAM_WRITE_READ_1MB(benchmark::State& state)
{
    const std::vector<std::byte> in = Payload();
    std::vector<std::byte> out(MB);
    DataStream ds;
    for (auto _ : state) {
        ds.write(in);
        // Takes exactly what the write added, so the stream is empty again after each iteration
        // and does not grow with the iteration count.
        ds.read(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void AUTOFILE_OBFUSCATED_WRITE_1MB(benchmark::State& state)
{
    const std::vector<std::byte> in = Payload();
    AutoFile file{std::tmpfile(), Obfuscation{KEY}};
    for (auto _ : state) {
        // Rewinding keeps the file at 1 MB and starts the key at the same alignment each time,
        // since the key offset follows the file position.
        file.seek(0, SEEK_SET);
        file.write(in);
    }
    SetBytes(state);
}

void AUTOFILE_OBFUSCATED_READ_1MB(benchmark::State& state)
{
    std::vector<std::byte> out = Payload();
    AutoFile file{std::tmpfile(), Obfuscation{KEY}};
    // Fills the file once, outside the timing. The seek in the loop is also what C requires
    // between writing a FILE and reading it.
    file.write(out);
    for (auto _ : state) {
        file.seek(0, SEEK_SET);
        file.read(out);
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void OBFUSCATION_APPLY_1MB(benchmark::State& state)
{
    std::vector<std::byte> data = Payload();
    const Obfuscation obfuscation{KEY};
    size_t offset = 0;
    for (auto _ : state) {
        // Works in place, so the data differs from one iteration to the next. The growing offset
        // moves the starting key byte through all eight positions: offset 9 starts at key byte 1.
        obfuscation(data, offset++);
        benchmark::DoNotOptimize(data.data());
    }
    SetBytes(state);
}

#ifdef HAVE_OPENSSL
void ref_DATASTREAM_WRITE_READ_1MB(benchmark::State& state)
{
    const std::vector<std::byte> in = Payload();
    std::vector<std::byte> out(MB);
    BIO* bio = BIO_new(BIO_s_mem());
    for (auto _ : state) {
        BIO_write(bio, in.data(), int(in.size()));
        // Drains the memory BIO, as the read in the DataStream row does with its stream.
        BIO_read(bio, out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    BIO_free(bio);
    SetBytes(state);
}

void ref_AUTOFILE_OBFUSCATED_WRITE_1MB(benchmark::State& state)
{
    const std::vector<std::byte> in = Payload();
    // BIO_CLOSE hands the FILE to the BIO: BIO_free closes it, and a tmpfile is deleted on
    // closing.
    BIO* bio = BIO_new_fp(std::tmpfile(), BIO_CLOSE);
    for (auto _ : state) {
        BIO_seek(bio, 0);
        BIO_write(bio, in.data(), int(in.size()));
    }
    BIO_free(bio);
    SetBytes(state);
}

void ref_AUTOFILE_OBFUSCATED_READ_1MB(benchmark::State& state)
{
    std::vector<std::byte> out = Payload();
    BIO* bio = BIO_new_fp(std::tmpfile(), BIO_CLOSE);
    BIO_write(bio, out.data(), int(out.size()));
    for (auto _ : state) {
        BIO_seek(bio, 0);
        // Reads back the bytes written before the loop, so `out` keeps the same contents
        // throughout.
        BIO_read(bio, out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    BIO_free(bio);
    SetBytes(state);
}
#endif

} // namespace

BENCHMARK(DATASTREAM_WRITE_READ_1MB);
BENCHMARK(AUTOFILE_OBFUSCATED_WRITE_1MB);
BENCHMARK(AUTOFILE_OBFUSCATED_READ_1MB);
BENCHMARK(OBFUSCATION_APPLY_1MB);
#ifdef HAVE_OPENSSL
// Needs the same guard as the functions, which are not declared without it.
BENCHMARK(ref_DATASTREAM_WRITE_READ_1MB);
BENCHMARK(ref_AUTOFILE_OBFUSCATED_WRITE_1MB);
BENCHMARK(ref_AUTOFILE_OBFUSCATED_READ_1MB);
#endif
