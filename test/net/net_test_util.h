// Helpers shared by the network tests.
#ifndef VELTRIX_TEST_NET_NET_TEST_UTIL_H
#define VELTRIX_TEST_NET_NET_TEST_UTIL_H

#include <lib/logcapture.h>

#include <string>

namespace nettest {

// Captured log text that can be asked more than once.
class CapturedLog
{
public:
    bool Contains(const std::string& s)
    {
        m_all += m_cap.Take();
        return m_all.find(s) != std::string::npos;
    }
    const std::string& Text()
    {
        m_all += m_cap.Take();
        return m_all;
    }

private:
    testlib::LogCapture m_cap;
    std::string m_all;
};

} // namespace nettest

#endif // VELTRIX_TEST_NET_NET_TEST_UTIL_H
