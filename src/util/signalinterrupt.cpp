#include <util/signalinterrupt.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

static_assert(std::atomic<bool>::is_always_lock_free, "raising from a signal handler needs a lock-free flag");

namespace util {

SignalInterrupt::SignalInterrupt()
{
    // Non-blocking so that a raise can never stall and a drain never waits.
    m_event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_event_fd == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SignalInterrupt::~SignalInterrupt()
{
    close(m_event_fd);
}

SignalInterrupt::operator bool() const
{
    return m_flag.load();
}

bool SignalInterrupt::operator()()
{
    // May run inside a signal handler: keep the interrupted code's errno.
    const int saved_errno{errno};
    m_flag.store(true);
    const uint64_t one{1};
    bool ok;
    while (true) {
        const ssize_t n{write(m_event_fd, &one, sizeof(one))};
        if (n == static_cast<ssize_t>(sizeof(one))) {
            ok = true;
            break;
        }
        if (n == -1 && errno == EINTR) continue;
        // EAGAIN means the counter is saturated: a wake-up is pending anyway.
        ok = n == -1 && errno == EAGAIN;
        break;
    }
    errno = saved_errno;
    return ok;
}

bool SignalInterrupt::wait()
{
    // The flag is set before the eventfd is written, so "readable" with the
    // flag clear only means a raise that reset() withdrew: drain and go on.
    while (!m_flag.load()) {
        pollfd pfd{m_event_fd, POLLIN, 0};
        const int r{poll(&pfd, 1, -1)};
        if (r == -1) {
            if (errno == EINTR) continue;
            return false;
        }
        if (pfd.revents & (POLLERR | POLLNVAL)) return false;
        if (!m_flag.load()) {
            uint64_t counter;
            if (read(m_event_fd, &counter, sizeof(counter)) == -1 && errno != EAGAIN && errno != EINTR) return false;
        }
    }
    return true;
}

bool SignalInterrupt::reset()
{
    if (*this && !wait()) return false;
    // Clear before draining: a raise in between then stays visible as the flag.
    m_flag.store(false);
    uint64_t counter;
    if (read(m_event_fd, &counter, sizeof(counter)) == -1 && errno != EAGAIN) return false;
    return true;
}

} // namespace util
