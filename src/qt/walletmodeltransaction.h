// A transaction being prepared for sending, with the recipients it pays. It
// travels between the send page and the wallet model: the model creates the
// transaction into it and later commits it.
#ifndef VELTRIX_QT_WALLETMODELTRANSACTION_H
#define VELTRIX_QT_WALLETMODELTRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>

#include <cstdint>

class WalletModelTransaction
{
public:
    explicit WalletModelTransaction(const QList<SendCoinsRecipient>& recipients);

    QList<SendCoinsRecipient> getRecipients() const { return recipients; }

    // A reference, so the model can reset and set it.
    CTransactionRef& getTransaction() { return transaction; }
    void setTransaction(const CTransactionRef& tx) { transaction = tx; }
    // Weight / 4 rounded up, signature operations not counted; 0 without a
    // transaction.
    uint32_t getVirtualSize() const;

    void setTransactionFee(const CAmount& new_fee) { fee = new_fee; }
    CAmount getTransactionFee() const { return fee; }

    CAmount getTotalTransactionAmount() const;

    // Sets each recipient's amount to what its output actually pays, skipping
    // the change output at change_pos (-1: none). Used after the fee was taken
    // from the amounts.
    void reassignAmounts(int change_pos);

private:
    QList<SendCoinsRecipient> recipients;
    CTransactionRef transaction;
    CAmount fee{0};
};

#endif // VELTRIX_QT_WALLETMODELTRANSACTION_H
