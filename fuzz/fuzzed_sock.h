// A Sock whose peer is the fuzzer: every receive takes a chunk, an EAGAIN or
// the end of the stream from the input; sends succeed or fail as the input
// says. Waits return at once, so the time-outs of the clients never matter.
#ifndef VELTRIX_FUZZ_FUZZED_SOCK_H
#define VELTRIX_FUZZ_FUZZED_SOCK_H

#include <util/sock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"

// Plays the remote end of a connection without a real descriptor. Sends, connects and receives
// draw on the same FuzzInput, so the order of calls decides which bytes each one gets. Received
// chunks wait in a buffer until the caller has taken them all.
class FuzzedSock : public Sock
{
public:
    explicit FuzzedSock(FuzzInput& input) : Sock{INVALID_SOCKET}, m_input{input} {}

    ssize_t Send(const void*, size_t len, int) const override
    {
        // One value in 16 fails. Exhausted input reads as 0 and then false, so from there on each
        // send fails with ECONNRESET.
        if (m_input.IntegralInRange<uint8_t>(0, 15) == 0) {
            errno = m_input.Bool() ? EAGAIN : ECONNRESET;
            return -1;
        }
        return static_cast<ssize_t>(len);
    }

    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        if (m_pending.empty()) {
            // Without this, exhausted input would select case 0 and give EAGAIN forever, and since
            // Wait reports ready at once, a retrying caller would never stop.
            if (m_input.empty()) return 0;
            switch (m_input.IntegralInRange<uint8_t>(0, 15)) {
            case 0: errno = EAGAIN; return -1;
            case 1: errno = ECONNRESET; return -1;
            default: break;
            }
            m_pending = m_input.Bytes(600);
            if (m_pending.empty()) return 0;
        }
        // A 600-byte chunk read with len 256 comes out as 256, 256 and 88 bytes; a peek leaves the
        // chunk whole.
        const size_t n{std::min(len, m_pending.size())};
        std::memcpy(buf, m_pending.data(), n);
        if (!(flags & MSG_PEEK)) m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        return static_cast<ssize_t>(n);
    }

    int Connect(const sockaddr*, socklen_t) const override
    {
        if (m_input.IntegralInRange<uint8_t>(0, 15) == 0) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }

    int GetSockOpt(int, int, void* opt_val, socklen_t* opt_len) const override
    {
        std::memset(opt_val, 0, *opt_len);
        return 0;
    }
    int SetSockOpt(int, int, const void*, socklen_t) const override { return 0; }
    bool SetNonBlocking() const override { return true; }
    bool IsSelectable() const override { return true; }

    bool Wait(std::chrono::milliseconds, Event requested, Event* occurred = nullptr) const override
    {
        if (occurred) *occurred = requested;
        return true;
    }

    bool IsConnected(std::string& errmsg) const override
    {
        if (!m_pending.empty() || !m_input.empty()) return true;
        errmsg = "closed";
        return false;
    }

private:
    // Held by reference, so the caller's input must outlive the socket; const methods can still
    // advance it.
    FuzzInput& m_input;
    mutable std::vector<uint8_t> m_pending;
};

#endif // VELTRIX_FUZZ_FUZZED_SOCK_H
