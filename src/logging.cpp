/*
 * Turns log calls into lines for the console, registered callbacks and a debug file. A line enters
 * through the free LogPrintStr and is escaped; while m_buffering is set it is held in memory,
 * otherwise it is formatted, charged to the rate limiter and written. StartLogging opens the file,
 * ends the buffering and replays the held lines, so the outputs have to be configured before it
 * runs. The mutex m_cs guards the buffer, the callbacks and the writing; the limiter has its own,
 * and where both are held m_cs is taken first.
 */
#include <logging.h>

#include <crypto/siphash.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <system_error>
#include <utility>

bool g_log_ips{false};

namespace {

using VeltrixLog::Level;
using VeltrixLog::LogFlags;

struct LogCategoryTables {
    // The std::less<> comparator lets GetLogCategory search with a string_view without building a
    // string. The sorted order is also the order in which categories are listed.
    std::map<std::string, LogFlags, std::less<>> by_name;
    std::unordered_map<LogFlags, std::string> by_flag;
};

// A new category needs a row here, or LogCategoryToStr fails its assertion when a line carries it.
// ALL and NONE have no row: "all" is handled in code, and GetLogPrefix turns NONE into ALL.
constexpr std::pair<const char*, LogFlags> LOG_CATEGORY_TABLE[]{
    {"net", VeltrixLog::NET},
    {"tor", VeltrixLog::TOR},
    {"mempool", VeltrixLog::MEMPOOL},
    {"http", VeltrixLog::HTTP},
    {"bench", VeltrixLog::BENCH},
    {"zmq", VeltrixLog::ZMQ},
    {"walletdb", VeltrixLog::WALLETDB},
    {"rpc", VeltrixLog::RPC},
    {"estimatefee", VeltrixLog::ESTIMATEFEE},
    {"addrman", VeltrixLog::ADDRMAN},
    {"selectcoins", VeltrixLog::SELECTCOINS},
    {"reindex", VeltrixLog::REINDEX},
    {"cmpctblock", VeltrixLog::CMPCTBLOCK},
    {"rand", VeltrixLog::RAND},
    {"prune", VeltrixLog::PRUNE},
    {"proxy", VeltrixLog::PROXY},
    {"mempoolrej", VeltrixLog::MEMPOOLREJ},
    {"libevent", VeltrixLog::LIBEVENT},
    {"coindb", VeltrixLog::COINDB},
    {"qt", VeltrixLog::QT},
    {"leveldb", VeltrixLog::LEVELDB},
    {"validation", VeltrixLog::VALIDATION},
    {"i2p", VeltrixLog::I2P},
    {"ipc", VeltrixLog::IPC},
    {"blockstorage", VeltrixLog::BLOCKSTORAGE},
    {"txreconciliation", VeltrixLog::TXRECONCILIATION},
    {"scan", VeltrixLog::SCAN},
    {"txpackages", VeltrixLog::TXPACKAGES},
    {"kernel", VeltrixLog::KERNEL},
    {"privatebroadcast", VeltrixLog::PRIVATEBROADCAST},
};

// Built on first use, which the initialisation of LOG_CATEGORIES_BY_NAME below
// makes happen before main(); other static initialisers that log get the
// tables too. Never freed: static destructors may still log.
const LogCategoryTables& InitLogCategoryTables()
{
    static const LogCategoryTables* const tables{[] {
        auto* t{new LogCategoryTables};
        for (const auto& [name, flag] : LOG_CATEGORY_TABLE) t->by_name.emplace(name, flag);
        for (const auto& [name, flag] : t->by_name) {
            // Two names for one flag would make the reverse lookup ambiguous, so the second
            // insertion fails and the assertion stops the program.
            const bool inserted{t->by_flag.emplace(flag, name).second};
            Assert(inserted);
        }
        return t;
    }()};
    return *tables;
}

// Estimated heap use of a string: nothing while it fits in the object itself.
uint64_t StringMemUsage(const std::string& s)
{
    if (s.size() <= 15) return 0;
    // A string of 16 characters counts as (16 + 31) / 16 = 2 blocks, so 32 bytes; one of 32
    // characters counts as 48.
    return ((s.size() + 31) / 16) * 16;
}

// Must give the same number when a line is added and when it is dropped, or the running total
// drifts. It uses string lengths, not capacities, so moving the line into the buffer does not
// change it.
uint64_t MemUsage(const VeltrixLog::Logger::BufferedLog& buflog)
{
    return 160 + StringMemUsage(buflog.str) + StringMemUsage(buflog.threadname);
}

std::string LogCategoryToStr(LogFlags category)
{
    if (category == VeltrixLog::ALL) return "all";
    const auto& LOG_CATEGORIES_BY_FLAG{InitLogCategoryTables().by_flag};
    const auto it{LOG_CATEGORIES_BY_FLAG.find(category)};
    Assert(it != LOG_CATEGORIES_BY_FLAG.end());
    return it->second;
}

// One write call per line; errors lose the line for this output only.
void WriteStr(std::string_view str, FILE* out)
{
    if (std::fwrite(str.data(), 1, str.size(), out) != str.size()) {
        // Nothing sensible to do: the output is gone.
    }
}

// A log is cut only above 11,000,000 bytes and then down to 10,000,000, so it can grow by
// 1,000,000 before the next cut.
constexpr uint64_t SHRINK_THRESHOLD_BYTES{11000000};
constexpr long SHRINK_KEEP_BYTES{10000000};

} // namespace

const std::map<std::string, VeltrixLog::LogFlags, std::less<>>& LOG_CATEGORIES_BY_NAME{InitLogCategoryTables().by_name};
const std::unordered_map<VeltrixLog::LogFlags, std::string>& LOG_CATEGORIES_BY_FLAG{InitLogCategoryTables().by_flag};

SourceLocation SourceLocation::Of(const std::source_location& loc)
{
    // The compiler names the function with its scope, return type and
    // parameters ("void wallet::CWallet::Flush() const"); a log line names it
    // as __func__ does. The name ends at the parameter list: the first '('
    // that does not open "(anonymous namespace)" or "(anonymous class)".
    std::string_view name{loc.function_name()};
    // For "void (anonymous namespace)::f(int)" the loop skips the first parenthesis and stops at
    // the one after f; cutting at the last space and then at the last "::" leaves f. Without a
    // parenthesis end is npos, and the whole name goes on to those two cuts.
    size_t end{0};
    while ((end = name.find('(', end)) != std::string_view::npos && name.substr(end).starts_with("(anonymous")) ++end;
    name = name.substr(0, end);
    if (const size_t space{name.rfind(' ')}; space != std::string_view::npos) name.remove_prefix(space + 1);
    if (const size_t scope{name.rfind("::")}; scope != std::string_view::npos) name.remove_prefix(scope + 2);
    return SourceLocation{name, loc};
}

size_t SourceLocationHasher::operator()(const SourceLocation& loc) const noexcept
{
    // Hashes the characters of the file name, not its pointer, so equal names stored at different
    // addresses agree. The function name is left out of the hash.
    const std::string_view file{loc.file_name()};
    return static_cast<size_t>(CSipHasher(0, 0)
                                   .Write(uint64_t{loc.line()})
                                   .Write(std::span{reinterpret_cast<const unsigned char*>(file.data()), file.size()})
                                   .Finalize());
}

VeltrixLog::Logger& LogInstance()
{
    // Leaked on purpose: lines may be logged while other globals are destroyed.
    static VeltrixLog::Logger* const g_logger{new VeltrixLog::Logger()};
    return *g_logger;
}

// Empty text and "1" select everything, as "all" does. The flag is written only on success, so
// callers that leave it uninitialised must not read it after a false result.
bool GetLogCategory(LogFlags& flag, std::string_view str)
{
    if (str.empty() || str == "1" || str == "all") {
        flag = VeltrixLog::ALL;
        return true;
    }
    const auto& by_name{InitLogCategoryTables().by_name};
    const auto it{by_name.find(str)};
    if (it == by_name.end()) return false;
    flag = it->second;
    return true;
}

std::optional<Level> GetLogLevel(std::string_view level_str)
{
    if (level_str == "trace") return Level::Trace;
    if (level_str == "debug") return Level::Debug;
    if (level_str == "info") return Level::Info;
    if (level_str == "warning") return Level::Warning;
    if (level_str == "error") return Level::Error;
    return std::nullopt;
}

std::string LogLevelToStr(Level level)
{
    // There is no default label, so a compiler can warn about an enumerator added without a name.
    // The call after the switch is reached only by a value outside the listed ones.
    switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    assertion_fail(std::source_location::current(), "level is a VeltrixLog::Level");
}

bool LogAcceptCategory(LogFlags category, Level level)
{
    return LogInstance().WillLogCategoryLevel(category, level);
}

void LogPrintStr(LogRecord&& record)
{
    auto& logger{LogInstance()};
    if (!logger.Enabled()) return;
    logger.LogPrintStr(record.message, std::move(record.source_loc), record.category, record.level,
                       record.should_ratelimit);
}

// Joined by hand instead of formatted, so that the fmt that failed appears in the log exactly as
// written.
std::string VeltrixLog::detail::FormatErrorMessage(const tinyformat::format_error& e, const char* fmt)
{
    std::string msg{"Error \""};
    msg += e.what();
    msg += "\" while formatting log message: ";
    msg += fmt;
    return msg;
}

VeltrixLog::Logger::~Logger()
{
    if (m_fileout != nullptr) std::fclose(m_fileout);
}

// ---- Categories and levels ----

bool VeltrixLog::Logger::EnableCategory(std::string_view str)
{
    LogFlags flag;
    if (!GetLogCategory(flag, str)) return false;
    EnableCategory(flag);
    return true;
}

void VeltrixLog::Logger::EnableCategory(LogFlags flag)
{
    m_categories |= flag;
}

bool VeltrixLog::Logger::DisableCategory(std::string_view str)
{
    LogFlags flag;
    if (!GetLogCategory(flag, str)) return false;
    DisableCategory(flag);
    return true;
}

void VeltrixLog::Logger::DisableCategory(LogFlags flag)
{
    m_categories &= ~uint64_t{flag};
}

bool VeltrixLog::Logger::WillLogCategory(LogFlags category) const
{
    return (m_categories.load() & category) != 0;
}

// Info and above pass whatever the categories say. Below that, the category must be enabled and
// the level must reach the category's own minimum or, if it has none, m_log_level. With net
// enabled and its minimum at Debug, Debug passes and Trace does not.
bool VeltrixLog::Logger::WillLogCategoryLevel(LogFlags category, Level level) const
{
    if (level >= Level::Info) return true;
    if (!WillLogCategory(category)) return false;
    Level min_level;
    {
        std::lock_guard lock{m_cs};
        const auto it{m_category_log_levels.find(category)};
        min_level = it == m_category_log_levels.end() ? m_log_level.load() : it->second;
    }
    return level >= min_level;
}

bool VeltrixLog::Logger::SetLogLevel(std::string_view level_str)
{
    const auto level{GetLogLevel(level_str)};
    // Warning and Error cannot be chosen as a threshold, because WillLogCategoryLevel lets Info
    // and above through before it looks at one.
    if (!level || *level > Level::Info) return false;
    m_log_level.exchange(*level);
    return true;
}

bool VeltrixLog::Logger::SetCategoryLogLevel(std::string_view category_str, std::string_view level_str)
{
    LogFlags flag;
    if (!GetLogCategory(flag, category_str)) return false;
    const auto level{GetLogLevel(level_str)};
    if (!level || *level > Level::Info) return false;
    std::lock_guard lock{m_cs};
    m_category_log_levels[flag] = *level;
    return true;
}

std::vector<VeltrixLog::Logger::LogCategory> VeltrixLog::Logger::LogCategoriesList() const
{
    const auto& by_name{InitLogCategoryTables().by_name};
    std::vector<LogCategory> ret;
    ret.reserve(by_name.size());
    for (const auto& [name, flag] : by_name) ret.push_back(LogCategory{name, WillLogCategory(flag)});
    return ret;
}

std::string VeltrixLog::Logger::LogCategoriesString() const
{
    std::string ret;
    for (const auto& c : LogCategoriesList()) {
        if (!ret.empty()) ret += ", ";
        ret += c.category;
    }
    return ret;
}

std::string VeltrixLog::Logger::LogLevelsString() const
{
    // These are the levels SetLogLevel accepts, so the text has to follow any change to its upper
    // bound.
    return "info, debug, trace";
}

bool VeltrixLog::Logger::DefaultShrinkDebugFile() const
{
    return m_categories.load() == NONE;
}

// ---- Line composition ----

std::string VeltrixLog::LogEscapeMessage(std::string_view str)
{
    std::string ret;
    ret.reserve(str.size());
    for (const char c : str) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, fail the
        // comparison and be escaped, which would break up UTF-8 text. A tab, as a control
        // character, becomes \x09.
        const auto ch{static_cast<unsigned char>(c)};
        if ((ch >= 0x20 && ch != 0x7f) || ch == '\n') {
            ret += c;
        } else {
            ret += tinyformat::format("\\x%02x", static_cast<unsigned>(ch));
        }
    }
    return ret;
}

// Debug is implied when a category is printed, Info when none is. So net at Debug gives "[net] ",
// net at Warning "[net:warning] ", ALL at Error "[error] " and ALL at Info nothing. With
// m_always_print_category_level set, the last becomes "[all:info] ".
std::string VeltrixLog::Logger::GetLogPrefix(LogFlags category, Level level) const
{
    if (category == NONE) category = ALL;
    const bool has_category{m_always_print_category_level || category != ALL};
    if (!has_category && level == Level::Info) return {};

    std::string s{"["};
    if (has_category) s += LogCategoryToStr(category);
    if (m_always_print_category_level || !has_category || level != Level::Debug) {
        if (has_category) s += ':';
        s += LogLevelToStr(level);
    }
    s += "] ";
    return s;
}

std::string VeltrixLog::Logger::LogTimestampStr(SystemTime now, std::chrono::seconds mocktime) const
{
    if (!m_log_timestamps) return {};
    // Rounding down, not toward zero, keeps the fraction from 0 to 999999 microseconds even for a
    // time before the epoch.
    const auto now_seconds{std::chrono::floor<std::chrono::seconds>(now)};
    std::string stamp{FormatISO8601DateTime(now_seconds.time_since_epoch().count())};
    if (m_log_time_micros && !stamp.empty()) {
        // The final Z is taken off and put back behind the fraction: 12:00:05Z with 42
        // microseconds becomes 12:00:05.000042Z.
        stamp.pop_back();
        const auto micros{std::chrono::duration_cast<std::chrono::microseconds>(now - now_seconds)};
        stamp += tinyformat::format(".%06dZ", micros.count());
    }
    if (mocktime > std::chrono::seconds::zero()) {
        stamp += " (mocktime: " + FormatISO8601DateTime(mocktime.count()) + ")";
    }
    stamp += ' ';
    return stamp;
}

void VeltrixLog::Logger::FormatLogStrInPlace(std::string& str, LogFlags category, Level level,
                                             const SourceLocation& source_loc, std::string_view threadname,
                                             SystemTime now, std::chrono::seconds mocktime) const
{
    // Each piece is inserted at the front, so the steps run in reverse of the printed order:
    // timestamp, thread, source location, category, message.
    if (str.empty() || str.back() != '\n') str.push_back('\n');
    str.insert(0, GetLogPrefix(category, level));
    if (m_log_sourcelocations) {
        std::string_view file{source_loc.file_name()};
        if (file.starts_with("./")) file.remove_prefix(2);
        str.insert(0, tinyformat::format("[%s:%d] [%s] ", file, source_loc.line(), source_loc.function_name_short()));
    }
    if (m_log_threadnames) {
        str.insert(0, tinyformat::format("[%s] ", threadname.empty() ? std::string_view{"unknown"} : threadname));
    }
    str.insert(0, LogTimestampStr(now, mocktime));
}

// ---- Writing ----

bool VeltrixLog::Logger::Enabled() const
{
    std::lock_guard lock{m_cs};
    return m_buffering || m_print_to_console || m_print_to_file || !m_print_callbacks.empty();
}

void VeltrixLog::Logger::LogPrintStr(std::string_view str, SourceLocation&& source_loc, LogFlags category,
                                     Level level, bool should_ratelimit)
{
    std::lock_guard lock{m_cs};
    LogPrintStr_(str, std::move(source_loc), category, level, should_ratelimit);
}

// The caller must hold m_cs. That lets StartLogging and the suppression notice below call it from
// inside the lock; they pass should_ratelimit as false, so the notice cannot trigger another one.
void VeltrixLog::Logger::LogPrintStr_(std::string_view str, SourceLocation&& source_loc, LogFlags category,
                                      Level level, bool should_ratelimit)
{
    std::string line{LogEscapeMessage(str)};

    if (m_buffering) {
        // Time, mock time and thread name are taken now because the line is formatted later, on
        // whichever thread calls StartLogging.
        BufferedLog buflog{
            .now = std::chrono::system_clock::now(),
            .mocktime = GetMockTime(),
            .str = std::move(line),
            .threadname = util::ThreadGetInternalName(),
            .source_loc = std::move(source_loc),
            .category = category,
            .level = level,
        };
        // Measured before the move below, which may leave the strings in buflog empty.
        m_cur_buffer_memusage += MemUsage(buflog);
        m_msgs_before_open.push_back(std::move(buflog));
        // The oldest lines go first. A line larger than the whole limit empties the buffer and is
        // then dropped itself, and each loss is counted for the notice in StartLogging.
        while (m_cur_buffer_memusage > m_max_buffer_memusage) {
            if (m_msgs_before_open.empty()) {
                m_cur_buffer_memusage = 0;
                break;
            }
            m_cur_buffer_memusage -= MemUsage(m_msgs_before_open.front());
            m_msgs_before_open.pop_front();
            ++m_buffer_lines_discarded;
        }
        return;
    }

    const auto mocktime{GetMockTime()};
    const auto now{std::chrono::system_clock::now()};
    FormatLogStrInPlace(line, category, level, source_loc, util::ThreadGetInternalName(), now, mocktime);

    bool suppressed{false};
    if (should_ratelimit && m_limiter) {
        // The charge comes after formatting, so timestamp and other prefixes count toward the
        // budget. The outcome affects the debug file alone.
        switch (m_limiter->Consume(source_loc, line)) {
        case LogRateLimiter::Status::NEWLY_SUPPRESSED:
            // The lock is held: write the notice directly. The line that ran
            // over the budget is still written, as the location's last one.
            LogPrintStr_(tinyformat::format(
                             "Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time "
                             "window of %is. Suppressing logging to disk from this source location until time "
                             "window resets. Console logging unaffected. Last log entry.",
                             source_loc.file_name(), source_loc.line(), source_loc.function_name_short(),
                             m_limiter->m_max_bytes, m_limiter->m_reset_window.count()),
                         SourceLocation{__func__}, ALL, Level::Warning, /*should_ratelimit=*/false);
            break;
        case LogRateLimiter::Status::STILL_SUPPRESSED:
            suppressed = true;
            break;
        case LogRateLimiter::Status::UNSUPPRESSED:
            break;
        }
    }
    if (m_limiter && m_limiter->SuppressionsActive()) line.insert(0, "[*] ");

    if (m_print_to_console) {
        WriteStr(line, stdout);
        std::fflush(stdout);
    }
    // Callbacks run with m_cs held, so a slow one holds up other threads that log. Like the
    // console, they receive suppressed lines too.
    for (const auto& callback : m_print_callbacks) callback(line);

    if (m_print_to_file && !suppressed) {
        Assert(m_fileout != nullptr);
        // The exchange reads and clears the request in one step, so one request causes one
        // attempt, and a request made meanwhile stays set for a later line.
        if (m_reopen_file.exchange(false)) {
            // After log rotation moved the file away; keep the old stream
            // when the new one cannot be opened.
            if (FILE* new_fileout{fsbridge::fopen(m_file_path, "a")}) {
                std::setbuf(new_fileout, nullptr);
                std::fclose(m_fileout);
                m_fileout = new_fileout;
            }
        }
        WriteStr(line, m_fileout);
    }
}

VeltrixLog::Logger::CallbackHandle VeltrixLog::Logger::PushBackCallback(PrintCallback fun)
{
    std::lock_guard lock{m_cs};
    m_print_callbacks.push_back(std::move(fun));
    return std::prev(m_print_callbacks.end());
}

// The handle is an iterator from PushBackCallback and can be used once. Disconnect empties the
// list, which makes earlier handles invalid.
void VeltrixLog::Logger::DeleteCallback(CallbackHandle handle)
{
    std::lock_guard lock{m_cs};
    m_print_callbacks.erase(handle);
}

void VeltrixLog::Logger::SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter)
{
    std::lock_guard lock{m_cs};
    m_limiter = std::move(limiter);
}

// ---- Debug log file and early buffer ----

bool VeltrixLog::Logger::StartLogging()
{
    std::lock_guard lock{m_cs};
    Assert(m_buffering);
    Assert(m_fileout == nullptr);

    if (m_print_to_file) {
        Assert(!m_file_path.empty());
        m_fileout = fsbridge::fopen(m_file_path, "a");
        // On this return m_buffering is still set and nothing has been replayed, so new lines go
        // on being held.
        if (!m_fileout) return false;
        std::setbuf(m_fileout, nullptr);
        // Five empty lines set this run apart from the last one.
        WriteStr("\n\n\n\n\n", m_fileout);
    }

    // Has to be cleared before LogPrintStr_ is called, which would otherwise put the overflow
    // notice into the buffer. Written directly, the notice stands ahead of the replayed lines,
    // where the discarded ones belonged.
    m_buffering = false;
    if (m_buffer_lines_discarded > 0) {
        LogPrintStr_(tinyformat::format("Early logging buffer overflowed, %d log lines discarded.\n",
                                        m_buffer_lines_discarded),
                     SourceLocation{__func__}, ALL, Level::Info, /*should_ratelimit=*/false);
    }
    while (!m_msgs_before_open.empty()) {
        auto& buflog{m_msgs_before_open.front()};
        std::string line{buflog.str};
        // Replayed lines do not pass through the rate limiter, and they show the time and thread
        // they were logged with.
        FormatLogStrInPlace(line, buflog.category, buflog.level, buflog.source_loc, buflog.threadname, buflog.now,
                            buflog.mocktime);
        m_msgs_before_open.pop_front();

        if (m_print_to_file) WriteStr(line, m_fileout);
        if (m_print_to_console) WriteStr(line, stdout);
        for (const auto& callback : m_print_callbacks) callback(line);
    }
    m_cur_buffer_memusage = 0;
    if (m_print_to_console) std::fflush(stdout);
    return true;
}

bool VeltrixLog::Logger::DisableLogging()
{
    {
        // This scope must end before StartLogging, which locks m_cs itself. With both outputs off
        // and no callbacks, that call opens no file and discards the held lines.
        std::lock_guard lock{m_cs};
        Assert(m_buffering);
        Assert(m_print_callbacks.empty());
    }
    m_print_to_file = false;
    m_print_to_console = false;
    return StartLogging();
}

void VeltrixLog::Logger::Disconnect()
{
    // Restores what StartLogging asserts, buffering on and no open file, so it can be called
    // again. Held lines are discarded, not written; output flags, levels and the limiter stay as
    // they were.
    std::lock_guard lock{m_cs};
    m_buffering = true;
    if (m_fileout != nullptr) std::fclose(m_fileout);
    m_fileout = nullptr;
    m_print_callbacks.clear();
    m_max_buffer_memusage = 1000000;
    m_cur_buffer_memusage = 0;
    m_buffer_lines_discarded = 0;
    m_msgs_before_open.clear();
}

void VeltrixLog::Logger::ShrinkDebugFile()
{
    // Belongs before StartLogging: a stream already open on the log would go on writing to the
    // file that the rename replaces. The cut is made by bytes, so the first kept line may be
    // partial.
    Assert(!m_file_path.empty());

    FILE* file{fsbridge::fopen(m_file_path, "r")};
    std::error_code ec;
    const uintmax_t log_size{fs::file_size(m_file_path, ec)};
    if (ec) {
        if (file) std::fclose(file);
        return;
    }
    if (!file) return;
    if (log_size <= SHRINK_THRESHOLD_BYTES) {
        std::fclose(file);
        return;
    }

    std::vector<char> tail(SHRINK_KEEP_BYTES, 0);
    if (std::fseek(file, -SHRINK_KEEP_BYTES, SEEK_END) != 0) {
        LogWarning("Failed to shrink debug log file: fseek(...) failed");
        std::fclose(file);
        return;
    }
    const size_t n_read{std::fread(tail.data(), 1, tail.size(), file)};
    struct stat log_stat;
    const bool have_stat{::fstat(fileno(file), &log_stat) == 0};
    std::fclose(file);
    if (!have_stat) return;

    // Write the tail beside the log and rename it over, so a failure halfway
    // never leaves a truncated log. When the log is a symbolic link, that is
    // done to its target: renaming over the link would replace it and leave
    // the target as large as it was.
    const fs::path log_path{fs::canonical(m_file_path, ec)};
    if (ec) return;
    const fs::path tmp_path{log_path + fs::path{".tmp"}};
    fs::remove(tmp_path, ec);
    // The removal above clears a leftover file, since O_EXCL refuses an existing one. The new file
    // is limited to its owner until fchmod gives it the log's mode.
    const int fd{::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd < 0) return;
    // The log keeps its mode, whatever the umask.
    const bool mode_kept{::fchmod(fd, log_stat.st_mode & 07777) == 0};
    FILE* out{::fdopen(fd, "w")};
    if (!out) {
        ::close(fd);
        fs::remove(tmp_path, ec);
        return;
    }
    const bool written{std::fwrite(tail.data(), 1, n_read, out) == n_read};
    // Closing flushes what the stream still holds, so a full disk may show up only here; the
    // result is checked before the rename.
    const bool closed{std::fclose(out) == 0};
    if (!mode_kept || !written || !closed || !RenameOver(tmp_path, log_path)) {
        fs::remove(tmp_path, ec);
    }
}

// ---- Rate limiter ----

bool VeltrixLog::LogRateLimiter::Stats::Consume(uint64_t bytes)
{
    // With 100 bytes left, a charge of 60 leaves 40; a following charge of 50 is refused, counts
    // 50 as dropped and empties the budget, so no shorter line slips through afterwards.
    if (m_available_bytes < bytes) {
        m_dropped_bytes += bytes;
        m_available_bytes = 0;
        return false;
    }
    m_available_bytes -= bytes;
    return true;
}

VeltrixLog::LogRateLimiter::LogRateLimiter(uint64_t max_bytes, std::chrono::seconds reset_window)
    : m_max_bytes{max_bytes}, m_reset_window{reset_window} {}

std::shared_ptr<VeltrixLog::LogRateLimiter> VeltrixLog::LogRateLimiter::Create(SchedulerFunction&& scheduler_func,
                                                                               uint64_t max_bytes,
                                                                               std::chrono::seconds reset_window)
{
    auto limiter{std::make_shared<LogRateLimiter>(max_bytes, reset_window)};
    // The scheduled job holds a weak pointer, so it does not keep the limiter alive, and it does
    // nothing once the limiter is gone.
    std::weak_ptr<LogRateLimiter> weak_limiter{limiter};
    auto reset = [weak_limiter] {
        if (auto shared_limiter{weak_limiter.lock()}) shared_limiter->Reset();
    };
    scheduler_func(std::move(reset), std::chrono::duration_cast<std::chrono::milliseconds>(reset_window));
    return limiter;
}

VeltrixLog::LogRateLimiter::Status VeltrixLog::LogRateLimiter::Consume(const SourceLocation& source_loc,
                                                                       const std::string& str)
{
    std::lock_guard lock{m_mutex};
    // The first line from a location gets the full m_max_bytes. The reference may be used only
    // while m_mutex is held, because Reset swaps the map away.
    auto& stats{m_source_locations.try_emplace(source_loc, m_max_bytes).first->second};
    const uint64_t bytes{str.size()};
    // A nonzero drop count is what marks a location as suppressed. With a budget of 1000, lines of
    // 600, 600 and 100 bytes give UNSUPPRESSED with 400 left, NEWLY_SUPPRESSED with 600 counted,
    // and STILL_SUPPRESSED with 700 counted.
    if (stats.m_dropped_bytes != 0) {
        stats.Consume(bytes);
        return Status::STILL_SUPPRESSED;
    }
    if (stats.m_available_bytes < bytes) {
        stats.m_dropped_bytes = bytes;
        stats.m_available_bytes = 0;
        m_suppression_active = true;
        return Status::NEWLY_SUPPRESSED;
    }
    stats.m_available_bytes -= bytes;
    return Status::UNSUPPRESSED;
}

void VeltrixLog::LogRateLimiter::Reset()
{
    decltype(m_source_locations) source_locations;
    {
        std::lock_guard lock{m_mutex};
        // The swap gives each location a fresh budget at once and leaves the old counts in a local
        // map that can be read without the lock.
        source_locations.swap(m_source_locations);
        m_suppression_active = false;
    }
    // Logged without m_mutex: the logger takes its own lock first.
    for (const auto& [source_loc, stats] : source_locations) {
        if (stats.m_dropped_bytes == 0) continue;
        // Exempt from rate limiting, so these notices are not charged to the budgets that have
        // just been renewed.
        LogPrintLevel(ALL, Level::Warning, /*should_ratelimit=*/false,
                      "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.",
                      source_loc.file_name(), source_loc.line(), source_loc.function_name_short(),
                      stats.m_dropped_bytes, m_reset_window.count());
    }
}
