// The Tor control connection fed a reply stream in random splits, with the
// controller's reply handlers queued behind it. No socket: the bytes go
// straight to the line reader. -torpassword is set so no handler opens a
// file named by the input (a cookie path could name a FIFO).
#include <chainparams.h>
#include <common/args.h>
#include <torcontrol.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz.h"
#include "temp_dir.h"

class TorControlConnectionTester
{
public:
    static void Queue(TorControlConnection& conn, TorControlConnection::ReplyHandlerCB handler)
    {
        conn.m_reply_handlers.push_back(std::move(handler));
    }
    static size_t Queued(const TorControlConnection& conn) { return conn.m_reply_handlers.size(); }
};

namespace {
struct event_base* g_base{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string templ{fs::PathToUtf8(FuzzTempDir("veltrix_fuzz_tor"))};
    fs::create_directories(fs::PathFromUtf8(templ) / "regtest");
    SelectParams(ChainType::REGTEST);
    g_args.ForceSetArg("-datadir", templ);
    g_args.ForceSetArg("-torpassword", "fuzz");
    g_args.ForceSetArg("-onion", "127.0.0.1:9050"); // no proxy change from GETINFO replies
    g_base = event_base_new();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_base) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    // No control address: no socket is made (a freed socket event would only
    // close its socket inside an event loop that never runs here).
    TorController ctrl{g_base, "", DefaultOnionServiceTarget(18445)};
    TorControlConnection conn{g_base};
    size_t calls{0};
    for (int i = 0; i < 8; ++i) {
        const int which{in.IntegralInRange<int>(0, 4)};
        TorControlConnectionTester::Queue(conn, [&ctrl, &calls, which](TorControlConnection& c, const TorControlReply& r) {
            ++calls;
            Assert(r.code >= -99 && r.code <= 999);
            switch (which) {
            case 0: ctrl.protocolinfo_cb(c, r); break;
            case 1: ctrl.authchallenge_cb(c, r); break;
            case 2: ctrl.auth_cb(c, r); break;
            case 3: ctrl.add_onion_cb(c, r); break;
            default: ctrl.get_socks_cb(c, r); break;
            }
        });
    }
    struct evbuffer* buf{evbuffer_new()};
    bool open{true};
    while (open && !in.empty()) {
        const std::vector<uint8_t> chunk{in.Bytes(in.IntegralInRange<size_t>(1, 300))};
        evbuffer_add(buf, chunk.data(), chunk.size());
        open = conn.ProcessInput(buf);
        Assert(open || evbuffer_get_length(buf) > TOR_MAX_LINE_LENGTH);
        Assert(evbuffer_get_length(buf) <= TOR_MAX_LINE_LENGTH || !open);
    }
    Assert(calls + TorControlConnectionTester::Queued(conn) == 8);
    evbuffer_free(buf);
    return 0;
}
