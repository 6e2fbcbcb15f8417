/*
 * Splits a wallet transaction into table rows and works out the status and sort key of each.
 * decomposeTransaction creates the rows, reusing address texts from a DestinationTexts cache if it
 * is given one. updateStatus fills in a row's status and notes the block hash it was computed for;
 * statusUpdateNeeded compares that hash with the current one to tell when the status is stale.
 */
#include <qt/transactionrecord.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

namespace {
// The wallet gives one flag per input or output; a short list reads as
// unset rather than past its end.
bool Flag(const std::vector<bool>& flags, size_t i) { return i < flags.size() && flags[i]; }

std::string OrderFormEntry(const interfaces::WalletTx& wtx, const std::string& key)
{
    const auto it{wtx.value_map.find(key)};
    return it == wtx.value_map.end() ? std::string{} : it->second;
}
} // namespace

// Each slot holds one entry, and a new destination simply overwrites the one in its slot. The text
// is returned by value, so a later overwrite can't change what a caller holds.
std::string DestinationTexts::get(const CTxDestination& dest)
{
    // The first bytes of the hash or key pick the slot; equality decides.
    const uint64_t pick{std::visit(
        [](const auto& d) -> uint64_t {
            uint64_t v{0};
            if constexpr (requires { d.begin(); d.size(); }) {
                // Copies at most 8 bytes and no more than the destination has; an alternative
                // without begin and size keeps v at zero.
                std::memcpy(&v, d.begin(), std::min<size_t>(sizeof(v), d.size()));
            }
            return v;
        },
        dest)};
    // Mixing in the variant's index lets two kinds of destination with the same leading bytes land
    // in different slots.
    Slot& slot{m_slots[(pick ^ dest.index()) % kSlots]};
    // Without the used flag, a fresh slot's default destination could match and return a text that
    // was never encoded.
    if (slot.used && slot.dest == dest) return slot.text;
    std::string text{EncodeDestination(dest)};
    slot.used = true;
    slot.dest = dest;
    slot.text = text;
    return text;
}

bool TransactionRecord::showTransaction() { return true; }

QList<TransactionRecord> TransactionRecord::decomposeTransaction(const interfaces::WalletTx& wtx,
                                                                 DestinationTexts* texts)
{
    const auto encode{[texts](const CTxDestination& dest) { return texts ? texts->get(dest) : EncodeDestination(dest); }};
    QList<TransactionRecord> parts;
    if (!wtx.tx) return parts;
    const CTransaction& tx{*wtx.tx};
    const Txid hash{tx.GetHash()};

    // A coinbase counts as sent by nobody, so it can yield only received rows.
    bool all_from_me{!wtx.is_coinbase};
    bool any_from_me{false};
    if (!wtx.is_coinbase) {
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            const bool mine{Flag(wtx.input_is_mine, i)};
            all_from_me = all_from_me && mine;
            any_from_me = any_from_me || mine;
        }
    }

    // The wallet's sums take part in the arithmetic below.
    if (!MoneyRange(wtx.credit) || !MoneyRange(wtx.debit)) {
        throw std::runtime_error("decomposeTransaction: wallet amount out of range");
    }
    // With inputs from several parties neither the payments nor the fee can be assigned to this
    // wallet, so one row carries the net value: credit 3 and debit 5 give -2.
    if (any_from_me && !all_from_me) {
        parts.append(TransactionRecord{hash, wtx.time, Other, "", wtx.credit - wtx.debit, 0});
        return parts;
    }

    // Signed arithmetic on values GetValueOut has checked against the money
    // range, so neither the fee nor a row's value can overflow.
    CAmount fee{0};
    if (all_from_me) fee = wtx.debit - tx.GetValueOut();
    // An own output that isn't marked as change gives two rows when the wallet paid for it, one
    // sent and one received.
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& out{tx.vout[i]};
        const CTxDestination dest{i < wtx.output_address.size() ? wtx.output_address[i] : CNoDestination{}};
        if (all_from_me) {
            // This also skips the received part below, so change of an own payment gets no row at
            // all.
            if (Flag(wtx.output_is_change, i)) continue;
            TransactionRecord sent{hash, wtx.time};
            sent.output_index = static_cast<int>(i);
            if (!std::holds_alternative<CNoDestination>(dest)) {
                sent.type = SentToAddress;
                sent.address = encode(dest);
            } else {
                sent.type = SentToOther;
                sent.address = OrderFormEntry(wtx, "to");
            }
            CAmount value{out.nValue};
            // The first output that isn't change bears the whole fee, and zeroing it keeps later
            // rows from being charged again. A fee of 1 with outputs of 20 and 30 gives debits of
            // -21 and -30.
            if (fee > 0) {
                value += fee;
                fee = 0;
            }
            sent.debit = -value;
            parts.append(std::move(sent));
        }
        if (Flag(wtx.output_is_mine, i)) {
            TransactionRecord received{hash, wtx.time};
            received.output_index = static_cast<int>(i);
            received.credit = out.nValue;
            if (Flag(wtx.output_address_is_mine, i)) {
                received.type = ReceivedWithAddress;
                received.address = encode(dest);
            } else {
                received.type = ReceivedFromOther;
                received.address = OrderFormEntry(wtx, "from");
            }
            // Replaces only the type; the address chosen above stays.
            if (wtx.is_coinbase) received.type = Mined;
            parts.append(std::move(received));
        }
    }
    return parts;
}

void TransactionRecord::updateStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash)
{
    // Sent sorts before received for the same output; other types, such as Mined, keep 9 and come
    // last.
    int type_order{9};
    if (type == SentToAddress || type == SentToOther) type_order = 2;
    if (type == ReceivedWithAddress || type == ReceivedFromOther) type_order = 3;
    // Ten digits for the output index, so that 999 sorts before 1000.
    char key[96];
    // The padding makes text order follow number order. Height 120, no coinbase, time 1700000000,
    // output 1 and a sent type give 0000000120-0-1700000000-0000000001-2.
    std::snprintf(key, sizeof(key), "%010d-%01d-%010u-%010d-%d", wtx.block_height, wtx.is_coinbase ? 1 : 0,
                  wtx.time_received, output_index, type_order);
    status.sort_key = key;
    status.counts_for_balance = wtx.is_trusted && wtx.blocks_to_maturity <= 0;
    status.depth = wtx.depth;
    status.cur_block_hash = block_hash;

    // Mined rows go by maturity and chain membership alone; the depth tests below are for the
    // other types. matures_in is written only for Immature, so it means nothing in another state.
    if (type == Mined) {
        if (wtx.blocks_to_maturity <= 0) {
            status.status = TransactionStatus::Confirmed;
        } else if (wtx.is_in_main_chain) {
            status.status = TransactionStatus::Immature;
            status.matures_in = wtx.blocks_to_maturity;
        } else {
            status.status = TransactionStatus::NotAccepted;
        }
    } else if (status.depth < 0) {
        status.status = TransactionStatus::Conflicted;
    } else if (status.depth == 0) {
        status.status = wtx.is_abandoned ? TransactionStatus::Abandoned : TransactionStatus::Unconfirmed;
    } else if (status.depth < RecommendedNumConfirmations) {
        status.status = TransactionStatus::Confirming;
    } else {
        status.status = TransactionStatus::Confirmed;
    }
    // Together with the stored block hash this makes statusUpdateNeeded false until the hash
    // changes or the flag is set again.
    status.needs_update = false;
}

bool TransactionRecord::statusUpdateNeeded(const uint256& block_hash) const
{
    // The caller must already know a real block; a null hash is a programming error.
    assert(!block_hash.IsNull());
    // Depth and maturity move with each block, so a new hash makes the status stale even if the
    // transaction itself didn't change.
    return status.cur_block_hash != block_hash || status.needs_update;
}

QString TransactionRecord::getTxHash() const { return QString::fromStdString(hash.ToString()); }
