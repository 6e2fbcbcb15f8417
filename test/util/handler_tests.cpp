/*
 * Checks that a handler's cleanup or disconnection takes effect once, whether through disconnect()
 * or destruction, and that repeating it is harmless. A short last test covers the echo interface.
 */
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::string_literals;

TEST(HandlerTests, CleanupRunsOnce)
{
    int calls{0};
    auto handler{interfaces::MakeCleanupHandler([&] { ++calls; })};
    handler->disconnect();
    EXPECT_EQ(calls, 1);
    handler->disconnect();
    handler.reset();
    EXPECT_EQ(calls, 1);

    calls = 0;
    // Destruction alone must run the cleanup.
    interfaces::MakeCleanupHandler([&] { ++calls; }).reset();
    EXPECT_EQ(calls, 1);

    // With no function to call, disconnecting and destroying must both pass quietly.
    auto empty{interfaces::MakeCleanupHandler({})};
    empty->disconnect();
    empty.reset();
}

TEST(HandlerTests, SignalHandlerStopsItsSlotOnly)
{
    boost::signals2::signal<void(int)> sig;
    int a{0}, b{0};
    auto ha{interfaces::MakeSignalHandler(sig.connect([&](int v) { a += v; }))};
    auto hb{interfaces::MakeSignalHandler(sig.connect([&](int v) { b += v; }))};
    sig(1);
    ha.reset(); // destroyed without disconnect()
    sig(10);
    // a saw the first signal only, while b got 1 + 10.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 11);

    hb->disconnect();
    hb->disconnect();
    sig(100);
    EXPECT_EQ(b, 11);
}

TEST(HandlerTests, SignalHandlerOutlivesSignal)
{
    std::unique_ptr<interfaces::Handler> handler;
    {
        boost::signals2::signal<void()> sig;
        handler = interfaces::MakeSignalHandler(sig.connect([] {}));
    }
    // The signal is already destroyed here, so the handler must cope with a connection whose
    // signal is gone.
    handler->disconnect();
    handler.reset();
}

TEST(HandlerTests, Echo)
{
    const auto echo{interfaces::MakeEcho()};
    // The s suffix keeps the bytes after the embedded zero.
    for (const std::string& s : {""s, "hello"s, "a\0b\xff"s}) EXPECT_EQ(echo->echo(s), s);
}
