// The reconciliation handshake state: registration results and the salt
// both sides derive.
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <node/txreconciliation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The tagged hash computed from its definition, for a known answer.
std::pair<uint64_t, uint64_t> SaltFromDefinition(uint64_t lo, uint64_t hi)
{
    const std::string tag{"Tx Relay Salting"};
    unsigned char tag_hash[32];
    CSHA256{}.Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash);
    unsigned char data[16];
    WriteLE64(data, lo);
    WriteLE64(data + 8, hi);
    unsigned char out[32];
    CSHA256{}.Write(tag_hash, 32).Write(tag_hash, 32).Write(data, 16).Finalize(out);
    return {ReadLE64(out), ReadLE64(out + 8)};
}

} // namespace

TEST(TxReconciliationTest, RegistrationResults)
{
    using R = ReconciliationRegisterResult;
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    // Never pre-registered: nothing is created.
    EXPECT_EQ(tracker.RegisterPeer(0, true, 1, 5), R::NotFound);
    EXPECT_FALSE(tracker.IsRegistered(0));
    EXPECT_EQ(tracker.RegisterPeer(0, true, 1, 5), R::NotFound);

    // Version 0 leaves the pre-registration, so a later valid one succeeds.
    tracker.PreRegisterPeer(1);
    EXPECT_EQ(tracker.RegisterPeer(1, true, 0, 5), R::ProtocolViolation);
    EXPECT_FALSE(tracker.IsRegistered(1));
    // A newer peer version negotiates down to ours.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 5, 5), R::Success);
    EXPECT_TRUE(tracker.IsRegistered(1));
    const auto first{tracker.GetState(1)};
    EXPECT_EQ(tracker.RegisterPeer(1, false, 1, 6), R::AlreadyRegistered);
    const auto after{tracker.GetState(1)};
    ASSERT_TRUE(first && after);
    EXPECT_FALSE(after->m_initiator); // inbound: the peer initiates
    EXPECT_EQ(after->m_salt_k0, first->m_salt_k0);
    EXPECT_EQ(after->m_salt_k1, first->m_salt_k1);

    // Forgetting drops either kind of entry; unknown ids are no-ops.
    tracker.PreRegisterPeer(2);
    tracker.ForgetPeer(2);
    tracker.ForgetPeer(1);
    tracker.ForgetPeer(99);
    EXPECT_EQ(tracker.RegisterPeer(2, true, 1, 5), R::NotFound);
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 5), R::NotFound);
}

TEST(TxReconciliationTest, BothSidesDeriveTheSameSalt)
{
    // Our outbound connection is the other node's inbound one.
    TxReconciliationTracker us{TXRECONCILIATION_VERSION};
    TxReconciliationTracker them{TXRECONCILIATION_VERSION};
    const uint64_t our_salt{us.PreRegisterPeer(7)};
    const uint64_t their_salt{them.PreRegisterPeer(3)};
    ASSERT_EQ(us.RegisterPeer(7, /*is_peer_inbound=*/false, 1, their_salt), ReconciliationRegisterResult::Success);
    ASSERT_EQ(them.RegisterPeer(3, /*is_peer_inbound=*/true, 1, our_salt), ReconciliationRegisterResult::Success);
    const auto a{us.GetState(7)}, b{them.GetState(3)};
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->m_initiator);
    EXPECT_FALSE(b->m_initiator);
    EXPECT_EQ(a->m_salt_k0, b->m_salt_k0);
    EXPECT_EQ(a->m_salt_k1, b->m_salt_k1);
    const auto expected{SaltFromDefinition(std::min(our_salt, their_salt), std::max(our_salt, their_salt))};
    EXPECT_EQ(a->m_salt_k0, expected.first);
    EXPECT_EQ(a->m_salt_k1, expected.second);

    // Order-free, and equal salts hash salt || salt.
    const std::array<std::pair<uint64_t, uint64_t>, 3> pairs{{{1, 2}, {0xffffffffffffffff, 0}, {42, 42}}};
    for (const auto& [x, y] : pairs) {
        EXPECT_EQ(CombinedReconciliationSalt(x, y), CombinedReconciliationSalt(y, x));
        EXPECT_EQ(CombinedReconciliationSalt(x, y), SaltFromDefinition(std::min(x, y), std::max(x, y)));
    }
}
