// The node picks its SHA-256 routines at start-up; the network tests do the
// same, as their address book work is mostly hashing.
#include <crypto/sha256.h>

#include <gtest/gtest.h>

namespace {
class NetEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { SHA256AutoDetect(SHA256_ALLOW_ALL); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);
} // namespace
