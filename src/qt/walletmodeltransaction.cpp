/*
 * Reads the sizes and amounts of a transaction under preparation; totals come from the recipients,
 * sizes from the transaction.
 */
#include <qt/walletmodeltransaction.h>

#include <policy/feerate.h>

WalletModelTransaction::WalletModelTransaction(const QList<SendCoinsRecipient>& recipients_in)
    : recipients{recipients_in}
{
}

uint32_t WalletModelTransaction::getVirtualSize() const
{
    if (!transaction) return 0;
    const int64_t weight{GetTransactionWeight(*transaction)};
    // Adding 3 makes the integer division round up: weight 561 gives 564 / 4 = 141, weight 560
    // stays 140.
    return static_cast<uint32_t>((weight + 3) / 4);
}

CAmount WalletModelTransaction::getTotalTransactionAmount() const
{
    CAmount total{0};
    for (const SendCoinsRecipient& rcp : recipients) total += rcp.amount;
    return total;
}

void WalletModelTransaction::reassignAmounts(int change_pos)
{
    if (!transaction) return;
    const std::vector<CTxOut>& outputs{transaction->vout};
    size_t i{0};
    for (SendCoinsRecipient& rcp : recipients) {
        // With change_pos 1, two recipients read outputs 0 and 2.
        if (change_pos >= 0 && i == static_cast<size_t>(change_pos)) ++i;
        // A transaction with fewer outputs than recipients is not ours to
        // read past.
        if (i >= outputs.size()) break;
        rcp.amount = outputs[i].nValue;
        ++i;
    }
}
