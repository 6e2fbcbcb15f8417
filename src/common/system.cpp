#include <common/system.h>

#include <common/constants.h>
#include <logging.h>
#include <util/strencodings.h>
#include <util/subprocess.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <thread>

#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>

extern char** environ;

namespace {
// Spawns /bin/sh -c `command` with our standard streams and waits for it.
// Returns its exit code as DecodeWaitStatus gives it, or -1 when it could not
// be started or waited for.
int RunShell(const std::string& command)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    // The command starts as from a login shell: SIGPIPE at its default and no
    // signal blocked, whatever this process does with them.
    sigset_t default_set;
    sigemptyset(&default_set);
    sigaddset(&default_set, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    int rc{posix_spawnattr_setsigdefault(&attr, &default_set)};
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string sh{"/bin/sh"}, dash_c{"-c"}, cmd{command};
    char* argv[]{sh.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid{-1};
    if (rc == 0) rc = posix_spawn(&pid, sh.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;

    int status;
    while (true) {
        const pid_t r{::waitpid(pid, &status, 0)};
        if (r == pid) return subprocess::detail::DecodeWaitStatus(status);
        if (r == -1 && errno == EINTR) continue;
        return -1;
    }
}
} // namespace

void SetupEnvironment()
{
    // A locale in the environment that the C++ library cannot load makes
    // every later locale lookup throw; C.UTF-8 always exists. Only checked:
    // switching the C locale would change how numbers are printed.
    try {
        (void)std::locale("");
    } catch (const std::runtime_error&) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
    }
    ::umask(077);
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

bool SetupNetworking()
{
    return true;
}

int GetNumCores()
{
    // Sets beyond CPU_SETSIZE processors need a larger mask; EINVAL says the
    // one we passed was too small.
    for (int ncpus{CPU_SETSIZE}; ncpus <= (1 << 20); ncpus *= 2) {
        cpu_set_t* set{CPU_ALLOC(ncpus)};
        if (set == nullptr) break;
        const size_t size{CPU_ALLOC_SIZE(ncpus)};
        CPU_ZERO_S(size, set);
        const int rc{::sched_getaffinity(0, size, set)};
        const int err{errno};
        const int count{rc == 0 ? CPU_COUNT_S(size, set) : 0};
        CPU_FREE(set);
        if (rc == 0) return std::max(count, 1);
        if (err != EINVAL) break;
    }
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

std::optional<uint64_t> GetTotalRAM()
{
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::chrono::steady_clock::duration GetUptime()
{
    return std::chrono::steady_clock::now() - g_process_start_time;
}

void runCommand(const std::string& strCommand)
{
    if (strCommand.empty()) return;
    // The shell would see the command cut at a zero byte.
    if (strCommand.find('\0') != std::string::npos) {
        LogWarning("runCommand error: command holds a zero byte, not run: %s", SanitizeString(strCommand));
        return;
    }
    if (!subprocess::detail::IsValidUtf8(strCommand)) {
        LogWarning("runCommand error: command is not valid UTF-8, not run: %s", SanitizeString(strCommand));
        return;
    }
    const int nErr{RunShell(strCommand)};
    if (nErr != 0) {
        LogWarning("runCommand error: system(%s) returned %d", strCommand, nErr);
    }
}
