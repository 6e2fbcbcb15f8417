// The test side of a hold point (common/testhold.h), for a node context
// whose options carry -test=hold: armed from construction, so the first
// thread to reach the point waits there; Wait() returns once one does and
// Release() lets it go. The destructor disarms a hold no thread took and
// lets go of one still held.
//
//   testlib::TestHoldFifo hold{args.GetDataDirNet(), "point"};
//   StartTheWork();
//   ASSERT_TRUE(hold.Wait());
//   ...  // the window is open
//   hold.Release();
#ifndef VELTRIX_TEST_LIB_TESTHOLD_H
#define VELTRIX_TEST_LIB_TESTHOLD_H

#include <util/fs.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testlib {

class TestHoldFifo
{
public:
    TestHoldFifo(const fs::path& dir, const std::string& point)
        : m_armed{fs::PathToUtf8(dir / fs::PathFromUtf8("hold_" + point))}, m_held{m_armed + ".held"}
    {
        if (mkfifo(m_armed.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), m_armed);
    }
    ~TestHoldFifo()
    {
        // Taken but not yet waited for: its thread waits for a writer.
        if (unlink(m_armed.c_str()) != 0 && m_fd < 0 && access(m_held.c_str(), F_OK) == 0) Wait();
        Release();
    }
    TestHoldFifo(const TestHoldFifo&) = delete;
    TestHoldFifo& operator=(const TestHoldFifo&) = delete;

    // False when no thread reached the point within the bound.
    bool Wait(std::chrono::seconds bound = std::chrono::seconds{60})
    {
        const auto deadline{std::chrono::steady_clock::now() + bound};
        while (true) {
            m_fd = open(m_held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd >= 0) return true;
            if ((errno != ENOENT && errno != ENXIO) || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
    void Release()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_armed;
    std::string m_held;
    int m_fd{-1};
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_TESTHOLD_H
