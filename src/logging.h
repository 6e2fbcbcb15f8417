// The process-wide logger and the log calls.
//
// Every message of every thread goes through one VeltrixLog::Logger, reached
// through LogInstance(). A log call (LogInfo, LogWarning, LogError, LogDebug,
// LogTrace, LogPrintLevel) formats its message and hands a LogRecord to the
// logger, which decides whether it is written, composes the line
//
//     [*] 2026-01-02T03:04:05.123456Z (mocktime: ...) [thread] [file.cpp:12] [func] [net:info] message
//
// (each piece but the message optional) and writes it to standard output, the
// print callbacks and the debug log file. Until StartLogging() every line is
// kept in a bounded early buffer and written out, with the time it was logged,
// when logging starts. An optional rate limiter keeps a source location that
// logs too much out of the file for the rest of a time window.
//
// Info, warning and error lines are always formatted. Debug and trace lines of
// a category that is switched off cost one atomic load: their arguments are
// never evaluated. Text from outside (peer strings, RPC parameters, file and
// wallet names) goes through SanitizeString before it is logged; the logger
// itself only escapes control characters.
//
// Thread-safe: log calls and every Logger operation may come from any thread.
// A line is composed and written under the logger's lock, so outputs never
// interleave. That lock is not recursive: a print callback runs with it held
// and must not log. The layout switches (m_print_to_console ... m_file_path)
// are set by start-up before StartLogging() and not changed afterwards.
#ifndef VELTRIX_LOGGING_H
#define VELTRIX_LOGGING_H

#include <tinyformat.h>
#include <util/fs.h>
#include <util/string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Whether network code may put peer addresses into log lines (-logips).
extern bool g_log_ips;

namespace VeltrixLog {

// Debug categories, one bit each. ALL marks a line without a category; as a
// name lookup result it means every category. Bit 24 names none.
enum LogFlags : uint64_t {
    NONE = 0,
    NET = uint64_t{1} << 0,
    TOR = uint64_t{1} << 1,
    MEMPOOL = uint64_t{1} << 2,
    HTTP = uint64_t{1} << 3,
    BENCH = uint64_t{1} << 4,
    ZMQ = uint64_t{1} << 5,
    WALLETDB = uint64_t{1} << 6,
    RPC = uint64_t{1} << 7,
    ESTIMATEFEE = uint64_t{1} << 8,
    ADDRMAN = uint64_t{1} << 9,
    SELECTCOINS = uint64_t{1} << 10,
    REINDEX = uint64_t{1} << 11,
    CMPCTBLOCK = uint64_t{1} << 12,
    RAND = uint64_t{1} << 13,
    PRUNE = uint64_t{1} << 14,
    PROXY = uint64_t{1} << 15,
    MEMPOOLREJ = uint64_t{1} << 16,
    LIBEVENT = uint64_t{1} << 17,
    COINDB = uint64_t{1} << 18,
    QT = uint64_t{1} << 19,
    LEVELDB = uint64_t{1} << 20,
    VALIDATION = uint64_t{1} << 21,
    I2P = uint64_t{1} << 22,
    IPC = uint64_t{1} << 23,
    BLOCKSTORAGE = uint64_t{1} << 25,
    TXRECONCILIATION = uint64_t{1} << 26,
    SCAN = uint64_t{1} << 27,
    TXPACKAGES = uint64_t{1} << 28,
    KERNEL = uint64_t{1} << 29,
    PRIVATEBROADCAST = uint64_t{1} << 30,
    ALL = ~uint64_t{0},
};

enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

} // namespace VeltrixLog

// The category tables: name to bit (byte-wise name order) and bit to name,
// 30 entries each. Built before main() and never destroyed, so code running
// in other static destructors can still log. Static initialisers of other
// files must not read these references (they may not be bound yet); the
// logger's own functions are safe at any time.
extern const std::map<std::string, VeltrixLog::LogFlags, std::less<>>& LOG_CATEGORIES_BY_NAME;
extern const std::unordered_map<VeltrixLog::LogFlags, std::string>& LOG_CATEGORIES_BY_FLAG;

// Where a log call stands: the caller's bare function name (its __func__) and
// the compiler's location of the call. The default argument is evaluated at
// the caller, so SourceLocation{__func__} captures the call site. The file
// name is relative to src/ ("./logging.cpp"). A default-made location has no
// data: empty file name, line 0.
class SourceLocation
{
public:
    SourceLocation() = default;
    explicit SourceLocation(std::string_view func, std::source_location loc = std::source_location::current())
        : m_func{func}, m_loc{loc} {}
    // The place loc names, with the bare name of its function.
    static SourceLocation Of(const std::source_location& loc);

    std::string_view file_name() const { return m_loc.file_name(); }
    std::uint_least32_t line() const { return m_loc.line(); }
    std::string_view function_name_short() const { return m_func; }

private:
    std::string_view m_func;
    std::source_location m_loc;
};

// A format string with the place of the call that passed it. A helper that
// logs on its callers' behalf takes one, so that the rate limiter keeps a
// budget per call site, not one for the helper's own log call. The default
// argument is evaluated at the caller, as SourceLocation's is.
template <unsigned num_params>
struct LocatedFormatString {
    util::ConstevalFormatString<num_params> fmt;
    std::source_location loc;

    consteval LocatedFormatString(const char* str, std::source_location caller = std::source_location::current())
        : fmt{str}, loc{caller}
    {
    }
};

// What a log call hands to the logger.
struct LogRecord {
    VeltrixLog::LogFlags category;
    VeltrixLog::Level level;
    bool should_ratelimit;
    SourceLocation source_loc;
    std::string message;
};

// Budgets of the rate limiter are kept per file name and line; the function
// name and the column play no part.
struct SourceLocationHasher {
    size_t operator()(const SourceLocation& loc) const noexcept;
};
struct SourceLocationEqual {
    bool operator()(const SourceLocation& a, const SourceLocation& b) const noexcept
    {
        return a.line() == b.line() && a.file_name() == b.file_name();
    }
};

namespace VeltrixLog {

// Control bytes (0x00-0x1f but newline, and 0x7f) become "\x%02x", so a
// message cannot forge terminal sequences; UTF-8 passes unchanged.
std::string LogEscapeMessage(std::string_view str);

// Gives every source location a byte budget per time window. A location that
// exceeds it is kept out of the debug log file (not the console or the
// callbacks) until the window ends; while any location is suppressed every
// line carries the marker "[*] ". Reset() starts the next window and reports
// what each suppressed location dropped.
// Thread-safe. Consume() runs under the logger's lock and takes m_mutex
// inside it; Reset() takes only m_mutex and logs after releasing it.
class LogRateLimiter
{
public:
    // Arranges for a task to run every period (CScheduler::scheduleEvery).
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

    enum class Status {
        UNSUPPRESSED = 0,
        NEWLY_SUPPRESSED = 1,
        STILL_SUPPRESSED = 2,
    };

    struct Stats {
        uint64_t m_available_bytes;
        uint64_t m_dropped_bytes{0};

        explicit Stats(uint64_t max_bytes) : m_available_bytes{max_bytes} {}
        // Charges bytes; false (and counts them as dropped) once they do not fit.
        bool Consume(uint64_t bytes);
    };

    // The limiter, with Reset() scheduled every window through the scheduler
    // function. The task holds only a weak reference: once the limiter is
    // gone it does nothing. An empty function throws std::bad_function_call.
    static std::shared_ptr<LogRateLimiter> Create(SchedulerFunction&& scheduler_func, uint64_t max_bytes,
                                                  std::chrono::seconds reset_window);

    LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window);

    // Charges the finished line's length to its location.
    Status Consume(const SourceLocation& source_loc, const std::string& str);
    // Forgets every budget, clears the suppression flag, then logs a
    // "Restarting logging from" warning for each location that dropped bytes.
    void Reset();
    bool SuppressionsActive() const { return m_suppression_active; }

    const uint64_t m_max_bytes;
    const std::chrono::seconds m_reset_window;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<SourceLocation, Stats, SourceLocationHasher, SourceLocationEqual> m_source_locations;
    std::atomic<bool> m_suppression_active{false};
};

class Logger
{
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using PrintCallback = std::function<void(const std::string&)>;
    using CallbackHandle = std::list<PrintCallback>::iterator;

    // One line logged before StartLogging(): the message already escaped,
    // with the moment and thread it came from.
    struct BufferedLog {
        SystemTime now;
        std::chrono::seconds mocktime;
        std::string str;
        std::string threadname;
        SourceLocation source_loc;
        LogFlags category;
        Level level;
    };

    Logger() = default;
    // Closes the file; the process-wide logger itself is never destroyed.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Logs (or buffers) one message; takes the lock.
    void LogPrintStr(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level,
                     bool should_ratelimit);

    // Under the lock: buffering, or any output switched on.
    bool Enabled() const;

    // Opens the debug log file (when m_print_to_file), ends buffering and
    // writes the buffered lines out. False, still buffering and nothing lost,
    // when the file cannot be opened. Runs once (until Disconnect()).
    bool StartLogging();
    // Switches file and console off and ends buffering: every later line is
    // dropped at once. Only while buffering and without callbacks.
    bool DisableLogging();
    // Closes the file, drops callbacks and buffered lines and goes back to
    // buffering; switches, categories, levels and the limiter stay.
    void Disconnect();
    // Cuts a debug log file over 11000000 bytes to its last 10000000. Run
    // before StartLogging(); takes no lock.
    void ShrinkDebugFile();

    // The callback receives every finished line, with the lock held.
    CallbackHandle PushBackCallback(PrintCallback fun);
    void DeleteCallback(CallbackHandle handle);

    void SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter);

    // Pieces of a line, public so their layout can be checked on its own.
    void FormatLogStrInPlace(std::string& str, LogFlags category, Level level, const SourceLocation& source_loc,
                             std::string_view threadname, SystemTime now, std::chrono::seconds mocktime) const;
    std::string GetLogPrefix(LogFlags category, Level level) const;
    std::string LogTimestampStr(SystemTime now, std::chrono::seconds mocktime) const;

    // Categories: a name from LOG_CATEGORIES_BY_NAME, or "", "1", "all" for
    // every bit. An unknown name returns false and changes nothing.
    bool EnableCategory(std::string_view str);
    void EnableCategory(LogFlags flag);
    bool DisableCategory(std::string_view str);
    void DisableCategory(LogFlags flag);
    bool WillLogCategory(LogFlags category) const;
    // Info and above always; debug and trace when the category is on and the
    // level reaches the category's minimum, else the global one.
    bool WillLogCategoryLevel(LogFlags category, Level level) const;
    uint64_t GetCategoryMask() const { return m_categories.load(); }

    // Only "trace", "debug" and "info" are accepted.
    bool SetLogLevel(std::string_view level);
    bool SetCategoryLogLevel(std::string_view category_str, std::string_view level_str);
    Level LogLevel() const { return m_log_level.load(); }

    struct LogCategory {
        std::string category;
        bool active;
    };
    std::vector<LogCategory> LogCategoriesList() const;
    std::string LogCategoriesString() const;
    std::string LogLevelsString() const;
    // -shrinkdebugfile's default: on unless a debug category is enabled.
    bool DefaultShrinkDebugFile() const;

private:
    // Writes one line; the caller holds m_cs.
    void LogPrintStr_(std::string_view str, SourceLocation&& source_loc, LogFlags category, Level level,
                      bool should_ratelimit);

    mutable std::mutex m_cs;
    FILE* m_fileout{nullptr};
    std::list<BufferedLog> m_msgs_before_open;
    bool m_buffering{true};
    uint64_t m_max_buffer_memusage{1000000};
    uint64_t m_cur_buffer_memusage{0};
    uint64_t m_buffer_lines_discarded{0};
    std::shared_ptr<LogRateLimiter> m_limiter;
    std::unordered_map<LogFlags, Level> m_category_log_levels;
    std::atomic<Level> m_log_level{Level::Debug};
    std::atomic<uint64_t> m_categories{NONE};
    std::list<PrintCallback> m_print_callbacks;

public:
    bool m_print_to_console{false};
    bool m_print_to_file{false};
    bool m_log_timestamps{true};
    bool m_log_time_micros{false};
    bool m_log_threadnames{false};
    bool m_log_sourcelocations{false};
    bool m_always_print_category_level{false};
    fs::path m_file_path;
    // Set by anyone to make the next file write reopen m_file_path (after
    // the file was moved away).
    std::atomic<bool> m_reopen_file{false};
};

} // namespace VeltrixLog

// The process-wide logger: made on first use, never destroyed.
VeltrixLog::Logger& LogInstance();

// A category name to its flag; "", "1" and "all" give ALL. False (flag
// unchanged) for an unknown name. Names are case-sensitive.
bool GetLogCategory(VeltrixLog::LogFlags& flag, std::string_view str);
std::optional<VeltrixLog::Level> GetLogLevel(std::string_view level_str);
std::string LogLevelToStr(VeltrixLog::Level level);

// Whether the process-wide logger would write a line of this category and level.
bool LogAcceptCategory(VeltrixLog::LogFlags category, VeltrixLog::Level level);

// Hands a record to the process-wide logger; dropped at once when no output
// is on and buffering is over.
void LogPrintStr(LogRecord&& record);

namespace VeltrixLog::detail {
// A format error never leaves a log call: the line names the error and
// quotes the format instead.
std::string FormatErrorMessage(const tinyformat::format_error& e, const char* fmt);
} // namespace VeltrixLog::detail

template <typename... Args>
void LogPrintFormatted(SourceLocation&& source_loc, VeltrixLog::LogFlags category, VeltrixLog::Level level,
                       bool should_ratelimit, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    std::string log_msg;
    try {
        log_msg = tinyformat::format(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        log_msg = VeltrixLog::detail::FormatErrorMessage(e, fmt.fmt);
    }
    LogPrintStr(LogRecord{category, level, should_ratelimit, std::move(source_loc), std::move(log_msg)});
}

// Unconditional: category, level and rate-limit flag as given.
#define LogPrintLevel(category, level, should_ratelimit, ...) \
    LogPrintFormatted(SourceLocation{__func__}, (category), (level), (should_ratelimit), __VA_ARGS__)

// Lines without a category; rate-limited.
#define LogInfo(...) LogPrintLevel(::VeltrixLog::LogFlags::ALL, ::VeltrixLog::Level::Info, true, __VA_ARGS__)
#define LogWarning(...) LogPrintLevel(::VeltrixLog::LogFlags::ALL, ::VeltrixLog::Level::Warning, true, __VA_ARGS__)
#define LogError(...) LogPrintLevel(::VeltrixLog::LogFlags::ALL, ::VeltrixLog::Level::Error, true, __VA_ARGS__)

// Lines of one category; the arguments are evaluated only when the line is
// wanted. Never rate-limited.
#define VELTRIX_LOG_CATEGORY_LEVEL(category, level, ...)                    \
    do {                                                                    \
        if (LogAcceptCategory((category), (level))) {                       \
            LogPrintLevel((category), (level), false, __VA_ARGS__);         \
        }                                                                   \
    } while (0)
#define LogDebug(category, ...) VELTRIX_LOG_CATEGORY_LEVEL(category, ::VeltrixLog::Level::Debug, __VA_ARGS__)
#define LogTrace(category, ...) VELTRIX_LOG_CATEGORY_LEVEL(category, ::VeltrixLog::Level::Trace, __VA_ARGS__)

#endif // VELTRIX_LOGGING_H
