// Runs a function in a forked child and returns what it reported as text,
// for tests that change process-wide state (a network namespace) the test
// binary must not keep. The child's exit status is checked by the caller.
#ifndef VELTRIX_TEST_NET_CHILD_RUN_H
#define VELTRIX_TEST_NET_CHILD_RUN_H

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

} // namespace nettest

#endif // VELTRIX_TEST_NET_CHILD_RUN_H
