// Runs a function in a forked child and returns what it reported as text,
// for tests that change process-wide state (a network namespace) the test
// binary must not keep. The child's exit status is checked by the caller.
// RunTestInChild runs a whole test body that way.
#ifndef VELTRIX_TEST_NET_CHILD_RUN_H
#define VELTRIX_TEST_NET_CHILD_RUN_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace nettest {

struct ChildResult {
    int status{-1};
    std::string text;
    bool Succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A child that hangs is ended by its alarm, so the parent's wait ends too.
constexpr unsigned CHILD_WATCHDOG_SECONDS{120};

inline ChildResult RunInChild(const std::function<std::string()>& body)
{
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid{fork()};
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(CHILD_WATCHDOG_SECONDS);
        const std::string text{body()};
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) r.text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (waitpid(pid, &r.status, 0) != pid) r.status = -1;
    return r;
}

// Runs a test body in a forked child, so that what it leaves in process-wide
// state dies with the child: stopping a connection manager raises the
// SOCKS5 abort, which nothing clears. The child's failures are printed as
// usual; the test fails when the child failed and is skipped when it skipped.
inline void RunTestInChild(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid{fork()};
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        alarm(CHILD_WATCHDOG_SECONDS);
        body();
        const ::testing::TestResult& result{*::testing::UnitTest::GetInstance()->current_test_info()->result()};
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(result.Failed() ? 1 : result.Skipped() ? 2 : 0);
    }
    int status{0};
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "the test's child process still ran after " << CHILD_WATCHDOG_SECONDS << " s and was ended";
    ASSERT_TRUE(WIFEXITED(status)) << "the test's child process ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "skipped in its child process";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in its child process";
}

} // namespace nettest

#endif // VELTRIX_TEST_NET_CHILD_RUN_H
