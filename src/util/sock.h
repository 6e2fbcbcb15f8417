// Sock owns one operating-system socket and is the only way the node touches
// one. Every call is virtual so a connection can be driven through a
// substitute; the composite operations (WaitMany, SendComplete,
// RecvUntilTerminator, IsConnected) reach the socket only through the thin
// virtual calls.
//
// Linux: waiting is poll(), so descriptors past FD_SETSIZE work and every
// socket is selectable; sends carry MSG_NOSIGNAL so a peer that resets the
// connection costs an error, never SIGPIPE; accepted sockets are made
// non-blocking and close-on-exec in the accept itself; deadlines run on the
// steady clock, so mock time cannot stretch or cut them.
//
// Not thread-safe by itself: owners serialize Close, move assignment and
// destruction against all other use; concurrent waits and I/O on a shared
// socket are fine.
#ifndef VELTRIX_UTIL_SOCK_H
#define VELTRIX_UTIL_SOCK_H

#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include <sys/socket.h>
#include <sys/types.h>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET{-1};
inline constexpr int SOCKET_ERROR{-1};

// The errno of the last failed socket call on this thread.
inline int WSAGetLastError() { return errno; }

// Text of a socket error code: "%s (%d)", or "Unknown error (%d)".
std::string NetworkErrorString(int err);

class Sock
{
public:
    Sock() = delete;
    // Takes ownership of the descriptor.
    explicit Sock(SOCKET s);
    Sock(const Sock&) = delete;
    Sock(Sock&& other);
    virtual ~Sock();
    Sock& operator=(const Sock&) = delete;
    virtual Sock& operator=(Sock&& other);

    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Listen(int backlog) const;
    // A new non-blocking, close-on-exec socket, or null.
    virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    virtual bool SetNonBlocking() const;
    // Always true: poll() has no descriptor limit.
    virtual bool IsSelectable() const;

    using Event = uint8_t;
    static constexpr Event RECV = 0b001;
    static constexpr Event SEND = 0b010;
    static constexpr Event ERR = 0b100;

    virtual bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;

    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };

    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const { return s ? s->m_socket : std::hash<SOCKET>{}(-1); }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& lhs, const std::shared_ptr<const Sock>& rhs) const
        {
            if (lhs && rhs) return lhs->m_socket == rhs->m_socket;
            return !lhs && !rhs;
        }
    };
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    virtual bool WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    // Sends all of data within timeout or throws std::runtime_error.
    virtual void SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    virtual void SendComplete(std::span<const char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    // The text up to the first terminator (not included); bytes after it
    // stay in the socket. Throws std::runtime_error on any failure.
    virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                            CThreadInterrupt& interrupt, size_t max_data) const;
    virtual bool IsConnected(std::string& errmsg) const;

    bool operator==(SOCKET s) const { return m_socket == s; }
    SOCKET Get() const { return m_socket; }

protected:
    SOCKET m_socket;

private:
    void Close();
};

#endif // VELTRIX_UTIL_SOCK_H
