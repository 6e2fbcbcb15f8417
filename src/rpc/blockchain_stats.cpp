/*
 * Answers RPC queries about single blocks, transaction throughput and the unspent output set. The
 * four command functions only build a help object; the lambda inside does the work when the
 * command runs. getblockstats makes one pass over a block and its undo data, while getchaintxstats
 * needs only block index entries. gettxoutsetinfo flushes the chainstate first and then lets
 * GetUTXOStats pick the coin statistics index or a scan. gettxout looks up one output, through the
 * mempool unless told otherwise. Failures leave the lambdas as exceptions.
 */
#include <rpc/blockchain_stats.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <json/univalue.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace {

const std::string UNIX_EPOCH_TIME{"UNIX epoch time"};

// What a UTXO entry costs beyond its serialized output: the outpoint (36),
// the height and coinbase code (4) and the coinbase flag (1).
constexpr int64_t PER_UTXO_OVERHEAD{41};
// No transaction is larger than a block can be serialized.
constexpr int64_t MAX_BLOCK_SERIALIZED_SIZE{4000000};

// The cast makes the size signed, because getblockstats subtracts it for spent coins. An output
// that serializes to 34 bytes counts as 75.
int64_t UtxoEntrySize(const CTxOut& out) { return static_cast<int64_t>(GetSerializeSize(out)) + PER_UTXO_OVERHEAD; }

// Sorts the caller's vector in place, so its original order is lost. For an even count the middle
// pair is averaged with integer division, which drops the fraction: {6, 1, 3, 2} becomes {1, 2, 3,
// 6} and gives (2 + 3) / 2 = 2.
template <typename T>
T TruncatedMedian(std::vector<T>& values)
{
    // A block with only a coinbase, or a median that was not requested, leaves the vector empty;
    // without this exit the even branch would index before the start.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n{values.size()};
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// True when at least one of the names was requested. getblockstats uses it to decide whether a
// step shared by a group of statistics has to run.
template <typename T>
bool SetHasAny(const std::set<std::string>& set, const T& names)
{
    return std::any_of(std::begin(names), std::end(names), [&](const char* name) { return set.count(name) > 0; });
}

} // namespace

// Returns the feerates at which the running weight first reaches 10, 25, 50, 75 and 90 percent of
// total_weight. For scores {(1,10), (2,30), (5,60)} and a total of 100 the running weight goes 10,
// 40, 100, so the result is {1, 2, 5, 5, 5}. The vector is sorted in place, and total_weight is
// expected to be the sum of its weights.
std::array<CAmount, 5> WeightedFeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight)
{
    std::array<CAmount, 5> result{};
    // The result was value-initialized, so an empty list yields five zeros, and back() below is
    // never called on an empty vector.
    if (scores.empty()) return result;
    std::sort(scores.begin(), scores.end());
    const double w{static_cast<double>(total_weight)};
    // Fractions of the weight stay unrounded: a total of 50 puts the second threshold at 12.5,
    // which a running weight of 12 does not reach.
    const double thresholds[5]{w / 10.0, w * 0.25, 0.5 * w, (3.0 * w) * 0.25, (w * 9.0) / 10.0};
    int64_t cumulative{0};
    size_t k{0};
    for (const auto& [rate, weight] : scores) {
        // One heavy transaction can cross several thresholds at once, hence the inner loop: in the
        // example above, the step from 40 to 100 fills three slots. The bound on k stops it once
        // all five are set.
        cumulative += weight;
        while (k < result.size() && static_cast<double>(cumulative) >= thresholds[k]) result[k++] = rate;
    }
    // If total_weight exceeds the summed weights, some thresholds are never reached; those slots
    // take the highest feerate.
    for (; k < result.size(); ++k) result[k] = scores.back().first;
    return result;
}

// Collects totals in one pass over the transactions, builds an object with the full set of
// statistics, then copies out the requested ones. Flags computed up front switch off work that no
// requested name depends on; the totals this leaves at zero are mere placeholders in the full
// object and are not returned.
RPCHelpMan getblockstats()
{
    return RPCHelpMan{
        "getblockstats",
        "Compute per block statistics for a given window. All amounts are in tovins.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The block hash or height of the target block",
             RPCArgOptions{.no_type_check = true, .type_words = {"", "string or numeric"}}},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultHint{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Selected statistic"},
             },
             RPCArgOptions{.oneline_description = "stats"}},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "avgfee", /*optional=*/true, "Average fee in the block"},
                {RPCResult::Type::NUM, "avgfeerate", /*optional=*/true, "Average feerate (in tovins per virtual byte)"},
                {RPCResult::Type::NUM, "avgtxsize", /*optional=*/true, "Average transaction size"},
                {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
                {RPCResult::Type::ARR_FIXED, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in tovins per virtual byte)",
                 {
                     {RPCResult::Type::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {RPCResult::Type::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {RPCResult::Type::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {RPCResult::Type::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {RPCResult::Type::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                {RPCResult::Type::NUM, "height", /*optional=*/true, "The height of the block"},
                {RPCResult::Type::NUM, "ins", /*optional=*/true, "The number of inputs (excluding coinbase)"},
                {RPCResult::Type::NUM, "maxfee", /*optional=*/true, "Maximum fee in the block"},
                {RPCResult::Type::NUM, "maxfeerate", /*optional=*/true, "Maximum feerate (in tovins per virtual byte)"},
                {RPCResult::Type::NUM, "maxtxsize", /*optional=*/true, "Maximum transaction size"},
                {RPCResult::Type::NUM, "medianfee", /*optional=*/true, "Truncated median fee in the block"},
                {RPCResult::Type::NUM, "mediantime", /*optional=*/true, "The block median time past"},
                {RPCResult::Type::NUM, "mediantxsize", /*optional=*/true, "Truncated median transaction size"},
                {RPCResult::Type::NUM, "minfee", /*optional=*/true, "Minimum fee in the block"},
                {RPCResult::Type::NUM, "minfeerate", /*optional=*/true, "Minimum feerate (in tovins per virtual byte)"},
                {RPCResult::Type::NUM, "mintxsize", /*optional=*/true, "Minimum transaction size"},
                {RPCResult::Type::NUM, "outs", /*optional=*/true, "The number of outputs"},
                {RPCResult::Type::NUM, "subsidy", /*optional=*/true, "The block subsidy"},
                {RPCResult::Type::NUM, "swtotal_size", /*optional=*/true, "Total size of all segwit transactions"},
                {RPCResult::Type::NUM, "swtotal_weight", /*optional=*/true, "Total weight of all segwit transactions"},
                {RPCResult::Type::NUM, "swtxs", /*optional=*/true, "The number of segwit transactions"},
                {RPCResult::Type::NUM, "time", /*optional=*/true, "The block time"},
                {RPCResult::Type::NUM, "total_out", /*optional=*/true, "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"},
                {RPCResult::Type::NUM, "total_size", /*optional=*/true, "Total size of all non-coinbase transactions"},
                {RPCResult::Type::NUM, "total_weight", /*optional=*/true, "Total weight of all non-coinbase transactions"},
                {RPCResult::Type::NUM, "totalfee", /*optional=*/true, "The fee total"},
                {RPCResult::Type::NUM, "txs", /*optional=*/true, "The number of transactions (including coinbase)"},
                {RPCResult::Type::NUM, "utxo_increase", /*optional=*/true, "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"},
                {RPCResult::Type::NUM, "utxo_size_inc", /*optional=*/true, "The increase/decrease in size for the utxo index (not discounting op_return and similar)"},
                {RPCResult::Type::NUM, "utxo_increase_actual", /*optional=*/true, "The increase/decrease in the number of unspent outputs, not counting unspendables"},
                {RPCResult::Type::NUM, "utxo_size_inc_actual", /*optional=*/true, "The increase/decrease in size for the utxo index, not counting unspendables"},
            }},
        RPCExamples{
            HelpExampleCli("getblockstats", R"('"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"' '["minfeerate","avgfeerate"]')") +
            HelpExampleCli("getblockstats", R"(1000 '["minfeerate","avgfeerate"]')") +
            HelpExampleRpc("getblockstats", R"("00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09", ["minfeerate","avgfeerate"])") +
            HelpExampleRpc("getblockstats", R"(1000, ["minfeerate","avgfeerate"])")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex& pindex{*CHECK_NONFATAL(ParseHashOrHeight(request.params[0], chainman))};

            // The set merges repeated names and keeps them sorted, so a filtered reply lists
            // avgfee before txs whatever order the caller used.
            std::set<std::string> stats;
            if (!request.params[1].is_null()) {
                const UniValue& stats_univalue{request.params[1].get_array()};
                for (size_t i = 0; i < stats_univalue.size(); ++i) stats.insert(stats_univalue[i].get_str());
            }

            // Block and undo data are both loaded whatever was asked for, so even a request for
            // just height depends on the two reads.
            const CBlock block{GetBlockChecked(chainman.m_blockman, pindex)};
            const CBlockUndo blockUndo{GetUndoChecked(chainman.m_blockman, pindex)};

            // An empty array selects everything, the same as leaving the argument out.
            const bool do_all{stats.empty()};
            const auto wants = [&](const auto& names) { return do_all || SetHasAny(stats, names); };
            const bool do_mediantxsize{do_all || stats.count("mediantxsize")};
            const bool do_medianfee{do_all || stats.count("medianfee")};
            const bool do_feerate_percentiles{do_all || stats.count("feerate_percentiles")};
            // Fees need the values of the spent outputs and size changes need their scripts. Both
            // come from the undo data, so the names that depend on either are listed here.
            const bool loop_inputs{do_medianfee || do_feerate_percentiles ||
                                   wants(std::array{"utxo_increase", "utxo_increase_actual", "utxo_size_inc",
                                                    "utxo_size_inc_actual", "totalfee", "avgfee", "avgfeerate",
                                                    "minfee", "maxfee", "minfeerate", "maxfeerate"})};
            // A fee is inputs minus outputs, so the input loop cannot work without the output
            // sums. total_out is the one name that needs the outputs alone.
            const bool loop_outputs{do_all || loop_inputs || stats.count("total_out")};
            const bool do_calculate_size{do_mediantxsize ||
                                         wants(std::array{"total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"})};
            // The feerate names are listed because a feerate divides by weight. A request for
            // minfee or avgfee alone leaves the weight at 0.
            const bool do_calculate_weight{wants(std::array{"total_weight", "avgfeerate", "swtotal_weight",
                                                            "feerate_percentiles", "minfeerate", "maxfeerate"})};
            const bool do_calculate_sw{wants(std::array{"swtxs", "swtotal_size", "swtotal_weight"})};

            // The minimums start at the top of the range so that the first transaction can replace
            // them; a value still there at the end means nothing was measured and is reported as
            // 0.
            CAmount maxfee{0}, maxfeerate{0}, minfee{MAX_MONEY}, minfeerate{MAX_MONEY};
            CAmount total_out{0}, totalfee{0};
            int64_t inputs{0}, outputs{0}, utxos{0}, swtxs{0};
            int64_t maxtxsize{0}, mintxsize{MAX_BLOCK_SERIALIZED_SIZE};
            int64_t total_size{0}, total_weight{0}, swtotal_size{0}, swtotal_weight{0};
            int64_t utxo_size_inc{0}, utxo_size_inc_actual{0};
            std::vector<CAmount> fee_array;
            std::vector<std::pair<CAmount, int64_t>> feerate_array;
            std::vector<int64_t> txsize_array;

            const bool bip30_repeat{IsBIP30Repeat(pindex)};
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                outputs += tx.vout.size();

                CAmount tx_total_out{0};
                if (loop_outputs) {
                    for (const CTxOut& out : tx.vout) {
                        tx_total_out += out.nValue;
                        const int64_t entry_size{UtxoEntrySize(out)};
                        // Added before the filter below, so the plain figure includes outputs that
                        // never enter the set, while the counters after the filter leave them out.
                        // A 75-byte entry with an unspendable script moves utxo_size_inc by 75 and
                        // utxo_size_inc_actual by 0.
                        utxo_size_inc += entry_size;
                        // Outputs that never enter the set: the genesis
                        // block's, a repeated coinbase's, and unspendable ones.
                        if (pindex.nHeight == 0 || (tx.IsCoinBase() && bip30_repeat) || out.scriptPubKey.IsUnspendable()) continue;
                        ++utxos;
                        utxo_size_inc_actual += entry_size;
                    }
                }
                // The position after the output loop matters: coinbase outputs count in the UTXO
                // figures, but the coinbase pays no fee and stays out of total_out, the sizes, the
                // weights and the input count.
                if (tx.IsCoinBase()) continue;

                inputs += tx.vin.size();
                total_out += tx_total_out;

                int64_t tx_size{0};
                if (do_calculate_size) {
                    tx_size = tx.GetTotalSize();
                    if (do_mediantxsize) txsize_array.push_back(tx_size);
                    maxtxsize = std::max(maxtxsize, tx_size);
                    mintxsize = std::min(mintxsize, tx_size);
                    total_size += tx_size;
                }
                int64_t weight{0};
                if (do_calculate_weight) {
                    weight = GetTransactionWeight(tx);
                    total_weight += weight;
                }
                // If only swtxs was asked for, tx_size and weight are 0 here and both totals stay
                // 0. The size and weight flags list the matching swtotal names, so a requested
                // total gets real input.
                if (do_calculate_sw && tx.HasWitness()) {
                    ++swtxs;
                    swtotal_size += tx_size;
                    swtotal_weight += weight;
                }
                if (loop_inputs) {
                    // The coinbase has no undo record, so transaction i uses record i - 1: a block
                    // of three transactions needs two records. A non-coinbase at i = 0 would wrap
                    // i - 1 to the largest size_t, which this test also catches.
                    if (i - 1 >= blockUndo.vtxundo.size()) {
                        throw std::out_of_range{tinyformat::format("Undo data holds %u records, none for transaction %u of the block",
                                                                   blockUndo.vtxundo.size(), i)};
                    }
                    CAmount tx_total_in{0};
                    for (const Coin& coin : blockUndo.vtxundo[i - 1].vprevout) {
                        tx_total_in += coin.out.nValue;
                        const int64_t entry_size{UtxoEntrySize(coin.out)};
                        utxo_size_inc -= entry_size;
                        // Spent coins were in the set, so both counters drop by the full entry
                        // size with no filter. Spending one 75-byte entry and creating two of the
                        // same size gives a net rise of 75.
                        utxo_size_inc_actual -= entry_size;
                    }
                    const CAmount txfee{tx_total_in - tx_total_out};
                    // A negative fee would mean that the undo data does not match the block; it
                    // throws here before it can distort the totals.
                    CHECK_NONFATAL(MoneyRange(txfee));
                    if (do_medianfee) fee_array.push_back(txfee);
                    maxfee = std::max(maxfee, txfee);
                    minfee = std::min(minfee, txfee);
                    totalfee += txfee;

                    // Multiplying before dividing keeps precision. With a scale factor of 4, a fee
                    // of 1000 at weight 800 gives 4000 / 800 = 5 per virtual byte, where dividing
                    // first would give 4. The weight is 0 when it was not computed, and the test
                    // then avoids a division by zero.
                    const CAmount feerate{weight ? (txfee * WITNESS_SCALE_FACTOR) / weight : 0};
                    if (do_feerate_percentiles) feerate_array.emplace_back(feerate, weight);
                    maxfeerate = std::max(maxfeerate, feerate);
                    minfeerate = std::min(minfeerate, feerate);
                }
            }

            // total_weight sums the same weights that went into feerate_array, so the last
            // threshold is reached within the list. When percentiles were not requested the array
            // is empty and the result is five zeros.
            const std::array<CAmount, 5> percentiles{WeightedFeeRatePercentiles(feerate_array, total_weight)};
            UniValue feerates_res(UniValue::VType::Array);
            for (const CAmount rate : percentiles) feerates_res.push_back(rate);

            // Converted to signed before subtracting, so that an empty list would give -1 and not
            // wrap; the averages below test for a value above 0.
            const int64_t non_coinbase{static_cast<int64_t>(block.vtx.size()) - 1};
            UniValue ret_all(UniValue::VType::Object);
            ret_all.push_kv("avgfee", non_coinbase > 0 ? totalfee / non_coinbase : 0);
            // Total fee over total weight, not the mean of the single feerates. With a scale
            // factor of 4, fees of 1000 and 100 at weights 400 and 4000 give 4400 / 4400 = 1,
            // while the feerates 10 and 0 would average 5.
            ret_all.push_kv("avgfeerate", total_weight ? (totalfee * WITNESS_SCALE_FACTOR) / total_weight : 0);
            ret_all.push_kv("avgtxsize", non_coinbase > 0 ? total_size / non_coinbase : 0);
            ret_all.push_kv("blockhash", pindex.GetBlockHash().GetHex());
            ret_all.push_kv("feerate_percentiles", std::move(feerates_res));
            ret_all.push_kv("height", pindex.nHeight);
            ret_all.push_kv("ins", inputs);
            ret_all.push_kv("maxfee", maxfee);
            ret_all.push_kv("maxfeerate", maxfeerate);
            ret_all.push_kv("maxtxsize", maxtxsize);
            ret_all.push_kv("medianfee", TruncatedMedian(fee_array));
            ret_all.push_kv("mediantime", pindex.GetMedianTimePast());
            ret_all.push_kv("mediantxsize", TruncatedMedian(txsize_array));
            // Turns an untouched starting value into 0, so a block holding only its coinbase does
            // not report MAX_MONEY as its minimum fee. The next two lines do the same for feerate
            // and size.
            ret_all.push_kv("minfee", minfee == MAX_MONEY ? 0 : minfee);
            ret_all.push_kv("minfeerate", minfeerate == MAX_MONEY ? 0 : minfeerate);
            ret_all.push_kv("mintxsize", mintxsize == MAX_BLOCK_SERIALIZED_SIZE ? 0 : mintxsize);
            ret_all.push_kv("outs", outputs);
            ret_all.push_kv("subsidy", GetBlockSubsidy(pindex.nHeight, chainman.GetConsensus()));
            ret_all.push_kv("swtotal_size", swtotal_size);
            ret_all.push_kv("swtotal_weight", swtotal_weight);
            ret_all.push_kv("swtxs", swtxs);
            ret_all.push_kv("time", int64_t{pindex.nTime});
            ret_all.push_kv("total_out", total_out);
            ret_all.push_kv("total_size", total_size);
            ret_all.push_kv("total_weight", total_weight);
            ret_all.push_kv("totalfee", totalfee);
            ret_all.push_kv("txs", static_cast<int64_t>(block.vtx.size()));
            // Negative when the block spends more outputs than it creates: 5 outputs against 8
            // inputs give -3. Here outputs also counts those that never enter the set, which is
            // the difference from utxo_increase_actual.
            ret_all.push_kv("utxo_increase", outputs - inputs);
            ret_all.push_kv("utxo_size_inc", utxo_size_inc);
            ret_all.push_kv("utxo_increase_actual", utxos - inputs);
            ret_all.push_kv("utxo_size_inc_actual", utxo_size_inc_actual);

            if (do_all) return ret_all;

            UniValue ret(UniValue::VType::Object);
            for (const std::string& stat : stats) {
                const UniValue& value{ret_all.find_value(stat)};
                // find_value gives null for an absent key, and no statistic above is stored as
                // null, so null means an unknown name. A misspelled name is therefore reported
                // only after the block has been processed.
                if (value.is_null()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid selected statistic '%s'", stat));
                }
                ret.push_kv(stat, value);
            }
            return ret;
        }};
}

// Compares the block that ends the window with an ancestor blockcount below it. Block index
// entries carry cumulative transaction counts, so the window's total is a subtraction and no block
// has to be read.
RPCHelpMan getchaintxstats()
{
    return RPCHelpMan{
        "getchaintxstats",
        "Compute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultHint{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultHint{"chain tip"}, "The hash of the block that ends the window."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM_TIME, "time", "The timestamp for the final block in the window, expressed in " + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM, "txcount", /*optional=*/true,
                 "The total number of transactions in the chain up to that point, if known. "
                 "It may be unknown when using assumeutxo."},
                {RPCResult::Type::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                {RPCResult::Type::NUM, "window_final_block_height", "The height of the final block in the window."},
                {RPCResult::Type::NUM, "window_block_count", "Size of the window in number of blocks"},
                {RPCResult::Type::NUM, "window_interval", /*optional=*/true,
                 "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                {RPCResult::Type::NUM, "window_tx_count", /*optional=*/true,
                 "The number of transactions in the window. "
                 "Only returned if \"window_block_count\" is > 0 and if txcount exists for the start and end of the window."},
                {RPCResult::Type::NUM, "txrate", /*optional=*/true,
                 "The average rate of transactions per second in the window. "
                 "Only returned if \"window_interval\" is > 0 and if window_tx_count exists."},
            }},
        RPCExamples{HelpExampleCli("getchaintxstats", "") + HelpExampleRpc("getchaintxstats", "2016")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* pindex;
            if (request.params[1].is_null()) {
                LOCK(cs_main);
                pindex = chainman.ActiveChain().Tip();
            } else {
                const uint256 hash{ParseHashValue(request.params[1], "blockhash")};
                LOCK(cs_main);
                pindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pindex) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
                // An entry can be known yet lie on a side branch; a window ending there is
                // refused.
                if (!chainman.ActiveChain().Contains(pindex)) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Block is not in main chain");
                }
            }
            CHECK_NONFATAL(pindex != nullptr);

            int blockcount;
            if (request.params[0].is_null()) {
                // 2592000 is 30 days in seconds, so this is the number of blocks expected in that
                // time; a spacing of 600 gives 4320.
                const int64_t month{2592000 / chainman.GetConsensus().nPowTargetSpacing};
                // Capped at height - 1, which keeps the genesis block out of the default window,
                // and raised to 0 for a tip at genesis, where height - 1 is -1. At height 100 a
                // month of 4320 becomes 99.
                blockcount = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(month, pindex->nHeight - 1)));
            } else {
                blockcount = request.params[0].get_int<int>();
                // Zero is allowed at any height, including genesis, and yields a reply without the
                // interval and rate figures. At height 100 the largest accepted count is 99; 100
                // throws.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid block count: should be between 0 and the block's height - 1");
                }
            }

            // With a count of 0 this is pindex itself. The limits above keep the requested height
            // from going below 0, so an ancestor exists.
            const CBlockIndex& past_block{*CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Median times never decrease along a chain, whereas the raw header times of
            // neighbouring blocks can, so the interval does not come out negative.
            const int64_t nTimeDiff{pindex->GetMedianTimePast() - past_block.GetMedianTimePast()};

            UniValue ret(UniValue::VType::Object);
            ret.push_kv("time", int64_t{pindex->nTime});
            // Zero stands for an unknown count, so the field is left out and not reported as 0.
            if (pindex->m_chain_tx_count) ret.push_kv("txcount", pindex->m_chain_tx_count);
            ret.push_kv("window_final_block_hash", pindex->GetBlockHash().GetHex());
            ret.push_kv("window_final_block_height", pindex->nHeight);
            ret.push_kv("window_block_count", blockcount);
            if (blockcount > 0) {
                ret.push_kv("window_interval", nTimeDiff);
                if (pindex->m_chain_tx_count != 0 && past_block.m_chain_tx_count != 0) {
                    // The transactions up to and including past_block are in both counts and
                    // cancel out, so the window covers the blocks after it: 500 - 380 = 120.
                    const uint64_t window_tx_count{pindex->m_chain_tx_count - past_block.m_chain_tx_count};
                    ret.push_kv("window_tx_count", window_tx_count);
                    // Two blocks can share a median time, and this test keeps the division from
                    // running on 0. 120 transactions in 60 seconds give 2.0.
                    if (nTimeDiff > 0) ret.push_kv("txrate", static_cast<double>(window_tx_count) / static_cast<double>(nTimeDiff));
                }
            }
            return ret;
        }};
}

// Matches are exact and case-sensitive; an unlisted spelling throws a parameter error that quotes
// the input.
kernel::CoinStatsHashType ParseCoinStatsHashType(std::string_view hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::SERIALIZED_HASH;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MU_HASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NO_HASH;
    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("'%s' is not a valid hash_type", hash_type_input));
}

// Chooses the source of the statistics: the index for muhash or none when it exists and was
// requested, otherwise a computation over the view. pindex selects a particular block, and null
// means the view's best block. An empty result means that the source could not supply the
// statistics, which gettxoutsetinfo turns into an error.
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman,
                                                kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point,
                                                const CBlockIndex* pindex, bool index_requested)
{
    // The index keeps only the MuHash digest.
    if ((hash_type == kernel::CoinStatsHashType::MU_HASH || hash_type == kernel::CoinStatsHashType::NO_HASH) &&
        g_coin_statistics_index && index_requested) {
        if (pindex) return g_coin_statistics_index->LookUpStats(*pindex);
        // cs_main covers just the lookup of the block entry, not the index read that follows.
        // CHECK_NONFATAL throws if the view's best block has no entry.
        const CBlockIndex& block_index{
            *CHECK_NONFATAL(WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock())))};
        return g_coin_statistics_index->LookUpStats(block_index);
    }
    // A scan can describe only the state the view is in now, so a different block that reaches
    // this point is a caller error and throws.
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view->GetBestBlock());
    return kernel::ComputeUTXOStats(hash_type, view, blockman, interruption_point);
}

// Checks the arguments, waits for the index if it is to be used, and asks GetUTXOStats for the
// statistics. Index results are cumulative from genesis, so a second query for the previous block
// is subtracted to get the block_info amounts.
RPCHelpMan gettxoutsetinfo()
{
    return RPCHelpMan{
        "gettxoutsetinfo",
        "Returns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultHint{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOptions{.no_type_check = true, .type_words = {"", "string or numeric"}}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "height", "The block height (index) of the returned statistics"},
                {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RPCResult::Type::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RPCResult::Type::STR_HEX, "muhash", /*optional=*/true, "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RPCResult::Type::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RPCResult::Type::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RPCResult::Type::STR_AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RPCResult::Type::STR_AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)"},
                {RPCResult::Type::OBJ, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     {RPCResult::Type::STR_AMOUNT, "prevout_spent", "Total amount of all prevouts spent in this block"},
                     {RPCResult::Type::STR_AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                     {RPCResult::Type::STR_AMOUNT, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                     {RPCResult::Type::STR_AMOUNT, "unspendable", "Total amount of unspendable outputs created in this block"},
                     {RPCResult::Type::OBJ, "unspendables", "Detailed view of the unspendable categories",
                      {
                          {RPCResult::Type::STR_AMOUNT, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                          {RPCResult::Type::STR_AMOUNT, "bip30", "Transactions overridden by duplicates (no longer possible with BIP30)"},
                          {RPCResult::Type::STR_AMOUNT, "scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {RPCResult::Type::STR_AMOUNT, "unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RPCExamples{
            HelpExampleCli("gettxoutsetinfo", "") + HelpExampleCli("gettxoutsetinfo", R"("none")") +
            HelpExampleCli("gettxoutsetinfo", R"("none" 1000)") +
            HelpExampleCli("gettxoutsetinfo", R"("none" '"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"')") +
            HelpExampleCli("-named gettxoutsetinfo", "hash_type='muhash' use_index='false'") +
            HelpExampleRpc("gettxoutsetinfo", "") + HelpExampleRpc("gettxoutsetinfo", R"("none")") +
            HelpExampleRpc("gettxoutsetinfo", R"("none", 1000)") +
            HelpExampleRpc("gettxoutsetinfo", R"("none", "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09")")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A missing argument selects the one hash GetUTXOStats does not take from the index,
            // so a call without arguments is a full scan even when the index is running.
            const kernel::CoinStatsHashType hash_type{
                request.params[0].is_null() ? kernel::CoinStatsHashType::SERIALIZED_HASH
                                            : ParseCoinStatsHashType(request.params[0].get_str())};
            const bool index_requested{request.params[2].is_null() || request.params[2].get_bool()};

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // The scan reads the database, so it must hold every coin of the tip.
            active_chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);

            CCoinsView* coins_view;
            node::BlockManager* blockman;
            {
                // cs_main is held only while the pointers are taken; the statistics are gathered
                // after its release, so a slow scan does not start with the lock held by this
                // block.
                LOCK(::cs_main);
                coins_view = &active_chainstate.CoinsDB();
                blockman = &active_chainstate.m_blockman;
            }

            const CBlockIndex* pindex{nullptr};
            if (!request.params[1].is_null()) {
                // Other blocks can be answered only from the index, so these three checks refuse
                // the combinations in which GetUTXOStats would fall through to a scan of the
                // current state.
                if (!g_coin_statistics_index) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Querying specific block heights requires coinstatsindex");
                }
                if (hash_type == kernel::CoinStatsHashType::SERIALIZED_HASH) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Cannot set use_index to false when querying for a specific block");
                }
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }

            if (index_requested && g_coin_statistics_index) {
                // When this returns false and no block was named, nothing throws here; a tip the
                // index cannot answer for shows up as an empty result from GetUTXOStats.
                if (!g_coin_statistics_index->BlockUntilSyncedToCurrentChain()) {
                    // With the index at 500, a request for block 600 fails here, while one for
                    // block 400 goes on.
                    const IndexSummary summary{g_coin_statistics_index->GetSummary()};
                    // Below its best block the index answers while it syncs.
                    if (pindex && pindex->nHeight > summary.best_block_height) {
                        throw JSONRPCError(RPC_ERR_INTERNAL,
                                           tinyformat::format("Unable to get data because coinstatsindex is still syncing. Current height: %d",
                                                              summary.best_block_height));
                    }
                }
            }

            const std::optional<kernel::CCoinsStats> maybe_stats{
                GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, pindex, index_requested)};
            if (!maybe_stats) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
            const kernel::CCoinsStats& stats{*maybe_stats};

            UniValue ret(UniValue::VType::Object);
            ret.push_kv("height", stats.height);
            ret.push_kv("bestblock", stats.hashBlock.GetHex());
            ret.push_kv("txouts", stats.txouts);
            ret.push_kv("bogosize", stats.bogosize);
            // The same utxo_hash field holds whichever digest was computed, so the key name
            // depends on hash_type; none adds neither key.
            if (hash_type == kernel::CoinStatsHashType::SERIALIZED_HASH) ret.push_kv("hash_serialized_3", stats.utxo_hash.GetHex());
            if (hash_type == kernel::CoinStatsHashType::MU_HASH) ret.push_kv("muhash", stats.utxo_hash.GetHex());
            CHECK_NONFATAL(stats.total_amount.has_value());
            ret.push_kv("total_amount", ValueFromAmount(stats.total_amount.value()));
            // Statistics from a scan include the transaction count and disk size but cover only
            // the current state. There is no earlier block to subtract, so the reply ends here
            // without block_info.
            if (!stats.from_index) {
                ret.push_kv("transactions", stats.transactions);
                ret.push_kv("disk_size", stats.disk_size);
                return ret;
            }

            // Left at zero for genesis, which has no predecessor, so its differences equal its own
            // totals.
            kernel::CCoinsStats prev_stats{0, uint256{}};
            if (stats.height > 0) {
                const CBlockIndex& block_index{
                    *CHECK_NONFATAL(WITH_LOCK(::cs_main, return blockman->LookupBlockIndex(stats.hashBlock)))};
                // Above height 0 pprev is set. That matters because a null pindex would make
                // GetUTXOStats answer for the view's best block instead of the predecessor. The
                // unchanged hash type and flag lead to the index again.
                const std::optional<kernel::CCoinsStats> maybe_prev{GetUTXOStats(
                    coins_view, *blockman, hash_type, node.rpc_interruption_point, block_index.pprev, index_requested)};
                if (!maybe_prev) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
                prev_stats = *maybe_prev;
            }

            const auto unspendables = [](const kernel::CCoinsStats& s) {
                return s.unspendables_genesis_block + s.unspendables_bip30 + s.unspendables_scripts +
                       s.unspendables_unclaimed_rewards;
            };
            // The cumulative totals only grow; their difference fits an amount.
            const auto block_amount = [](const arith_uint256& total, const arith_uint256& prev) {
                // Totals of 1500 and 1200 give 300. The totals may outgrow 64 bits; only their
                // difference has to fit, because the subtraction happens at full width before the
                // low bits are taken.
                return static_cast<CAmount>((total - prev).GetLow64());
            };
            // Cumulative up to this block, unlike the unspendable field in block_info, which
            // covers the block alone.
            ret.push_kv("total_unspendable_amount", ValueFromAmount(unspendables(stats)));

            UniValue block_info(UniValue::VType::Object);
            block_info.push_kv("prevout_spent", ValueFromAmount(block_amount(stats.prevout_spent_total, prev_stats.prevout_spent_total)));
            block_info.push_kv("coinbase", ValueFromAmount(block_amount(stats.coinbase_total, prev_stats.coinbase_total)));
            block_info.push_kv("new_outputs_ex_coinbase",
                               ValueFromAmount(block_amount(stats.new_outputs_ex_coinbase_total, prev_stats.new_outputs_ex_coinbase_total)));
            block_info.push_kv("unspendable", ValueFromAmount(unspendables(stats) - unspendables(prev_stats)));

            UniValue block_unspendables(UniValue::VType::Object);
            // These four differences add up to the unspendable field above, since the unspendables
            // lambda sums the same categories.
            block_unspendables.push_kv("genesis_block", ValueFromAmount(stats.unspendables_genesis_block - prev_stats.unspendables_genesis_block));
            block_unspendables.push_kv("bip30", ValueFromAmount(stats.unspendables_bip30 - prev_stats.unspendables_bip30));
            block_unspendables.push_kv("scripts", ValueFromAmount(stats.unspendables_scripts - prev_stats.unspendables_scripts));
            block_unspendables.push_kv("unclaimed_rewards",
                                       ValueFromAmount(stats.unspendables_unclaimed_rewards - prev_stats.unspendables_unclaimed_rewards));
            block_info.push_kv("unspendables", std::move(block_unspendables));
            ret.push_kv("block_info", std::move(block_info));
            return ret;
        }};
}

// Looks up one output in the tip's coin view, overlaid with the mempool by default, and returns a
// JSON null when no unspent output is found.
RPCHelpMan gettxout()
{
    return RPCHelpMan{
        "gettxout",
        "Returns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RPCResult::Type::NONE, "", std::string{}, {}},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                          {RPCResult::Type::STR_AMOUNT, "value", std::string{"The transaction value in "} + CURRENCY_TICKER},
                          {RPCResult::Type::OBJ, "scriptPubKey", "",
                           {
                               {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                               {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
                               {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                               {RPCResult::Type::STR, "type", "The type, eg pubkeyhash"},
                               {RPCResult::Type::STR, "address", /*optional=*/true,
                                "The Veltrix address (only if a well-defined address exists)"},
                           }},
                          {RPCResult::Type::BOOL, "coinbase", "Coinbase or not"},
                      }},
        },
        RPCExamples{"\nGet unspent transactions\n" + HelpExampleCli("listunspent", "") + "\nView the details\n" +
                    HelpExampleCli("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" +
                    HelpExampleRpc("gettxout", "\"txid\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            // Held for the whole call, so the coin and the best block used for its confirmations
            // belong to the same tip. It is also taken before the mempool lock, an order that
            // other code holding both must share to avoid a deadlock.
            LOCK(cs_main);

            const Txid hash{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            // get_int throws when the number does not fit uint32_t, so a negative n never becomes
            // a huge index.
            const COutPoint out{hash, request.params[1].get_int<uint32_t>()};
            const bool fMempool{request.params[2].is_null() || request.params[2].get_bool()};

            Chainstate& active_chainstate = chainman.ActiveChainstate();
            CCoinsViewCache* coins_view = &active_chainstate.CoinsTip();

            std::optional<Coin> coin;
            if (fMempool) {
                const CTxMemPool& mempool = EnsureMemPool(node);
                // The mutex must cover the isSpent test and the lookup together; otherwise a
                // spending transaction could arrive between them.
                LOCK(mempool.m_pool_mutex);
                CCoinsViewMemPool view(coins_view, mempool);
                // The view can still find a confirmed coin that a mempool transaction spends, so
                // isSpent is asked first and a spent output leaves coin empty.
                if (!mempool.isSpent(out)) coin = view.GetCoin(out);
            } else {
                coin = coins_view->GetCoin(out);
            }
            if (!coin) return UniValue{};

            const CBlockIndex* pindex = active_chainstate.m_blockman.LookupBlockIndex(coins_view->GetBestBlock());
            UniValue ret(UniValue::VType::Object);
            ret.push_kv("bestblock", pindex->GetBlockHash().GetHex());
            // Coins created by mempool transactions carry this marker height; putting it through
            // the subtraction below would give a meaningless count.
            if (coin->nHeight == MEMPOOL_COIN_HEIGHT) {
                ret.push_kv("confirmations", 0);
            } else {
                // The + 1 counts the containing block itself: at tip 100, a coin from block 100
                // has 1 confirmation and one from block 91 has 10.
                ret.push_kv("confirmations", pindex->nHeight - static_cast<int>(coin->nHeight) + 1);
            }
            ret.push_kv("value", ValueFromAmount(coin->out.nValue));
            UniValue o(UniValue::VType::Object);
            ScriptToUniv(coin->out.scriptPubKey, o, /*include_hex=*/true, /*include_address=*/true);
            ret.push_kv("scriptPubKey", std::move(o));
            ret.push_kv("coinbase", static_cast<bool>(coin->fCoinBase));
            return ret;
        }};
}
