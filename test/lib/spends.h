// Test-only signed spends: transactions whose inputs spend P2WPKH and P2TR
// (key path) outputs of throw-away keys, alternating, with the spent coins
// in a coins cache. Every signature is real, so verifying them costs what a
// block's script checks cost. Needs the signing context (SigningContextTest).
#ifndef VELTRIX_TEST_LIB_SPENDS_H
#define VELTRIX_TEST_LIB_SPENDS_H

#include <coins.h>
#include <crypto/common.h>
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testlib {

inline constexpr CAmount kSpentAmount{50'000};

// The flags a block after every soft fork verifies with.
inline constexpr script_verify_flags kBlockFlags =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_TAPROOT;

class SignedSpends
{
public:
    // n_tx transactions of n_in inputs each; the spent coins go into `coins`.
    SignedSpends(size_t n_tx, size_t n_in, CCoinsViewCache& coins)
    {
        m_key.MakeNewKey(true);
        const CPubKey pub = m_key.GetPubKey();
        const uint160 keyhash = Hash160(std::span{pub.begin(), pub.size()});
        const std::vector<unsigned char> keyhash_bytes(keyhash.begin(), keyhash.end());
        m_p2wpkh = CScript() << OP_0 << keyhash_bytes;
        m_script_code = CScript() << OP_DUP << OP_HASH160 << keyhash_bytes << OP_EQUALVERIFY << OP_CHECKSIG;
        const auto tweaked = XOnlyPubKey{pub}.CreateTapTweak(nullptr);
        m_p2tr = CScript() << OP_1 << std::vector<unsigned char>(tweaked->first.begin(), tweaked->first.end());

        uint32_t serial = 0;
        for (size_t t = 0; t < n_tx; ++t) {
            CMutableTransaction mtx;
            std::vector<CTxOut> spent;
            for (size_t i = 0; i < n_in; ++i) {
                uint256 prev;
                WriteLE32(prev.begin(), ++serial);
                mtx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), static_cast<uint32_t>(i)));
                spent.emplace_back(kSpentAmount, (serial % 2) ? m_p2wpkh : m_p2tr);
                coins.AddCoin(mtx.vin.back().prevout, Coin(spent.back(), 1, false), false);
            }
            mtx.vout.emplace_back(kSpentAmount * static_cast<CAmount>(n_in) - 1000, CScript() << OP_1);
            PrecomputedTransactionData txdata;
            txdata.Init(mtx, std::vector<CTxOut>(spent), true);
            for (size_t i = 0; i < n_in; ++i) {
                if (spent[i].scriptPubKey == m_p2wpkh) {
                    const uint256 h = SignatureHash(m_script_code, mtx, i, SIGHASH_ALL, kSpentAmount,
                                                    SigVersion::WITNESS_V0, &txdata);
                    std::vector<unsigned char> sig;
                    EXPECT_TRUE(m_key.Sign(h, sig));
                    sig.push_back(SIGHASH_ALL);
                    mtx.vin[i].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
                } else {
                    ScriptExecutionData execdata;
                    execdata.m_annex_init = true;
                    execdata.m_annex_present = false;
                    uint256 h;
                    EXPECT_TRUE(SignatureHashSchnorr(h, execdata, mtx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT,
                                                     txdata, MissingDataBehavior::FAIL));
                    std::vector<unsigned char> sig(64);
                    const uint256 no_tree{};
                    EXPECT_TRUE(m_key.SignSchnorr(h, sig, &no_tree, uint256{}));
                    mtx.vin[i].scriptWitness.stack = {sig};
                }
            }
            txs.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
        }
    }

    // The same transaction with one signature byte flipped: the last byte of
    // the ECDSA S value (the encoding stays valid) or a Schnorr byte.
    static CTransactionRef Corrupt(const CTransaction& tx, size_t input)
    {
        CMutableTransaction mtx{tx};
        auto& sig = mtx.vin[input].scriptWitness.stack[0];
        sig[sig.size() == 64 ? 10 : sig.size() - 2] ^= 0x01;
        return std::make_shared<const CTransaction>(std::move(mtx));
    }

    bool IsTaproot(const CTxOut& out) const { return out.scriptPubKey == m_p2tr; }

    std::vector<CTransactionRef> txs;

private:
    CKey m_key;
    CScript m_p2wpkh;
    CScript m_script_code;
    CScript m_p2tr;
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_SPENDS_H
