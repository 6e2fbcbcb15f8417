// The SOCKS5 client against a proxy played by the fuzzer: whatever it
// answers, the handshake ends in success or failure, never a crash.
#include <logging.h>
#include <netbase.h>

#include <string>

#include "fuzz.h"
#include "fuzzed_sock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input{data, size};
    const std::string dest{input.String(300)};
    const uint16_t port{input.Integral<uint16_t>()};
    ProxyCredentials creds{input.String(300), input.String(300)};
    const bool with_creds{input.Bool()};
    FuzzedSock sock{input};
    (void)Socks5(dest, port, with_creds ? &creds : nullptr, sock);
    return 0;
}
