/*
 * Wraps one socket descriptor and builds timed, interruptible transfers on top of the plain system
 * calls. The thin calls pass straight through and leave their error in errno, which the transfer
 * loops read at once to tell a temporary condition from a failure. Those loops try the I/O first,
 * then check the deadline and the interrupt, and only then wait in poll(). The descriptor is the
 * sole state, and INVALID_SOCKET marks an object that owns nothing.
 */
#include <util/sock.h>

#include <logging.h>
#include <tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
// The four codes excluded here mean "not now" on a non-blocking socket or an interrupted call; the
// callers retry or carry on after them and give up on the rest.
bool IOErrorIsPermanent(int err)
{
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != EINPROGRESS;
}

using SteadyMs = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;
SteadyMs SteadyNow() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()); }

// Longest single wait inside a transfer loop. The interrupt is polled between waits, so this
// bounds how long a raised interrupt can go unnoticed there, about one second.
constexpr std::chrono::milliseconds MAX_WAIT_FOR_IO{1000};
} // namespace

std::string NetworkErrorString(int err)
{
    const char* desc = strerrordesc_np(err);
    // strerrordesc_np() returns null for a number it does not know, which must not reach the
    // std::string constructor.
    if (desc == nullptr) return tinyformat::format("Unknown error (%d)", err);
    std::string msg{desc};
    msg.erase(std::remove_if(msg.begin(), msg.end(), [](char c) { return c == '\n' || c == '\r'; }), msg.end());
    if (msg.size() > 255) msg.resize(255);
    return tinyformat::format("%s (%d)", msg, err);
}

Sock::Sock(SOCKET s) : m_socket{s} {}

// The source is left with INVALID_SOCKET, so its destructor does not close the descriptor that now
// belongs here.
Sock::Sock(Sock&& other) : m_socket{other.m_socket} { other.m_socket = INVALID_SOCKET; }

Sock::~Sock() { Close(); }

Sock& Sock::operator=(Sock&& other)
{
    // The descriptor held so far has to be closed before it is overwritten, or it would leak.
    Close();
    m_socket = other.m_socket;
    other.m_socket = INVALID_SOCKET;
    return *this;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    // A peer that closed must cost an error here, never SIGPIPE.
    return send(m_socket, data, len, flags | MSG_NOSIGNAL);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return recv(m_socket, buf, len, flags); }

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const { return connect(m_socket, addr, addr_len); }

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const { return bind(m_socket, addr, addr_len); }

int Sock::Listen(int backlog) const { return listen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    const SOCKET s = accept4(m_socket, addr, addr_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(s);
    } catch (...) {
        // Nothing owns the new descriptor yet if the allocation throws, so it is closed by hand
        // and the failure is reported like a failed accept.
        close(s);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const { return getsockname(m_socket, name, name_len); }

bool Sock::SetNonBlocking() const
{
    const int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags == -1) return false;
    // F_SETFL replaces the whole set of status flags, hence the read first: the flags already set
    // are kept.
    return fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::IsSelectable() const { return true; }

bool Sock::Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred) const
{
    // A non-owning key: the entry refers to this socket without owning it.
    std::shared_ptr<const Sock> shared{this, [](const Sock*) {}};
    // A single wait is a WaitMany() over a map of one entry, so a substitute that overrides
    // WaitMany() serves both. A timeout also returns true, with *occurred at 0; false means that
    // the wait itself failed.
    EventsPerSock events_per_sock{std::make_pair(shared, Events{requested})};
    if (!WaitMany(timeout, events_per_sock)) return false;
    if (occurred != nullptr) *occurred = events_per_sock.begin()->second.occurred;
    return true;
}

bool Sock::WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    std::vector<pollfd> pfds;
    pfds.reserve(events_per_sock.size());
    for (const auto& [sock, events] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        pollfd pfd{};
        pfd.fd = sock->m_socket;
        if (events.requested & RECV) pfd.events |= POLLIN;
        if (events.requested & SEND) pfd.events |= POLLOUT;
        pfds.push_back(pfd);
    }
    // poll() takes a negative timeout as "forever", so an overdue one becomes 0 and returns at
    // once; the upper end keeps the cast to int in range.
    const auto ms = std::clamp<int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
    if (poll(pfds.data(), pfds.size(), static_cast<int>(ms)) == SOCKET_ERROR) return false;

    // pfds was filled in the map's iteration order and the map has not been changed since, so
    // walking it again pairs each result with its own socket.
    size_t i = 0;
    for (auto& [sock, events] : events_per_sock) {
        const short re = pfds[i++].revents;
        events.occurred = 0;
        if (re & POLLIN) events.occurred |= RECV;
        if (re & POLLOUT) events.occurred |= SEND;
        // poll() reports these three whether requested or not, so ERR can occur for a caller that
        // asked only for RECV or SEND.
        if (re & (POLLERR | POLLHUP | POLLNVAL)) events.occurred |= ERR;
    }
    return true;
}

void Sock::SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    const auto deadline = SteadyNow() + timeout;
    size_t sent{0};
    for (;;) {
        // Empty data returns here without a send call.
        if (sent == data.size()) return;
        const ssize_t ret{Send(data.data() + sent, data.size() - sent, 0)};
        if (ret > 0) {
            // A short send is normal: after 300 of 1000 bytes the next round starts at offset 300
            // with 700 left.
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) break;
        } else {
            const int err{WSAGetLastError()};
            // A temporary error falls through to the checks below and to the wait for room in the
            // send buffer.
            if (IOErrorIsPermanent(err)) throw std::runtime_error(tinyformat::format("send(): %s", NetworkErrorString(err)));
        }
        const auto now = SteadyNow();
        // The deadline covers the transfer as a whole; progress does not extend it. On a throw,
        // part of the data may already be on its way, as the message tells.
        if (now >= deadline) {
            throw std::runtime_error(
                tinyformat::format("Send timeout (sent only %u of %u bytes before that)", sent, data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                tinyformat::format("Send interrupted (sent only %u of %u bytes before that)", sent, data.size()));
        }
        (void)Wait(std::min(deadline - now, MAX_WAIT_FOR_IO), SEND);
    }
}

void Sock::SendComplete(std::span<const char> data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt) const
{
    SendComplete(std::span{reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                      CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline = SteadyNow() + timeout;
    std::string data;
    bool terminator_found{false};
    char buf[512];

    for (;;) {
        // max_data limits the text collected before the terminator is found. Testing it first also
        // keeps the subtraction below from wrapping and peek_len above zero, since a zero-length
        // peek would look like a closed connection.
        if (data.size() >= max_data) {
            throw std::runtime_error(tinyformat::format("Received too many bytes without a terminator (%u)", data.size()));
        }
        const size_t peek_len = std::min(sizeof(buf), max_data - data.size());
        // Peeking leaves the bytes in the socket until it is known how many belong to this line;
        // whatever follows the terminator is for the next reader.
        const ssize_t peek_ret{Recv(buf, peek_len, MSG_PEEK)};
        switch (peek_ret) {
        case -1: {
            const int err{WSAGetLastError()};
            if (IOErrorIsPermanent(err)) throw std::runtime_error(tinyformat::format("recv(): %s", NetworkErrorString(err)));
            break;
        }
        case 0:
            throw std::runtime_error("Connection unexpectedly closed by peer");
        default: {
            const auto npeeked = static_cast<size_t>(peek_ret);
            const auto* end = std::find(buf, buf + npeeked, static_cast<char>(terminator));
            terminator_found = end != buf + npeeked;
            // With "ab\ncd" peeked and '\n' as terminator, try_len is 3: "ab\n" is consumed, "ab"
            // is appended and "cd" stays in the socket.
            const size_t try_len = terminator_found ? static_cast<size_t>(end - buf) + 1 : npeeked;
            const ssize_t read_ret{Recv(buf, try_len, 0)};
            // The bytes were just seen by the peek, so a shorter read means that something else,
            // such as a second reader, took them.
            if (read_ret < 0 || static_cast<size_t>(read_ret) != try_len) {
                throw std::runtime_error(tinyformat::format(
                    "recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes are available",
                    read_ret, try_len, npeeked));
            }
            data.append(buf, buf + (terminator_found ? try_len - 1 : try_len));
            if (terminator_found) return data;
        }
        }

        const auto now = SteadyNow();
        // Reached after a partial line as well as after a temporary error, so a peer that trickles
        // bytes cannot outlast the deadline.
        if (now >= deadline) {
            throw std::runtime_error(
                tinyformat::format("Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt) {
            throw std::runtime_error(
                tinyformat::format("Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        (void)Wait(std::min(deadline - now, MAX_WAIT_FOR_IO), RECV);
    }
}

bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    // The peek consumes nothing, so the probe leaves pending data for the real reader.
    switch (Recv(&c, sizeof(c), MSG_PEEK)) {
    case -1: {
        const int err = WSAGetLastError();
        // No data yet on an open connection gives EAGAIN, which counts as connected.
        if (!IOErrorIsPermanent(err)) return true;
        errmsg = NetworkErrorString(err);
        return false;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}

void Sock::Close()
{
    // Makes closing repeatable: moved-from objects and second calls end here.
    if (m_socket == INVALID_SOCKET) return;
    if (close(m_socket) == SOCKET_ERROR) {
        LogWarning("Error closing socket %d: %s\n", m_socket, NetworkErrorString(WSAGetLastError()));
    }
    m_socket = INVALID_SOCKET;
}
