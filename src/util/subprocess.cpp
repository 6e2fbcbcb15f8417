#include <util/subprocess.h>

#include <util/check.h>
#include <util/strencodings.h>
#include <util/syserror.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace subprocess {

OSError::OSError(const std::string& context, int err_code)
    : std::runtime_error{context + ": " + SysErrorString(err_code)}
{
}

CalledProcessError::CalledProcessError(int code, const std::string& message)
    : std::runtime_error{message}, retcode{code}
{
}

std::string get_last_error(int code)
{
    if (code == 0) return {};
    if (const char* msg{strerrordesc_np(code)}) return msg;
    return "Unknown error " + std::to_string(code);
}

size_t read_all(int fd, std::vector<char>& buf)
{
    Assert(!buf.empty());
    size_t total{0};
    while (true) {
        if (total == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n{::read(fd, buf.data() + total, buf.size() - total)};
        if (n > 0) {
            total += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    buf.resize(total);
    return total;
}

namespace detail {

bool IsValidUtf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t len{Utf8CharLength(text)};
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

int DecodeWaitStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace detail

namespace {

void CloseFd(int& fd)
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

void MakePipe(int& read_end, int& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError("CreatePipe", errno);
    read_end = fds[0];
    write_end = fds[1];
}

// Writes all of `data` to a pipe, stopping quietly when the reader has gone.
// SIGPIPE is blocked meanwhile and a SIGPIPE that our write raised is taken
// back, so a child that exits early cannot kill a process that has left
// SIGPIPE at its default.
void WriteAll(int fd, std::string_view data)
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending{sigismember(&pending, SIGPIPE) == 1};

    int error{0};
    bool broken{false};
    while (!data.empty()) {
        const ssize_t n{::write(fd, data.data(), data.size())};
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno == EPIPE) {
                broken = true;
            } else if (errno != EINVAL) {
                error = errno;
            }
            break;
        }
    }
    if (broken && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0) throw OSError("fwrite error", error);
}

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    int init_error{posix_spawn_file_actions_init(&actions)};
    ~SpawnFileActions()
    {
        if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    int init_error{posix_spawnattr_init(&attr)};
    ~SpawnAttr()
    {
        if (init_error == 0) posix_spawnattr_destroy(&attr);
    }
};

[[noreturn]] void ThrowSpawnError(int code)
{
    throw CalledProcessError(code, "CreateProcess failed: " + get_last_error(code));
}

} // namespace

Popen::Popen(const std::vector<std::string>& args) : m_args{args}
{
    Assert(!m_args.empty());
    for (const auto& arg : m_args) {
        // A zero byte would silently cut the argument short.
        if (arg.find('\0') != std::string::npos) throw std::range_error("argument holds a zero byte");
        if (!detail::IsValidUtf8(arg)) throw std::range_error("wstring_convert::from_bytes");
    }
    try {
        MakePipe(m_in_read, m_in_write);
        MakePipe(m_out_read, m_out_write);
        MakePipe(m_err_read, m_err_write);
        execute_process();
    } catch (...) {
        for (int* fd : {&m_in_read, &m_in_write, &m_out_read, &m_out_write, &m_err_read, &m_err_write}) {
            CloseFd(*fd);
        }
        throw;
    }
}

void Popen::execute_process()
{
    SpawnFileActions fa;
    if (fa.init_error != 0) ThrowSpawnError(fa.init_error);
    SpawnAttr sa;
    if (sa.init_error != 0) ThrowSpawnError(sa.init_error);

    int rc{posix_spawn_file_actions_adddup2(&fa.actions, m_in_read, STDIN_FILENO)};
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, m_out_write, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, m_err_write, STDERR_FILENO);
    if (rc != 0) ThrowSpawnError(rc);

    // We ignore SIGPIPE and threads may block signals; the child starts with
    // neither, as a program started from a shell would.
    sigset_t default_set;
    sigemptyset(&default_set);
    sigaddset(&default_set, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    rc = posix_spawnattr_setsigdefault(&sa.attr, &default_set);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) ThrowSpawnError(rc);

    std::vector<char*> argv;
    argv.reserve(m_args.size() + 1);
    for (auto& arg : m_args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid;
    rc = posix_spawnp(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) ThrowSpawnError(rc);
    m_pid = pid;

    // Only the child may hold these now, so our reads end when it is done.
    CloseFd(m_in_read);
    CloseFd(m_out_write);
    CloseFd(m_err_write);
}

void Popen::send(const char* msg, size_t length)
{
    if (m_in_write == -1 || length == 0) return;
    m_pending_input.append(msg, length);
}

void Popen::close_input()
{
    CloseFd(m_in_write);
    m_pending_input.clear();
    m_pending_input.shrink_to_fit();
}

std::pair<OutBuffer, ErrBuffer> Popen::communicate(const char* msg, size_t length)
{
    OutBuffer out;
    ErrBuffer err;
    out.buf.resize(m_out_buf_cap);
    err.buf.resize(m_err_buf_cap);
    std::future<size_t> out_reader;
    std::future<size_t> err_reader;
    try {
        out_reader = std::async(std::launch::async, [fd = m_out_read, &out] { return read_all(fd, out.buf); });
        err_reader = std::async(std::launch::async, [fd = m_err_read, &err] { return read_all(fd, err.buf); });
        if (m_in_write != -1) {
            if (msg != nullptr && length > 0) m_pending_input.append(msg, length);
            WriteAll(m_in_write, m_pending_input);
        }
    } catch (...) {
        // The child must see the end of its input, or the readers we wait for
        // while unwinding might never end.
        close_input();
        throw;
    }
    close_input();
    out.length = out_reader.get();
    err.length = err_reader.get();
    return {std::move(out), std::move(err)};
}

int Popen::wait()
{
    if (m_waited) return m_exit_code;
    int status;
    while (true) {
        const pid_t r{::waitpid(m_pid, &status, 0)};
        if (r == m_pid) break;
        if (r == -1 && errno == EINTR) continue;
        throw OSError("Unexpected return code from WaitForSingleObject", r == -1 ? errno : 0);
    }
    m_waited = true;
    m_exit_code = detail::DecodeWaitStatus(status);
    return m_exit_code;
}

Popen::~Popen()
{
    close_input();
    CloseFd(m_out_read);
    CloseFd(m_err_read);
    if (!m_waited) {
        int status;
        while (::waitpid(m_pid, &status, 0) == -1 && errno == EINTR) {
        }
    }
}

} // namespace subprocess
