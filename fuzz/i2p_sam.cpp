// The I2P SAM client against a bridge played by the fuzzer: every socket the
// session opens reads its replies from the input. Listen, Accept and Connect
// end in success or failure, never a crash or an escaped exception.
#include <i2p.h>
#include <logging.h>
#include <netbase.h>
#include <util/fs.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "fuzz.h"
#include "temp_dir.h"
#include "fuzzed_sock.h"

namespace {
FuzzInput* g_input{nullptr};
fs::path g_key_file;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CreateSock = [](int, int, int) -> std::unique_ptr<Sock> {
        return g_input ? std::make_unique<FuzzedSock>(*g_input) : nullptr;
    };
    g_key_file = FuzzTempDir("veltrix_fuzz_i2p") / "i2p_private_key";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input{data, size};
    g_input = &input;
    const bool transient{input.Bool() || g_key_file.empty()};
    if (!transient) {
        // Each run starts without a key, or with one the fuzzer wrote.
        std::error_code ec;
        fs::remove(g_key_file, ec);
    }
    const Proxy bridge{LookupNumeric("127.0.0.1", 7656)};
    auto interrupt{std::make_shared<CThreadInterrupt>()};
    {
        auto session{transient ? std::make_unique<i2p::sam::Session>(bridge, interrupt)
                               : std::make_unique<i2p::sam::Session>(g_key_file, bridge, interrupt)};
        while (!input.empty()) {
            i2p::Connection conn;
            if (input.Bool()) {
                if (session->Listen(conn)) (void)session->Accept(conn);
            } else {
                CNetAddr to;
                (void)to.SetSpecial("kvrqvg6oljrjjwna65ji732eq2fixp3tgvsywgmyvna2jiwfvtjq.b32.i2p");
                bool proxy_error;
                (void)session->Connect(CService{to, input.Bool() ? uint16_t{0} : uint16_t{1}}, conn, proxy_error);
            }
        }
    }
    g_input = nullptr;
    return 0;
}
