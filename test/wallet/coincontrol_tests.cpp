/*
 * Pins down how CCoinControl keeps a choice of coins: its defaults, the order of selection and the
 * data stored for each input. Select creates an entry or finds the existing one and gives it the
 * next position from a counter; the setters and getters then reach that entry by its outpoint.
 * Most tests build outpoints with Out and follow one object through such calls. The state they
 * share is the global g_args, which Defaults changes and sets to "0" at its end.
 */
#include <common/args.h>
#include <uint256.h>
#include <wallet/coincontrol.h>

#include <gtest/gtest.h>

#include <array>
#include <variant>

using namespace wallet;

namespace {

// A txid whose stored bytes are all zero except the given one.
COutPoint Out(size_t byte_pos, unsigned char byte, uint32_t n = 0)
{
    // byte_pos must be below 32. Different values of n give several outputs of the same
    // transaction.
    std::array<unsigned char, 32> bytes{};
    bytes[byte_pos] = byte;
    return COutPoint{Txid::FromUint256(uint256{bytes}), n};
}

TEST(CoinControlTests, Defaults)
{
    for (const char* opt : {"0", "1"}) {
        g_args.ForceSetArg("-avoidpartialspends", opt);
        // Constructed after the argument is set, because the default of m_avoid_partial_spends is
        // taken from it at that moment.
        const CCoinControl cc;
        EXPECT_EQ(cc.m_avoid_partial_spends, opt[0] == '1') << opt;
        EXPECT_TRUE(std::holds_alternative<CNoDestination>(cc.m_change_destination));
        EXPECT_FALSE(cc.m_change_type || cc.m_fee_rate || cc.m_conf_target || cc.m_replaceable || cc.m_locktime ||
                     cc.m_max_tx_weight);
        EXPECT_TRUE(cc.m_add_inputs);
        EXPECT_FALSE(cc.m_include_unsafe || cc.m_override_fee_rate || cc.m_avoid_reuse);
        EXPECT_EQ(cc.m_estimate_mode, FeeMode::Unset);
        EXPECT_EQ(cc.m_min_depth, 0);
        EXPECT_EQ(cc.m_max_depth, 9999999);
        EXPECT_EQ(cc.m_version, 2u);
        EXPECT_FALSE(cc.HasSelected());
        EXPECT_FALSE(cc.HasSelectedOrder());
    }
    g_args.ForceSetArg("-avoidpartialspends", "0");
}

TEST(CoinControlTests, SelectionPositionsNeverGoBack)
{
    const COutPoint a{Out(0, 1)}, b{Out(0, 2)}, c{Out(0, 3)};
    CCoinControl cc;
    // The positions handed out are 0 for a, 1 for b and then 2 for a again, which replaces its 0.
    cc.Select(a).SetSequence(7);
    cc.Select(b);
    cc.Select(a);
    EXPECT_EQ(cc.GetSelectionPos(a), 2u);
    EXPECT_EQ(cc.GetSelectionPos(b), 1u);
    // Selecting again keeps the entry's other fields.
    EXPECT_EQ(cc.GetSequence(a), 7u);
    EXPECT_TRUE(cc.HasSelectedOrder());

    cc.UnselectAll();
    EXPECT_FALSE(cc.HasSelected());
    // Clearing the selection does not reset the counter, so c gets 3 and not 0.
    EXPECT_EQ(cc.Select(c).GetPosition(), 3u);
    cc.Unselect(c);
    cc.Unselect(c);
    EXPECT_EQ(cc.Select(a).GetPosition(), 4u);
    // The sequence of 7 went with the old entry; a was selected anew.
    EXPECT_EQ(cc.GetSequence(a), std::nullopt);
}

TEST(CoinControlTests, InputWeightAloneSelectsWithoutPosition)
{
    const COutPoint a{Out(0, 1)};
    CCoinControl cc;
    // Setting a weight is enough to create the entry, but it takes no position from the counter.
    cc.SetInputWeight(a, 272);
    EXPECT_TRUE(cc.HasSelected());
    EXPECT_TRUE(cc.IsSelected(a));
    EXPECT_EQ(cc.GetInputWeight(a), 272);
    EXPECT_EQ(cc.GetSelectionPos(a), std::nullopt);
    EXPECT_FALSE(cc.HasSelectedOrder());
}

TEST(CoinControlTests, ListSelectedIsInTxidByteOrder)
{
    // a's first stored byte is larger, b's hex text (reversed bytes) is.
    const COutPoint a{Out(0, 1)}, b{Out(31, 2)}, b1{Out(31, 2, 1)};
    ASSERT_LT(a.hash.ToString(), b.hash.ToString());
    CCoinControl cc;
    cc.Select(a);
    cc.Select(b1);
    cc.Select(b);
    // b and b1 share a txid, so the output index decides between them: 0 before 1.
    EXPECT_EQ(cc.ListSelected(), (std::vector<COutPoint>{b, b1, a}));
}

TEST(CoinControlTests, AbsentAndOutputlessEntries)
{
    const COutPoint absent{Out(0, 9)}, plain{Out(0, 1)}, external{Out(0, 2)};
    const CTxOut txout{1234, CScript() << OP_1};
    CCoinControl cc;
    cc.Select(plain);
    // The reference is used again at the end of the test, so the entry must stay selected until
    // then.
    auto& ext{cc.Select(external)};
    ext.SetTxOut(txout);
    ext.SetScriptSig(CScript() << OP_1);

    const auto [sig, wit] = cc.GetScripts(absent);
    EXPECT_FALSE(sig || wit);
    EXPECT_FALSE(cc.GetInputWeight(absent) || cc.GetSequence(absent) || cc.GetSelectionPos(absent));
    EXPECT_FALSE(cc.IsSelected(absent));

    EXPECT_FALSE(cc.GetExternalOutput(plain));
    EXPECT_FALSE(cc.IsExternalSelected(plain));
    EXPECT_FALSE(cc.GetExternalOutput(absent));
    EXPECT_TRUE(cc.IsExternalSelected(external));
    EXPECT_EQ(cc.GetExternalOutput(external), txout);

    const auto [ext_sig, ext_wit] = cc.GetScripts(external);
    EXPECT_EQ(ext_sig, CScript() << OP_1);
    EXPECT_FALSE(ext_wit);
    EXPECT_TRUE(ext.HasScripts());
    PreselectedInput witness_only;
    EXPECT_FALSE(witness_only.HasScripts());
    // Even an empty witness counts: what matters is that one was set.
    witness_only.SetScriptWitness(CScriptWitness{});
    EXPECT_TRUE(witness_only.HasScripts());
}

TEST(CoinControlTests, CopyIsIndependent)
{
    const COutPoint a{Out(0, 1)}, b{Out(0, 2)};
    CCoinControl original;
    original.Select(a);
    original.m_fee_rate = CFeeRate{1000};
    CCoinControl copy{original};
    copy.Select(b);
    copy.Unselect(a);
    copy.m_fee_rate.reset();
    copy.m_version = 3;
    EXPECT_EQ(original.ListSelected(), std::vector<COutPoint>{a});
    EXPECT_EQ(original.m_fee_rate, CFeeRate{1000});
    EXPECT_EQ(original.m_version, 2u);
    // The copy carries the counter on.
    EXPECT_EQ(copy.GetSelectionPos(b), 1u);
    // Each object counts for itself: both had handed out position 0 before the copy, so both give
    // 1 next.
    EXPECT_EQ(original.Select(b).GetPosition(), 1u);
}

TEST(CoinControlDeathTest, TxOutOfAnInputWithoutOne)
{
    EXPECT_DEATH(PreselectedInput{}.GetTxOut(), "m_txout.has_value\\(\\)");
}

} // namespace
