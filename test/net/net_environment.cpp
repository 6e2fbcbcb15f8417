// The node picks its SHA-256 routines at start-up; the network tests do the
// same, as their address book work is mostly hashing. Name lookups stay
// inside the process.
#include <crypto/sha256.h>
#include <netbase.h>

#include <gtest/gtest.h>

namespace {
class NetEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        SHA256AutoDetect(SHA256_ALLOW_ALL);
        // Numeric names only: no test may reach a real resolver (the chain's
        // DNS seeds among them).
        g_dns_lookup = [](const std::string& name, bool) { return ResolveWithGetAddrInfo(name, false); };
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);
} // namespace
