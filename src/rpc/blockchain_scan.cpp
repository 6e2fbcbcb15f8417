/*
 * Answers four RPC commands that look for scripts in the UTXO set, in block filters, and in block,
 * undo and mempool data, or return one block's filter. The first three expand the caller's scan
 * objects into scripts, collect them in a lookup set and compare the scripts they meet with that
 * set. The UTXO and filter scans are long, so each runs under a reservation, publishes its
 * progress in globals and polls an abort flag that a second call can set. Chain positions are
 * pinned under cs_main first; the slow reading of coins, filters and blocks then runs without
 * holding it throughout.
 */
#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/scan_reservers.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/hasher.h>
#include <validation.h>

#include <json/univalue.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Distance from the first to the last height of a full batch. Both ends are scanned, so a full
// batch covers 10001 blocks.
constexpr int FILTER_SCAN_BATCH_SPAN{10000};
// Both intervals count coins read, not matches. 8192 is a multiple of 256, so a count at which the
// abort flag is polled is one at which progress is refreshed too, unless the scan stops there.
constexpr int64_t UTXO_SCAN_CHECK_EVERY{8192};
constexpr int64_t UTXO_SCAN_PROGRESS_EVERY{256};

// ---- definitions shared by scantxoutset and scanblocks ----

const RPCArg& ScanActionArg()
{
    // Function-local statics, here and in the helpers below, are built on first use and live until
    // the program ends. The returned reference therefore stays valid while the commands copy the
    // argument into their own help definition.
    static const RPCArg arg{"action", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
                            "The action to execute\n"
                            "\"start\" for starting a scan\n"
                            "\"abort\" for aborting the current scan (returns true when abort was successful)\n"
                            "\"status\" for progress report (in %) of the current scan"};
    return arg;
}

// The two accepted forms of one scan object, kept apart from the array argument because
// getdescriptoractivity declares its scanobjects as required and so can't use ScanObjectsArg().
const std::vector<RPCArg>& ScanObjectShapes()
{
    static const std::vector<RPCArg> shapes{
        {"descriptor", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "An output descriptor"},
        {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTABLE, "An object with output descriptor and metadata",
         {
             {"desc", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "An output descriptor"},
             {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
              "The range of HD chain indexes to explore (either end or [begin,end])"},
         }},
    };
    return shapes;
}

const RPCArg& ScanObjectsArg()
{
    // Omittable since "status" and "abort" take no scan objects. The "start" branches must
    // therefore cope with its absence themselves: scantxoutset tests the parameter count,
    // scanblocks relies on get_array() refusing a null.
    static const RPCArg arg{"scanobjects", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE,
                            "Array of scan objects. Required for \"start\" action\n"
                            "Every scan object is either a string descriptor or an object:",
                            ScanObjectShapes(), RPCArgOptions{.oneline_description = "[scanobjects,...]"}};
    return arg;
}

const RPCResult& ScanAbortResult()
{
    static const RPCResult result{"when action=='abort'", RPCResult::Type::BOOL, "success", /*optional=*/false,
                                  "True if scan will be aborted (not necessarily before this RPC returns), or false if "
                                  "there is no scan to abort"};
    return result;
}

const RPCResult& ScanIdleStatusResult()
{
    // Type NONE matches the null UniValue that the "status" branches return when they find no scan
    // running.
    static const RPCResult result{"when action=='status' and no scan is in progress - possibly already completed",
                                  RPCResult::Type::NONE, "", /*optional=*/false, ""};
    return result;
}

// The scripts of every scan object, each expanded with a fresh provider;
// fn sees every script with that provider.
template <typename Fn>
void ExpandScanObjects(const UniValue& scanobjects, Fn fn)
{
    for (const UniValue& scanobject : scanobjects.get_array().get_values()) {
        FlatSigningProvider provider;
        for (const CScript& script : ExpandScanObject(scanobject, provider)) fn(script, provider);
    }
}

// Renders a script with its hex and, where it has one, its address, for the prevout_spk and
// output_spk members of the activity events.
UniValue ScriptObject(const CScript& script)
{
    UniValue spk{UniValue::VType::Object};
    ScriptToUniv(script, spk, /*include_hex=*/true, /*include_address=*/true);
    return spk;
}

// ---- scantxoutset ----

struct UtxoScanResult {
    bool success{false};
    int64_t count{0};
    // Ordered by outpoint, so the reply lists the outputs of one transaction next to each other
    // and in a stable order.
    std::map<COutPoint, Coin> matches;
};

// A walk over the whole cursor; stops early on a bad record or an abort
// request, which are looked at every 8192 records like the interruption
// point.
UtxoScanResult ScanCoins(CCoinsViewCursor& cursor, const ScanNeedles& needles, const node::NodeContext& node)
{
    UtxoScanResult result;
    g_scan_progress = 0;
    while (cursor.Valid()) {
        COutPoint key;
        Coin coin;
        // A record that can't be read ends the walk with success still false. It returns before
        // the increment, so the bad record is not counted.
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return result;
        ++result.count;
        // Polling on a count keeps the check cheap for the coins in between. An abort is therefore
        // noticed only at the next multiple of 8192, and a set with fewer coins finishes before
        // the flag is looked at. The interruption point may leave by exception, in which case no
        // partial result is returned.
        if (result.count % UTXO_SCAN_CHECK_EVERY == 0) {
            node.rpc_interruption_point();
            if (g_scan_abort_requested) return result;
        }
        if (result.count % UTXO_SCAN_PROGRESS_EVERY == 0) {
            // The leading bytes of the keys tell how far through the key
            // space the cursor is.
            const unsigned char* txid{key.hash.begin()};
            // The first two key bytes form a number from 0 to 65535, scaled to percent and
            // rounded. Bytes 0x80 0x00 give 32768, thus 50; 0xff 0xff gives 99.998 and already
            // rounds to 100, so 100 alone doesn't prove that the walk has ended. The estimate
            // works because txids are spread evenly over the key space.
            g_scan_progress = int((txid[0] * 256 + txid[1]) * 100.0 / 65536 + 0.5);
        }
        // The coin may be moved from because each turn of the loop declares a new one, and
        // contains() has finished with the script before the move happens.
        if (needles.contains(coin.out.scriptPubKey)) result.matches.emplace(key, std::move(coin));
        cursor.Next();
    }
    // Reached only when the cursor is exhausted. The early returns above leave the last published
    // percentage in place and success false.
    g_scan_progress = 100;
    result.success = true;
    return result;
}

// Kept outside the command definition because of its length; it becomes the description that the
// help of scantxoutset prints.
const std::string& ScanTxOutSetDescription()
{
    static const std::string text{
        "Scans the unspent transaction output set for entries that match certain output descriptors.\n"
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address (does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"
        "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n"};
    return text;
}

} // namespace

// Splits the heights start to stop, both included, into consecutive ranges without gap or overlap.
// Expects start <= stop. Heights 0 to 25000 give 0-10000, 10001-20001 and 20002-25000 with
// progress 40, 80 and 100. The progress of a batch is the value to publish once that batch is
// done, not when it begins.
std::vector<FilterScanBatch> PlanFilterScanBatches(int start, int stop)
{
    std::vector<FilterScanBatch> batches;
    const int total{stop - start};
    int first{start};
    while (true) {
        // The last batch is cut at stop, which also makes the equality test below hit exactly and
        // end the loop.
        const int last{first + FILTER_SCAN_BATCH_SPAN < stop ? first + FILTER_SCAN_BATCH_SPAN : stop};
        const int processed{last - start};
        // A scan of a single block has total 0 and would divide by zero, so it counts as 100
        // percent. The arithmetic is done in double and truncated: 20001 of 25000 is 80.004 and
        // becomes 80.
        const int progress{total > 0 ? int(100.0 / total * processed) : 100};
        batches.push_back({first, last, progress});
        if (last == stop) break;
        // The end of a batch is inclusive, so the next one starts a height later; otherwise the
        // boundary block would be matched and reported twice.
        first = last + 1;
    }
    return batches;
}

// Hashes a script to a position from 0 to 65535, so the bitmap needs 65536 places. Different
// scripts can share a position: a clear bit proves absence, a set bit only suggests presence. The
// value depends on the machine's byte order through memcpy, which is harmless as long as it stays
// inside the process.
size_t ScanNeedles::Bit(std::span<const unsigned char> script)
{
    // Seeding with the length separates scripts that differ only in trailing zero bytes. An empty
    // script and a single zero byte both end with a tail of 0, but start from 0 and 1.
    uint64_t h{script.size()};
    size_t i{0};
    // Takes whole 8-byte words. A 25-byte script is read at offsets 0, 8 and 16, leaving one byte
    // for the tail. memcpy is used because script bytes need not be aligned for a 64-bit read.
    for (; i + 8 <= script.size(); i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, script.data() + i, 8);
        h = (h ^ chunk) * 0x9E3779B97F4A7C15ULL;
    }
    uint64_t tail{0};
    // Up to seven bytes remain, and the unused part of tail stays zero. When the length is a
    // multiple of eight nothing is copied, but the final mixing step still runs.
    if (i < script.size()) std::memcpy(&tail, script.data() + i, script.size() - i);
    h = (h ^ tail) * 0x9E3779B97F4A7C15ULL;
    // A multiplication carries the influence of low bits upward, so the top 16 bits are the best
    // mixed ones.
    return size_t(h >> 48);
}

// Records the script in both structures, the bitmap for a quick answer and the set for an exact
// one. They must be updated together: a script whose bit is missing would look absent to a test
// that starts with the bitmap. Inserting a duplicate changes neither.
void ScanNeedles::insert(const CScript& script)
{
    m_bitmap->set(Bit(script));
    m_scripts.insert(script);
}

// Expands the descriptors, opens a cursor on the flushed coins database, walks it with ScanCoins
// and turns the matches into JSON. "status" and "abort" are meant to be called from another
// connection while "start" is still blocking its own.
RPCHelpMan scantxoutset()
{
    return RPCHelpMan{
        "scantxoutset",
        ScanTxOutSetDescription(),
        {ScanActionArg(), ScanObjectsArg()},
        {
            RPCResult{"when action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::BOOL, "success", "Whether the scan was completed"},
                          {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                          {RPCResult::Type::NUM, "height", "The block height at which the scan was done"},
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::ARR, "unspents", "",
                           {{RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                                 {RPCResult::Type::NUM, "vout", "The vout value"},
                                 {RPCResult::Type::STR_HEX, "scriptPubKey", "The output script"},
                                 {RPCResult::Type::STR, "desc", "A specialized descriptor for the matched output script"},
                                 {RPCResult::Type::STR_AMOUNT, "amount", "The total amount in VTR of the unspent output"},
                                 {RPCResult::Type::BOOL, "coinbase", "Whether this is a coinbase output"},
                                 {RPCResult::Type::NUM, "height", "Height of the unspent transaction output"},
                                 {RPCResult::Type::STR_HEX, "blockhash", "Blockhash of the unspent transaction output"},
                                 {RPCResult::Type::NUM, "confirmations", "Number of confirmations of the unspent transaction output when the scan was done"},
                             }}}},
                          {RPCResult::Type::STR_AMOUNT, "total_amount", "The total amount of all found unspent outputs in VTR"},
                      }},
            ScanAbortResult(),
            RPCResult{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                      {{RPCResult::Type::NUM, "progress", "Approximate percent complete"}}},
            ScanIdleStatusResult(),
        },
        RPCExamples{
            HelpExampleCli("scantxoutset", "start \'[\"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy\"]\'") +
            HelpExampleCli("scantxoutset", "status") +
            HelpExampleCli("scantxoutset", "abort") +
            HelpExampleRpc("scantxoutset", "\"start\", [\"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy\"]") +
            HelpExampleRpc("scantxoutset", "\"status\"") +
            HelpExampleRpc("scantxoutset", "\"abort\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string action{self.ArgValue<std::string_view>("action")};
            // Has to come first: whatever is neither "status" nor "abort" below is treated as
            // "start", so other words must be refused here.
            CheckScanAction(action);
            if (action == "status") {
                CoinsViewScanReserver reserver;
                // The reservation doubles as the test for a running scan. Getting it means nobody
                // is scanning, and the answer is null; failing to get it means the progress value
                // belongs to a live scan.
                if (reserver.reserve()) return UniValue{};
                UniValue status{UniValue::VType::Object};
                status.push_kv("progress", g_scan_progress.load());
                return status;
            }
            if (action == "abort") {
                CoinsViewScanReserver reserver;
                if (reserver.reserve()) return false;
                // Only raises the flag. The scanning thread sees it at its next poll, so true is
                // returned while that scan may still be running.
                g_scan_abort_requested = true;
                return true;
            }

            // "start". The reservation clears any old abort request; one
            // that arrives from here on stops this scan.
            CoinsViewScanReserver reserver;
            // Held until the handler is left, by return or by exception, so two scans can't
            // overwrite each other's progress and abort flag.
            if (!reserver.reserve()) ThrowScanInProgress();
            if (request.params.size() < 2) {
                throw JSONRPCError(RPC_ERR_GENERAL, "scanobjects argument is required for the start action");
            }
            ScanNeedles needles;
            // Maps each wanted script to the descriptor text shown for it. The walk returns only
            // coins whose script is among the needles, which is why the lookup with at() further
            // down finds an entry for every match.
            std::map<CScript, std::string> descriptors;
            ExpandScanObjects(request.params[1], [&](const CScript& script, const FlatSigningProvider& provider) {
                needles.insert(script);
                // The first scan object that yields a script decides its descriptor. Testing
                // before inferring saves the costly InferDescriptor call for duplicates. It must
                // happen here, while the provider with the key details of this object still
                // exists.
                if (!descriptors.contains(script)) descriptors.emplace(script, InferDescriptor(script, provider)->ToString());
            });

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            std::unique_ptr<CCoinsViewCursor> cursor;
            const CBlockIndex* tip{nullptr};
            {
                // One lock covers flush, cursor and tip, so that the coins walked and the block
                // reported as bestblock belong to the same chain state. It is released before the
                // walk, which can take minutes and would otherwise stall validation.
                LOCK(cs_main);
                Chainstate& active_chainstate{chainman.ActiveChainstate()};
                // The cursor reads the database, not the cache in memory. Without the flush,
                // recently created coins would be missed and recently spent ones reported. The
                // cache is kept, as only its contents need to reach the disk.
                active_chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
                cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().Cursor());
                tip = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            }
            const UtxoScanResult scan{ScanCoins(*cursor, needles, node)};

            UniValue result{UniValue::VType::Object};
            result.push_kv("success", scan.success);
            result.push_kv("txouts", scan.count);
            result.push_kv("height", tip->nHeight);
            result.push_kv("bestblock", tip->GetBlockHash().GetHex());
            UniValue unspents{UniValue::VType::Array};
            CAmount total{0};
            for (const auto& [outpoint, coin] : scan.matches) {
                // Looks for the block from the pinned tip rather than on the active chain, which
                // may have moved during the walk. A coin from above the tip would give null and
                // fail the check instead of being dereferenced.
                const CBlockIndex* block{CHECK_NONFATAL(tip->GetAncestor(coin.nHeight))};
                total += coin.out.nValue;
                UniValue unspent{UniValue::VType::Object};
                unspent.push_kv("txid", outpoint.hash.GetHex());
                unspent.push_kv("vout", outpoint.n);
                unspent.push_kv("scriptPubKey", HexStr(coin.out.scriptPubKey));
                unspent.push_kv("desc", descriptors.at(coin.out.scriptPubKey));
                unspent.push_kv("amount", ValueFromAmount(coin.out.nValue));
                unspent.push_kv("coinbase", coin.IsCoinBase());
                unspent.push_kv("height", int(coin.nHeight));
                unspent.push_kv("blockhash", block->GetBlockHash().GetHex());
                // The containing block counts as the first confirmation: with the tip at 100, a
                // coin from height 98 has 3 and one from height 100 has 1.
                unspent.push_kv("confirmations", tip->nHeight - int(coin.nHeight) + 1);
                unspents.push_back(std::move(unspent));
            }
            result.push_kv("unspents", std::move(unspents));
            result.push_kv("total_amount", ValueFromAmount(total));
            return result;
        }};
}

namespace {

// With filter_false_positives: whether the block really pays to or spends
// from one of the scripts.
bool BlockMatches(ChainstateManager& chainman, const BlockFilter& filter, const GCSFilter::ElementSet& needles)
{
    const CBlockIndex* blockindex{CHECK_NONFATAL(WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash())))};
    const CBlock block{GetBlockChecked(chainman.m_blockman, *blockindex)};
    const CBlockUndo undo{GetUndoChecked(chainman.m_blockman, *blockindex)};
    auto wanted = [&](const CScript& script) {
        // The needles are the same byte vectors that the filter was queried with, so each script
        // is converted to that element type and compared exactly.
        return needles.contains(GCSFilter::Element(script.begin(), script.end()));
    };
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            if (wanted(out.scriptPubKey)) return true;
        }
    }
    for (const CTxUndo& txundo : undo.vtxundo) {
        for (const Coin& coin : txundo.vprevout) {
            if (wanted(coin.out.scriptPubKey)) return true;
        }
    }
    return false;
}

} // namespace

// Tests the compact filters of a height range against the scripts, batch by batch, and lists the
// hashes of the blocks that hit. Filters give no false negatives but may give false positives, so
// the list can hold unrelated blocks unless filter_false_positives asks for BlockMatches to
// confirm each hit.
RPCHelpMan scanblocks()
{
    return RPCHelpMan{
        "scanblocks",
        "Return relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (veltrix-cli -rpcclienttimeout=0)",
        {
            ScanActionArg(),
            ScanObjectsArg(),
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultHint{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, "The type name of the filter"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate of 1/M"},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        {
            ScanIdleStatusResult(),
            RPCResult{"When action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "from_height", "The height we started the scan from"},
                          {RPCResult::Type::NUM, "to_height", "The height we ended the scan at"},
                          {RPCResult::Type::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                          {RPCResult::Type::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "progress", "Approximate percent complete"},
                          {RPCResult::Type::NUM, "current_height", "Height of the block currently being scanned"},
                      }},
            ScanAbortResult(),
        },
        RPCExamples{
            HelpExampleCli("scanblocks", "start '[\"addr(" + HELP_EXAMPLE_ADDRESSES[0] + ")\"]' 300000") +
            HelpExampleCli("scanblocks", "start '[\"addr(" + HELP_EXAMPLE_ADDRESSES[0] + ")\"]' 100 150 basic") +
            HelpExampleCli("scanblocks", "status") +
            HelpExampleRpc("scanblocks", "\"start\", [\"addr(" + HELP_EXAMPLE_ADDRESSES[0] + ")\"], 300000") +
            HelpExampleRpc("scanblocks", "\"start\", [\"addr(" + HELP_EXAMPLE_ADDRESSES[0] + ")\"], 100, 150, \"basic\"") +
            HelpExampleRpc("scanblocks", "\"status\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string action{self.ArgValue<std::string_view>("action")};
            CheckScanAction(action);
            if (action == "status") {
                BlockFiltersScanReserver reserver;
                // Same probe as in scantxoutset, but with a reservation and globals of its own, so
                // a UTXO scan and a filter scan can run side by side.
                if (reserver.reserve()) return UniValue{};
                UniValue status{UniValue::VType::Object};
                status.push_kv("progress", g_filter_scan_progress.load());
                status.push_kv("current_height", g_filter_scan_height.load());
                return status;
            }
            if (action == "abort") {
                BlockFiltersScanReserver reserver;
                if (reserver.reserve()) return false;
                // This flag is polled between batches, not between blocks. A scan already in its
                // last batch finishes it and reports completed as true.
                g_filter_scan_abort_requested = true;
                return true;
            }

            // "start". The reservation clears any old abort request; one
            // that arrives while this scan prepares is kept.
            BlockFiltersScanReserver reserver;
            if (!reserver.reserve()) ThrowScanInProgress();

            const std::string filtertype_name{self.ArgValue<std::string_view>("filtertype")};
            BlockFilterType filtertype;
            // filtertype is assigned only when the name is known, so it must not be read before
            // this test has passed.
            if (!BlockFilterTypeByName(filtertype_name, filtertype)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Unknown filtertype");
            }
            // Omitted options become an empty object, so the key lookup below works for both cases
            // and the default of false stands.
            const UniValue options{request.params[5].is_null() ? UniValue{UniValue::VType::Object} : request.params[5]};
            bool filter_false_positives{false};
            size_t option_index;
            if (options.find_key("filter_false_positives", option_index)) {
                filter_false_positives = options["filter_false_positives"].get_bool();
            }

            BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
            if (!index) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Index is not enabled for filtertype " + filtertype_name);
            }
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};

            const CBlockIndex* start_index{nullptr};
            const CBlockIndex* stop_block{nullptr};
            {
                // Both ends are resolved under one lock and hence on the same chain. Without
                // arguments the range is genesis to tip. A height outside the chain, negative or
                // above the tip, gives null and is refused.
                LOCK(cs_main);
                const CChain& active_chain{chainman.ActiveChain()};
                start_index = active_chain.Genesis();
                stop_block = active_chain.Tip();
                if (!request.params[2].is_null()) {
                    start_index = active_chain[request.params[2].get_int<int>()];
                    if (!start_index) throw JSONRPCError(RPC_ERR_GENERAL, "Invalid start_height");
                }
                if (!request.params[3].is_null()) {
                    stop_block = active_chain[request.params[3].get_int<int>()];
                    // The order needs testing only for an explicit stop: the default is the tip,
                    // and a start block found on the chain can't lie above it. Equal heights are
                    // allowed and scan one block.
                    if (!stop_block || stop_block->nHeight < start_index->nHeight) {
                        throw JSONRPCError(RPC_ERR_GENERAL, "Invalid stop_height");
                    }
                }
            }
            CHECK_NONFATAL(start_index);
            CHECK_NONFATAL(stop_block);

            // The filter code matches raw byte vectors, so this command fills an element set
            // instead of ScanNeedles. The descriptor text isn't reported, which is why the
            // provider is ignored.
            GCSFilter::ElementSet needles;
            ExpandScanObjects(request.params[1], [&](const CScript& script, const FlatSigningProvider&) {
                needles.emplace(script.begin(), script.end());
            });

            const int start_height{start_index->nHeight};
            UniValue blocks{UniValue::VType::Array};
            g_filter_scan_progress = 0;
            g_filter_scan_height = start_height;
            // Follows the last batch that was finished. An abort leaves it at the end of that
            // batch, or at the start height when none was.
            int to_height{start_height};
            bool completed{true};
            // Reused by every batch, so at most one batch of filters, 10001 of them, is in memory
            // at a time.
            std::vector<BlockFilter> filters;
            for (const FilterScanBatch& batch : PlanFilterScanBatches(start_height, stop_block->nHeight)) {
                node.rpc_interruption_point();
                if (g_filter_scan_abort_requested) {
                    completed = false;
                    break;
                }
                // The final batch ends at the block pinned at the start, even if the tip has grown
                // since. For the others only a height is planned, so the block is looked up when
                // the batch begins; null means that the chain no longer reaches that height.
                const CBlockIndex* batch_end{stop_block};
                if (batch.last != stop_block->nHeight) {
                    batch_end = WITH_LOCK(cs_main, return chainman.ActiveChain()[batch.last]);
                    if (!batch_end) throw JSONRPCError(RPC_ERR_GENERAL, "The active chain became shorter during the scan");
                }
                // A batch that cannot be read fails the scan: skipping it
                // would hide the payments in it behind a complete answer.
                if (!index->LookupFilterRange(batch.first, batch_end, filters)) {
                    // A failed read may only mean that the index is behind the chain. Waiting for
                    // it and trying once more separates a lagging index, reported as still
                    // indexing, from one that claims to be in step yet lacks the range, reported
                    // as corruption.
                    const bool ready{index->BlockUntilSyncedToCurrentChain()};
                    if (!ready) throw JSONRPCError(RPC_ERR_GENERAL, "Block filters are still in the process of being indexed.");
                    // The index may have just caught up with the tip.
                    if (!index->LookupFilterRange(batch.first, batch_end, filters)) {
                        throw JSONRPCError(RPC_ERR_INTERNAL, "This error is unexpected and indicates index corruption.");
                    }
                }
                for (const BlockFilter& filter : filters) {
                    if (!filter.GetFilter().MatchAny(needles)) continue;
                    // The cheap filter test runs first, so blocks are read from disk only for
                    // hits, and only when the caller asked for confirmation.
                    if (filter_false_positives && !BlockMatches(chainman, filter, needles)) continue;
                    blocks.push_back(filter.GetBlockHash().GetHex());
                }
                // Updated after the batch has been matched, so that neither the reply nor a
                // "status" call claims heights still being worked on.
                to_height = batch.last;
                g_filter_scan_progress = batch.progress;
                g_filter_scan_height = batch.last;
            }

            UniValue result{UniValue::VType::Object};
            result.push_kv("from_height", start_height);
            result.push_kv("to_height", to_height);
            result.push_kv("relevant_blocks", std::move(blocks));
            result.push_kv("completed", completed);
            return result;
        }};
}

namespace {

// Describes one input that spends a watched output. Script and amount are passed in because an
// input names only the outpoint; the caller gets them from undo data, the coins view or a mempool
// parent. A null block marks an unconfirmed spend and leaves out blockhash and height.
UniValue SpendActivity(const CScript& script, CAmount amount, const CTransaction& tx, uint32_t vin,
                       const CTxIn& txin, const CBlockIndex* block)
{
    UniValue spk{ScriptObject(script)};
    UniValue event{UniValue::VType::Object};
    event.push_kv("type", "spend");
    event.push_kv("amount", ValueFromAmount(amount));
    if (block) {
        event.push_kv("blockhash", block->GetBlockHash().ToString());
        event.push_kv("height", block->nHeight);
    }
    event.push_kv("spend_txid", tx.GetHash().ToString());
    event.push_kv("spend_vin", int(vin));
    event.push_kv("prevout_txid", txin.prevout.hash.ToString());
    event.push_kv("prevout_vout", txin.prevout.n);
    event.push_kv("prevout_spk", std::move(spk));
    return event;
}

// Counterpart of SpendActivity for an output. The output carries its own script and amount, so no
// lookup is needed; null for the block again means unconfirmed.
UniValue ReceiveActivity(const CTxOut& out, const CBlockIndex* block, uint32_t vout, const CTransaction& tx)
{
    UniValue spk{ScriptObject(out.scriptPubKey)};
    UniValue event{UniValue::VType::Object};
    event.push_kv("type", "receive");
    event.push_kv("amount", ValueFromAmount(out.nValue));
    if (block) {
        event.push_kv("blockhash", block->GetBlockHash().ToString());
        event.push_kv("height", block->nHeight);
    }
    event.push_kv("txid", tx.GetHash().ToString());
    event.push_kv("vout", int(vout));
    event.push_kv("output_spk", std::move(spk));
    return event;
}

// Orders blocks by height and treats equal heights as the same block. That holds only for blocks
// of one chain, where a height is unique; blocks from a fork would silently displace each other in
// the set.
struct CompareByHeight {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

} // namespace

// Reads the named blocks in full and reports each input and output that touches a watched script,
// then does the same for the mempool. Events come in block height order, within a block in
// transaction order, and for one transaction spends before receives. It takes no reservation and
// publishes no progress.
RPCHelpMan getdescriptoractivity()
{
    return RPCHelpMan{
        "getdescriptoractivity",
        "Get spend and receive activity associated with a set of descriptors for a set of blocks. "
        "This command pairs well with the `relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout "
        "(veltrix-cli -rpcclienttimeout=0)",
        {
            {"blockhashes", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an error is thrown.\n",
             {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A valid blockhash"}}},
            {"scanobjects", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string "
             "descriptor or an object:",
             ScanObjectShapes(), RPCArgOptions{.oneline_description = "[scanobjects,...]"}},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "activity", "events",
                 {
                     {RPCResult::Type::OBJ, "", "spend",
                      {
                          {RPCResult::Type::STR, "type", "always 'spend'"},
                          {RPCResult::Type::STR_AMOUNT, "amount", "The total amount in VTR of the spent output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The blockhash this spend appears in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "Height of the spend (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "spend_txid", "The txid of the spending transaction"},
                          {RPCResult::Type::NUM, "spend_vin", "The input index of the spend"},
                          {RPCResult::Type::STR_HEX, "prevout_txid", "The txid of the prevout"},
                          {RPCResult::Type::NUM, "prevout_vout", "The vout of the prevout"},
                          {RPCResult::Type::OBJ, "prevout_spk", "", ScriptPubKeyDoc()},
                      }},
                     {RPCResult::Type::OBJ, "", "receive",
                      {
                          {RPCResult::Type::STR, "type", "always 'receive'"},
                          {RPCResult::Type::STR_AMOUNT, "amount", "The total amount in VTR of the new output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block that this receive is in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "The height of the receive (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "txid", "The txid of the receiving transaction"},
                          {RPCResult::Type::NUM, "vout", "The vout of the receiving output"},
                          {RPCResult::Type::OBJ, "output_spk", "", ScriptPubKeyDoc()},
                      }},
                 },
                 /*skip_type_check=*/true},
            }},
        RPCExamples{HelpExampleCli("getdescriptoractivity",
                                   "'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]' '[\"addr(" +
                                       HELP_EXAMPLE_ADDRESSES[0] + ")\"]'")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            UniValue activity{UniValue::VType::Array};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};

            // Sorting here makes the order of the caller's list irrelevant, and a hash given twice
            // is examined once.
            std::set<const CBlockIndex*, CompareByHeight> blocks;
            {
                LOCK(cs_main);
                const CChain& active_chain{chainman.ActiveChain()};
                for (const UniValue& hash_value : request.params[0].get_array().get_values()) {
                    const uint256 hash{ParseHashValue(hash_value, "blockhash")};
                    const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(hash)};
                    if (!index) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
                    // Must precede the insert, since CompareByHeight relies on one block per
                    // height. One bad hash fails the whole call before anything is read from disk.
                    if (!active_chain.Contains(index)) throw JSONRPCError(RPC_ERR_PARAMETER, "Block is not in main chain");
                    blocks.insert(index);
                }
            }

            ScanNeedles watched;
            ExpandScanObjects(request.params[1], [&](const CScript& script, const FlatSigningProvider&) { watched.insert(script); });

            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            CHECK_NONFATAL(WITH_LOCK(cs_main, return &active_chainstate.m_blockman));

            for (const CBlockIndex* index : blocks) {
                // The blocks are read outside cs_main, as the helpers take it briefly themselves.
                // Missing data, for instance after pruning, makes them throw, so no incomplete
                // list is returned.
                const CBlock block{GetBlockChecked(chainman.m_blockman, *index)};
                const CBlockUndo undo{GetUndoChecked(active_chainstate.m_blockman, *index)};
                for (size_t i = 0; i < block.vtx.size(); ++i) {
                    const CTransaction& tx{*block.vtx[i]};
                    if (!tx.IsCoinBase()) {
                        // A coinbase spends no earlier output and has no undo entry, so the undo
                        // list is one shorter than the transaction list: transaction 1 uses entry
                        // 0, transaction 2 entry 1. Within an entry, the coins follow the order of
                        // the inputs. at() turns a mismatch into an exception.
                        const CTxUndo& txundo{undo.vtxundo.at(i - 1)};
                        for (size_t j = 0; j < tx.vin.size(); ++j) {
                            const Coin& coin{txundo.vprevout.at(j)};
                            if (watched.contains(coin.out.scriptPubKey)) {
                                activity.push_back(SpendActivity(coin.out.scriptPubKey, coin.out.nValue, tx, j, tx.vin[j], index));
                            }
                        }
                    }
                    // Runs for the coinbase as well, so mining rewards to a watched script show up
                    // as receives.
                    for (size_t k = 0; k < tx.vout.size(); ++k) {
                        if (watched.contains(tx.vout[k].scriptPubKey)) {
                            activity.push_back(ReceiveActivity(tx.vout[k], index, k, tx));
                        }
                    }
                }
            }

            if (self.ArgValue<bool>("include_mempool")) {
                const CTxMemPool& mempool{EnsureMemPool(node)};
                // cs_main is taken before the mempool mutex, the order used throughout the code
                // base; the reverse could deadlock. Holding both keeps the coins and the pool
                // consistent with each other during the loop.
                LOCK(cs_main);
                LOCK(mempool.m_pool_mutex);
                // A temporary layer over the tip's coins, used for reading and dropped at the end
                // of the block without a flush.
                CCoinsViewCache coins{&active_chainstate.CoinsTip()};
                for (const CTxMemPoolEntry& entry : mempool.GetSortedEntries()) {
                    const CTransaction& tx{entry.GetTx()};
                    for (size_t j = 0; j < tx.vin.size(); ++j) {
                        const CTxIn& txin{tx.vin[j]};
                        CScript script;
                        CAmount value;
                        // The tip's coins reflect blocks only, so an output spent just by a
                        // mempool transaction is still found here. When it isn't, the output was
                        // created by another transaction in the pool.
                        if (const std::optional<Coin> coin{coins.GetCoin(txin.prevout)}) {
                            script = coin->out.scriptPubKey;
                            value = coin->out.nValue;
                        } else {
                            // With both locks held, the parent of a pool entry has to be in the
                            // chain or in the pool, so a null here is treated as an internal
                            // error. The index is checked separately before it is used on the
                            // parent's outputs.
                            const CTransactionRef parent{CHECK_NONFATAL(mempool.get(txin.prevout.hash))};
                            if (txin.prevout.n >= parent->vout.size()) throw JSONRPCError(RPC_ERR_GENERAL, "Invalid output index");
                            script = parent->vout[txin.prevout.n].scriptPubKey;
                            value = parent->vout[txin.prevout.n].nValue;
                        }
                        if (watched.contains(script)) activity.push_back(SpendActivity(script, value, tx, j, txin, nullptr));
                    }
                    for (size_t k = 0; k < tx.vout.size(); ++k) {
                        if (watched.contains(tx.vout[k].scriptPubKey)) {
                            activity.push_back(ReceiveActivity(tx.vout[k], nullptr, k, tx));
                        }
                    }
                }
            }

            UniValue result{UniValue::VType::Object};
            result.push_kv("activity", std::move(activity));
            return result;
        }};
}

// Looks up the block, lets the filter index catch up, then reads filter and header by block entry.
// The block need not be on the active chain. If the lookup fails, the two flags gathered
// beforehand decide which error explains it.
RPCHelpMan getblockfilter()
{
    return RPCHelpMan{
        "getblockfilter",
        "Retrieve a BIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, "The type name of the filter"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "filter", "the hex-encoded filter data"},
                      {RPCResult::Type::STR_HEX, "header", "the hex-encoded filter header"},
                  }},
        RPCExamples{
            HelpExampleCli("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" \"basic\"") +
            HelpExampleRpc("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", \"basic\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashValue(request.params[0], "blockhash")};
            const std::string filtertype_name{self.ArgValue<std::string_view>("filtertype")};
            BlockFilterType filtertype;
            if (!BlockFilterTypeByName(filtertype_name, filtertype)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, "Unknown filtertype");
            }
            BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
            if (!index) throw JSONRPCError(RPC_ERR_GENERAL, "Index is not enabled for filtertype " + filtertype_name);

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                LOCK(cs_main);
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Block not found");
                // Tells whether the block's scripts were ever checked, which happens when a block
                // is connected. It stays true for a block that a reorganisation has since removed,
                // whose filter can still be served. Read under cs_main because the status can
                // change.
                block_was_connected = block_index->IsValid(BLOCK_VALID_SCRIPTS);
            }
            // Called after cs_main is released, because waiting for the index while holding it
            // could block the very work being waited for. The result is kept for the error choice
            // below rather than acted on, since the wanted filter may exist even if the index is
            // still behind.
            const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

            BlockFilter filter;
            uint256 filter_header;
            if (!index->LookupFilter(block_index, filter) || !index->LookupFilterHeader(block_index, filter_header)) {
                std::string message{"Filter not found."};
                // Tested first because it explains the absence fully: a block that was never
                // connected has no filter, however complete the index is. For a connected block,
                // an index in step with the chain should have it, so absence is reported as
                // corruption; otherwise the caller can try again later.
                if (!block_was_connected) {
                    throw JSONRPCError(RPC_ERR_NOT_FOUND, message + " Block was not connected to active chain.");
                }
                if (index_ready) {
                    throw JSONRPCError(RPC_ERR_INTERNAL, message + " This error is unexpected and indicates index corruption.");
                }
                throw JSONRPCError(RPC_ERR_GENERAL, message + " Block filters are still in the process of being indexed.");
            }

            UniValue result{UniValue::VType::Object};
            result.push_kv("filter", HexStr(filter.GetEncodedFilter()));
            result.push_kv("header", filter_header.GetHex());
            return result;
        }};
}
