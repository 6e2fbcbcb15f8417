// A subscription handed out by the node and wallet interfaces: the subscriber
// keeps the handler for as long as it wants notifications, and disconnect()
// or destruction ends them for good.
//
// Thread-safety: a handler may be disconnected or destroyed on any thread,
// also while its signal is being emitted elsewhere; emissions that start
// afterwards no longer reach the slot. One handler must not be disconnected
// and destroyed on two threads at once.
#ifndef VELTRIX_INTERFACES_HANDLER_H
#define VELTRIX_INTERFACES_HANDLER_H

#include <functional>
#include <memory>

namespace boost {
namespace signals2 {
class connection;
} // namespace signals2
} // namespace boost

namespace interfaces {

class Handler
{
public:
    virtual ~Handler() = default;

    // Ends the subscription; doing it again does nothing.
    virtual void disconnect() = 0;
};

// A handler that disconnects a Boost.Signals2 connection.
std::unique_ptr<Handler> MakeSignalHandler(boost::signals2::connection connection);

// A handler that runs `cleanup` once: at the first disconnect(), else at
// destruction. The function must not throw.
std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_HANDLER_H
