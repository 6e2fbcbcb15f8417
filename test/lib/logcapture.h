// Test-only capture of what the process-wide logger writes, through a print
// callback; the console and the debug file stay off while it lives.
#ifndef VELTRIX_TEST_LIB_LOGCAPTURE_H
#define VELTRIX_TEST_LIB_LOGCAPTURE_H

#include <logging.h>

#include <mutex>
#include <string>
#include <utility>

namespace testlib {

class LogCapture
{
public:
    LogCapture()
    {
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
        logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard lock{m_mutex};
            m_lines += line;
        });
    }
    // Back to buffering, as a fresh process has it.
    ~LogCapture() { LogInstance().Disconnect(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Safe while other threads log. Empties the capture.
    std::string Take()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::string m_lines;
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_LOGCAPTURE_H
