// The HTML details of one transaction row, for the details window and the
// table's details role, built fresh from the wallet and the node on each
// call (nothing is cached). GUI thread; every wallet and node call is
// synchronous and takes that side's own locks.
#ifndef VELTRIX_QT_TRANSACTIONDESC_H
#define VELTRIX_QT_TRANSACTIONDESC_H

#include <qt/veltrixunits.h>

#include <QObject>
#include <QString>

#include <string_view>

class TransactionRecord;
namespace interfaces {
class Node;
class Wallet;
struct WalletTxStatus;
} // namespace interfaces

class TransactionDesc : public QObject
{
    Q_OBJECT

public:
    // Empty for a transaction the wallet no longer holds.
    static QString formatDetailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, TransactionRecord* rec,
                                     VeltrixUnit unit);
    static QString formatStatusText(const interfaces::WalletTxStatus& status, bool in_mempool);
    // The subject's common name of a stored payment request's certificate
    // chain. Every length is checked against the value: a long-form length
    // (0x80 or more) or one past the end gives false, and nothing beyond
    // the value is read.
    static bool paymentRequestMerchant(std::string_view value, QString& merchant);

private:
    TransactionDesc() = default;
};

#endif // VELTRIX_QT_TRANSACTIONDESC_H
