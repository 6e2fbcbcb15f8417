// Child-process runner for the external signer client: starts a program from
// an argument vector (no shell: nothing is split, expanded or redirected), with
// its standard input, output and error on pipes to this process, feeds its
// input, collects both outputs whole and returns its exit status.
//
// Use: construct, send() the request, communicate(), wait(), destroy. Both
// output readers run before any input is written, so a child that answers
// before it has read everything cannot deadlock against us. The child
// inherits our environment and working directory; SIGPIPE is reset to its
// default and the signal mask emptied for it.
//
// Failures are exceptions: OSError for pipe and wait failures,
// CalledProcessError when the program cannot be started, std::range_error for
// an argument that cannot be passed (not valid UTF-8, or holding a zero byte).
//
// Thread-safety: one Popen belongs to one thread. Several runners may be used
// on different threads at once; pipe ends are close-on-exec, so no child
// inherits another runner's pipes.
#ifndef VELTRIX_UTIL_SUBPROCESS_H
#define VELTRIX_UTIL_SUBPROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace subprocess {

// A failed system call; the message is "<context>: <SysErrorString(err)>".
class OSError : public std::runtime_error
{
public:
    OSError(const std::string& context, int err_code);
};

// The program could not be started (for example, it does not exist).
// `retcode` is the errno value of the failure.
class CalledProcessError : public std::runtime_error
{
public:
    CalledProcessError(int code, const std::string& message);
    int retcode;
};

// What communicate() read from one output: `buf` holds exactly `length` bytes.
struct OutBuffer {
    std::vector<char> buf;
    size_t length{0};
};
struct ErrBuffer {
    std::vector<char> buf;
    size_t length{0};
};

// The C library's message for an errno value; empty for 0.
std::string get_last_error(int code);

// Reads `fd` to its end into `buf`, whose size on entry (never zero) is the
// first read's size; the buffer doubles each time it fills. A read error ends
// the reading like the end of the stream. On return `buf` holds exactly the
// bytes read, and their count is returned.
size_t read_all(int fd, std::vector<char>& buf);

namespace detail {
// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The exit code that a waitpid() status stands for: the exit status, or
// 128 + N for a child killed by signal N (as a shell reports it).
int DecodeWaitStatus(int status);
} // namespace detail

class Popen
{
public:
    // Starts `args[0]` (looked up in PATH when it has no slash) with `args`
    // as its argument vector. An empty vector is a programming error.
    explicit Popen(const std::vector<std::string>& args);
    // Closes the child's input and our read ends (a child still writing gets
    // SIGPIPE), then waits for the child if wait() has not: destroying a
    // runner whose child ignores both blocks until the child ends.
    ~Popen();

    Popen(const Popen&) = delete;
    Popen& operator=(const Popen&) = delete;

    // Queues bytes for the child's standard input; they are written by
    // communicate(). Does nothing once the input has been closed.
    void send(const char* msg, size_t length);
    void send(std::string_view msg) { send(msg.data(), msg.size()); }

    // Starts one reader per output, writes the queued input and then `msg`,
    // closes the child's input and returns everything the child wrote when
    // both outputs have ended (that is, when the child and every process that
    // inherited its outputs have closed them). A child that exits without
    // reading its input is no error.
    std::pair<OutBuffer, ErrBuffer> communicate(const char* msg = nullptr, size_t length = 0);

    // Waits for the child and returns its exit code; a child killed by signal
    // N reads as 128 + N. Call after communicate(); a second call returns the
    // same code without waiting again.
    int wait();

    pid_t pid() const { return m_pid; }

private:
    void execute_process();
    void close_input();

    std::vector<std::string> m_args;
    // Our ends of the three pipes (-1 once closed) and the child's ends,
    // which are closed as soon as the child has started.
    int m_in_write{-1};
    int m_out_read{-1};
    int m_err_read{-1};
    int m_in_read{-1};
    int m_out_write{-1};
    int m_err_write{-1};
    std::string m_pending_input;
    static constexpr size_t m_out_buf_cap{8192};
    static constexpr size_t m_err_buf_cap{8192};
    pid_t m_pid{-1};
    bool m_waited{false};
    int m_exit_code{-1};
};

} // namespace subprocess

#endif // VELTRIX_UTIL_SUBPROCESS_H
