// The PSBT dialog's description and status line for a PSBT loaded from a
// file of arbitrary bytes, without a wallet: one line per output, the total
// only when every value and the fee are known and in range (values near
// 2^63 must not overflow the sum), and a status that depends on the wallet
// only while signatures are missing.
#include <chainparams.h>
#include <node/psbt.h>
#include <psbt.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/veltrixunits.h>
#include <qt/walletframe.h>

#include <QString>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz.h"

namespace {

using Level = PSBTOperationsDialog::PSBTStatusLevel;
using SigningWallet = PSBTOperationsDialog::SigningWallet;

void CheckDescription(const PartiallySignedTransaction& psbt, VeltrixUnit unit)
{
    const QString text{PSBTOperationsDialog::DescribeTransaction(psbt, unit, {})};
    const size_t outputs{psbt.tx ? psbt.tx->vout.size() : 0};
    assert(static_cast<size_t>(text.count(" * Sends ")) == outputs);

    const bool unknown{text.contains("Unable to calculate transaction fee or total transaction amount.")};
    assert(unknown != text.contains("Pays transaction fee: "));
    const std::optional<CAmount> total{PSBTOperationsDialog::SumOutputValues(psbt)};
    if (!total) assert(unknown);
    if (!unknown) {
        assert(total && MoneyRange(*total));
        assert(text.contains(VeltrixUnits::formatHtmlWithUnit(unit, *total)));
    }
    assert(text.contains("unsigned input") == (CountUnsignedPSBTInputs(psbt) > 0));
}

void CheckStatus(const PartiallySignedTransaction& psbt)
{
    const node::PSBTRole next{node::AnalyzePSBT(psbt).next};
    const std::optional<SigningWallet> wallets[]{std::nullopt, SigningWallet{true, 1}, SigningWallet{false, 0},
                                                 SigningWallet{false, 1}};
    const auto without{PSBTOperationsDialog::AnalysisStatus(next, wallets[0])};
    for (const auto& wallet : wallets) {
        const auto [text, level]{PSBTOperationsDialog::AnalysisStatus(next, wallet)};
        assert(!text.isEmpty());
        assert((level == Level::Error) == (next == node::PSBTRole::CREATOR));
        if (next == node::PSBTRole::SIGNER) {
            assert(text.startsWith("Transaction still needs signature(s)."));
            // Only a wallet that can sign some input leaves nothing to warn about.
            assert((level == Level::Info) == (wallet && !wallet->private_keys_disabled && wallet->signable_inputs > 0));
        } else {
            assert(text == without.first && level == without.second);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Addresses are encoded for the selected network.
    static const bool selected{[] {
        SelectParams(ChainType::MAIN);
        return true;
    }()};
    (void)selected;
    PartiallySignedTransaction psbt;
    QString error;
    if (!WalletFrame::PSBTFromFile(std::span<const unsigned char>{data, size}, psbt, error)) return 0;
    const auto units{VeltrixUnits::availableUnits()};
    CheckDescription(psbt, units[static_cast<qsizetype>(size % static_cast<size_t>(units.size()))]);
    CheckStatus(psbt);
    return 0;
}
