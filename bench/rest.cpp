// REST block serving: "/rest/block/<hash>.bin" of a stored block of about
// 1 MB, requested over keep-alive connections from 16 client threads
// through the whole server (event thread, work queue, pool, block index
// lookup, block file read). The ref_ row is the same server answering the
// same megabyte from memory through a plain prefix handler.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <httpserver.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <rest.h>
#include <rpc/server.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include "bench_skip.h"
#include "bench_globals.h"
#include "http_load.h"
#include "regtest_node.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int BLOCK_REQUESTS_PER_CLIENT{8};

// The stored block of about 1 MB, served by REST and by a "/mem/" handler
// that answers its bytes from memory.
struct Env : benchnode::StoredBlockNode {
    std::string bytes;
    uint16_t port{0};
    std::unique_ptr<benchutil::CommandLineScope> command_line;
    bool ok{false};

    Env() : StoredBlockNode(2700)
    {
        const auto raw = node.chainman->m_blockman.ReadRawBlock(pos);
        bytes.assign(reinterpret_cast<const char*>(raw->data()), raw->size());

        RegisterBenchServerArgs();
        port = testlib::ClaimPort();
        const std::string port_arg{"-rpcport=" + std::to_string(port)};
        const char* argv[]{"bench", port_arg.c_str()};
        std::string error;
        command_line = std::make_unique<benchutil::CommandLineScope>(2, argv, error);
        if (!command_line->ok() || !InitHTTPServer(interrupt)) return;
        StartREST(std::any{&node});
        RegisterHTTPHandler("/mem/", false, [this](HTTPRequest* req, const std::string&) {
            req->WriteHeader("Content-Type", "application/octet-stream");
            req->WriteReply(200, bytes);
            return true;
        });
        StartHTTPServer();
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        ok = true;
    }
    ~Env()
    {
        if (ok) {
            InterruptHTTPServer();
            StopREST();
            UnregisterHTTPHandler("/mem/", false);
            StopHTTPServer();
        }
    }
    std::string Request(const std::string& target) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
};

void Serve(benchmark::State& state, bool from_memory)
{
    Env env;
    if (!env.ok) {
        benchutil::SkipRow(state, "server start failed");
        return;
    }
    const std::string target{from_memory ? "/mem/" : "/rest/block/" + env.block.GetHash().GetHex() + ".bin"};
    RunLoad(state, env.port, env.Request(target), BLOCK_REQUESTS_PER_CLIENT);
    state.SetBytesProcessed(int64_t(state.items_processed()) * int64_t(env.bytes.size()));
    state.counters["block_bytes"] = double(env.bytes.size());
}

void RestBlockBin16Clients(benchmark::State& state) { Serve(state, false); }
void ref_RestBlockBin16Clients(benchmark::State& state) { Serve(state, true); }

} // namespace

BENCHMARK(RestBlockBin16Clients)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ref_RestBlockBin16Clients)->UseRealTime()->Unit(benchmark::kMillisecond);
