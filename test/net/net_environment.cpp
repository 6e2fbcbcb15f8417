// The node picks its SHA-256 routines at start-up; the network tests do the
// same, as their address book work is mostly hashing. Name lookups stay
// inside the process, and no test leaves the SOCKS5 abort raised in it.
#include <crypto/sha256.h>
#include <netbase.h>

#include <gtest/gtest.h>

namespace {
// Stopping a connection manager raises the SOCKS5 abort for the whole process
// and nothing clears it, so every later SOCKS5 handshake here would fail: a
// test that stops one runs in a child (nettest::RunTestInChild).
class Socks5AbortGuard : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { m_raised_before = static_cast<bool>(g_socks5_abort); }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (m_raised_before) return;
        EXPECT_FALSE(g_socks5_abort) << info.test_suite_name() << "." << info.name()
                                     << " raised the SOCKS5 abort in the shared test process";
    }
    bool m_raised_before{false};
};

class NetEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        SHA256AutoDetect(SHA256_ALLOW_ALL);
        // Numeric names only: no test may reach a real resolver (the chain's
        // DNS seeds among them).
        g_dns_lookup = [](const std::string& name, bool) { return ResolveWithGetAddrInfo(name, false); };
        ::testing::UnitTest::GetInstance()->listeners().Append(new Socks5AbortGuard);
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);
} // namespace
