// One row of the GUI's transaction list, and the rules that split a wallet
// transaction into rows and work out a row's status. Plain values, no
// threads; the transaction table model owns the records it shows.
#ifndef VELTRIX_QT_TRANSACTIONRECORD_H
#define VELTRIX_QT_TRANSACTIONRECORD_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <uint256.h>
#include <util/transaction_identifier.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>
#include <string>

namespace interfaces {
struct WalletTx;
struct WalletTxStatus;
} // namespace interfaces

class TransactionStatus
{
public:
    enum Status {
        Confirmed,   // 6 or more confirmations; a mined row: matured
        Unconfirmed, // depth 0, not abandoned
        Confirming,  // 1 to 5 confirmations
        Conflicted,  // negative depth
        Abandoned,   // depth 0, abandoned by the user
        Immature,    // mined, blocks left to maturity, in the main chain
        NotAccepted, // mined, blocks left to maturity, not in the main chain
    };

    bool counts_for_balance{false};
    std::string sort_key;
    int matures_in{0};
    Status status{Unconfirmed};
    int64_t depth{0};
    // Block at which the status was last computed; null: never.
    uint256 cur_block_hash{};
    bool needs_update{false};
};

// Keeps the texts of recently encoded destinations in a fixed table, so that
// a wallet's load encodes a reused address once and pays next to nothing
// for the others (no allocation per destination).
class DestinationTexts
{
public:
    // The address text of dest, as EncodeDestination gives it.
    std::string get(const CTxDestination& dest);

private:
    struct Slot {
        bool used{false};
        CTxDestination dest;
        std::string text;
    };
    static constexpr size_t kSlots{1024};
    std::vector<Slot> m_slots{kSlots};
};

class TransactionRecord
{
public:
    enum Type {
        Other,
        Mined,
        SentToAddress,
        SentToOther,
        ReceivedWithAddress,
        ReceivedFromOther,
    };

    // Confirmations from which a row is Confirmed.
    static constexpr int RecommendedNumConfirmations{6};

    TransactionRecord() = default;
    TransactionRecord(const Txid& hash_in, int64_t time_in) : hash{hash_in}, time{time_in} {}
    TransactionRecord(const Txid& hash_in, int64_t time_in, Type type_in, const std::string& address_in,
                      CAmount debit_in, CAmount credit_in)
        : hash{hash_in}, time{time_in}, type{type_in}, address{address_in}, debit{debit_in}, credit{credit_in}
    {
    }

    // Every wallet transaction is listed.
    static bool showTransaction();
    // The rows of wtx, in output order. Throws std::runtime_error when the
    // output values are out of range; nothing is changed then.
    // texts: where given, the addresses are encoded through it.
    static QList<TransactionRecord> decomposeTransaction(const interfaces::WalletTx& wtx,
                                                         DestinationTexts* texts = nullptr);

    // block_hash: the block at which the caller looked.
    void updateStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash);
    // block_hash must not be null.
    bool statusUpdateNeeded(const uint256& block_hash) const;
    QString getTxHash() const;

    Txid hash{};
    int64_t time{0};
    Type type{Other};
    std::string address;
    CAmount debit{0};
    CAmount credit{0};
    int output_index{0};
    TransactionStatus status;
};

#endif // VELTRIX_QT_TRANSACTIONRECORD_H
