// Load for the HTTP server benchmarks: 16 client threads, each on one
// keep-alive loopback connection sending the same request one at a time and
// reading each answer whole (Content-Length) before the next.
#ifndef VELTRIX_BENCH_HTTP_LOAD_H
#define VELTRIX_BENCH_HTTP_LOAD_H

#include <lib/ports.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Measures how many requests per second a server on the loopback port answers. RunLoad starts a
// fresh set of client threads in every benchmark iteration, each thread runs RunClient, and the
// counts of good answers meet in one atomic. The sum is then held against the number of requests
// planned, so lost answers fail the row instead of skewing its rate. RegisterBenchServerArgs
// stands apart from this path and prepares the global argument manager.
inline constexpr int HTTP_LOAD_CLIENTS{16};

// The server options the benchmarks set, registered once per process.
inline void RegisterBenchServerArgs()
{
    // The benchmark library may enter a benchmark function several times in one process; the flag
    // limits the registration to the first entry.
    static std::once_flag once;
    std::call_once(once, [] {
        SelectBaseParams(ChainType::REGTEST);
        g_args.AddHiddenArgs({"-rpcport", "-rpccookiefile", "-rpcthreads"});
    });
}

// One keep-alive connection sending `count` requests, one at a time;
// returns how many came back 200.
inline int RunClient(uint16_t port, const std::string& request, int count)
{
    const int fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return 0;
    }
    int one{1};
    // Turns off Nagle's algorithm, which could hold back a small request while earlier data is
    // unacknowledged and so add waiting time to the measurement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int ok{0};
    std::string buf;
    char chunk[16384];
    for (int i = 0; i < count; ++i) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n{recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) goto done;
            buf.append(chunk, size_t(n));
        }
        const size_t cl{buf.find("Content-Length: ")};
        // 16 is the length of "Content-Length: ". A match after the header end, or none (npos),
        // fails cl < end and counts as an empty body.
        const size_t len{cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0};
        // The 4 covers the blank line: with end at 100 and a body of 40 bytes, the answer is
        // complete at 144.
        while (buf.size() < end + 4 + len) {
            const ssize_t n{recv(fd, chunk, sizeof(chunk), 0)};
            if (n <= 0) goto done;
            buf.append(chunk, size_t(n));
        }
        if (buf.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
        // Removes just this answer, so the next search for a header end starts at the next
        // answer's first byte.
        buf.erase(0, end + 4 + len);
    }
done:
    close(fd);
    return ok;
}

inline void RunLoad(benchmark::State& state, uint16_t port, const std::string& request, int per_client)
{
    int64_t good{0};
    for (auto _ : state) {
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < HTTP_LOAD_CLIENTS; ++c) {
            clients.emplace_back([&] { ok += RunClient(port, request, per_client); });
        }
        for (auto& t : clients) t.join();
        good += ok;
    }
    // With 50 requests per client, one iteration must yield 16 * 50 = 800 good answers.
    if (good != int64_t(state.iterations()) * HTTP_LOAD_CLIENTS * per_client) state.SkipWithError("a request failed");
    state.SetItemsProcessed(good);
    state.counters["req/s"] = benchmark::Counter(double(good), benchmark::Counter::kIsRate);
}

#endif // VELTRIX_BENCH_HTTP_LOAD_H
