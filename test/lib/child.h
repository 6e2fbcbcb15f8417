// Test-only child processes: a forked copy of the test that runs a body and
// reports through its exit status and a pipe each way. For what may happen
// once per process (the shutdown signal, the start-up sequence).
#ifndef VELTRIX_TEST_LIB_CHILD_H
#define VELTRIX_TEST_LIB_CHILD_H

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testlib {

inline constexpr unsigned CHILD_WATCHDOG_SECONDS{180};

namespace detail {
// The watchdog's end: the stacks of every thread on standard error (through
// gdb, where it is installed), so that a hang says where it hung; then the
// child ends by the alarm as before. Only async-signal-safe calls.
inline void DumpStacksAndEnd(int sig)
{
    static const char said[]{"\ntest child: still running when its watchdog fired; its threads:\n"};
    [[maybe_unused]] ssize_t w{write(STDERR_FILENO, said, sizeof said - 1)};
    char pid[24];
    char* p{pid + sizeof pid};
    *--p = '\0';
    unsigned long n{static_cast<unsigned long>(getpid())};
    do {
        *--p = static_cast<char>('0' + n % 10);
    } while ((n /= 10) != 0);
    const pid_t dumper{fork()};
    if (dumper == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        char gdb[]{"/usr/bin/gdb"}, at[]{"-p"}, batch[]{"-batch"}, nx[]{"-nx"}, ex[]{"-ex"}, bt[]{"thread apply all bt"};
        char* const argv[]{gdb, nx, batch, at, p, ex, bt, nullptr};
        char* const envp[]{nullptr};
        execve(gdb, argv, envp);
        _exit(127);
    }
    if (dumper > 0) waitpid(dumper, nullptr, 0);
    signal(sig, SIG_DFL);
    raise(sig);
}
} // namespace detail

// A child process with a pipe each way. The child body's result is its exit
// status; a watchdog alarm turns a hang into a failure instead of a stuck run.
// It is generous, below the test's own time-out: a child's syncs can stall
// for tens of seconds on a disk that a build beside it keeps busy.
class Child
{
public:
    explicit Child(const std::function<int(int in_fd, int out_fd)>& body)
    {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            signal(SIGALRM, detail::DumpStacksAndEnd);
            alarm(CHILD_WATCHDOG_SECONDS);
            _exit(body(to_child[0], from_child[1]));
        }
        close(to_child[0]);
        close(from_child[1]);
        m_out = to_child[1];
        m_in = from_child[0];
    }
    ~Child()
    {
        close(m_in);
        close(m_out);
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    void Send(char c) { ASSERT_EQ(write(m_out, &c, 1), 1); }
    // The next byte from the child, or 0 at end of stream.
    char Receive()
    {
        char c{0};
        return read(m_in, &c, 1) == 1 ? c : 0;
    }
    // Everything the child writes until it closes its end.
    std::string ReceiveAll()
    {
        std::string all;
        for (char c; (c = Receive()) != 0;) all += c;
        return all;
    }
    void Signal(int sig) { ASSERT_EQ(kill(m_pid, sig), 0); }
    // The exit status, or -1 when the child ended by a signal.
    int Wait()
    {
        int status{0};
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid{-1};
    int m_in{-1}, m_out{-1};
    bool m_reaped{false};
};

inline bool Put(int fd, char c) { return write(fd, &c, 1) == 1; }
inline char Get(int fd)
{
    char c{0};
    return read(fd, &c, 1) == 1 ? c : 0;
}

// Everything written to fd until the other end closes.
inline std::string GetAll(int fd)
{
    std::string all;
    for (char c; (c = Get(fd)) != 0;) all += c;
    return all;
}

inline bool PutAll(int fd, const std::string& text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_CHILD_H
