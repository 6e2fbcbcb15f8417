/*
 * Fills a mempool options record from command-line arguments, converting units and checking ranges
 * on the way. Fields are written one after another, so when an error is returned the options
 * handled before it have already changed and the record is only partly applied. Order matters
 * where one option leans on another: the incremental rate is settled before the relay minimum is
 * compared with it.
 */
#include <node/mempool_args.h>

#include <common/args.h>
#include <common/messages.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <string>

namespace node {
namespace {
// Parses -<name> as an amount per 1000 virtual bytes. No value when absent.
util::Result<std::optional<CFeeRate>> FeeRateArg(const ArgsManager& args, const std::string& name)
{
    const std::optional<std::string> text{args.GetArg("-" + name)};
    // Absence is a success that holds an empty optional, distinct from the parse error below.
    // Callers therefore test twice: first the result, then the optional inside it.
    if (!text) return std::optional<CFeeRate>{};
    const std::optional<CAmount> amount{ParseMoney(*text)};
    if (!amount) return util::Error{common::AmountErrorMessage(name, *text)};
    return std::optional<CFeeRate>{CFeeRate{*amount}};
}
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& mempool_opts)
{
    mempool_opts.check_frequency = ClampTo<int32_t>(args.GetIntArg("-checkmempool", mempool_opts.check_frequency));
    // The argument counts millions of bytes, so 300 becomes 300,000,000. The product saturates, so
    // a huge argument cannot wrap round to a small or negative size.
    if (auto mb{args.GetIntArg("-maxmempool")}) mempool_opts.max_pool_bytes = SaturatingMul(*mb, 1'000'000);
    // Hours become seconds: 336 gives 1,209,600.
    if (auto hours{args.GetIntArg("-mempoolexpiry")}) mempool_opts.expiry_seconds = SaturatingMul(*hours, 3600);

    auto incremental{FeeRateArg(args, "incrementalrelayfee")};
    if (!incremental) return util::Error{util::ErrorString(incremental)};
    if (*incremental) mempool_opts.incremental_feerate = **incremental;

    auto min_relay{FeeRateArg(args, "minrelaytxfee")};
    if (!min_relay) return util::Error{util::ErrorString(min_relay)};
    // Only an absent -minrelaytxfee is raised. With an incremental rate of 5 and a minimum of 1 in
    // the record, the minimum becomes 5, while an explicit minimum of 1 stays 1.
    if (*min_relay) {
        mempool_opts.min_relay_tx_feerate = **min_relay;
    } else if (mempool_opts.incremental_feerate > mempool_opts.min_relay_tx_feerate) {
        // A replacement must pay the incremental rate anyway; relaying below it is pointless.
        mempool_opts.min_relay_tx_feerate = mempool_opts.incremental_feerate;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", mempool_opts.min_relay_tx_feerate.ToString());
    }

    auto dust{FeeRateArg(args, "dustrelayfee")};
    if (!dust) return util::Error{util::ErrorString(dust)};
    if (*dust) mempool_opts.dust_feerate = **dust;

    mempool_opts.permit_bare_multisig = args.GetBoolArg("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);
    if (args.GetBoolArg("-datacarrier", DEFAULT_ACCEPT_DATACARRIER)) {
        mempool_opts.datacarrier_size = ClampTo<uint32_t>(args.GetIntArg("-datacarriersize", MAX_OP_RETURN_RELAY));
    } else {
        // With -datacarrier off, a size given alongside it has no effect.
        mempool_opts.datacarrier_size = std::nullopt;
    }
    mempool_opts.reject_nonstandard = !args.GetBoolArg("-acceptnonstdtxn", DEFAULT_ACCEPT_NON_STD_TXN);
    // Tests the resulting setting, so a default that accepts would be refused here just like an
    // explicit option.
    if (!chainparams.IsTestChain() && !mempool_opts.reject_nonstandard) {
        return util::Error{Untranslated(tinyformat::format("acceptnonstdtxn is not currently supported for %s chain", chainparams.GetChainTypeString()))};
    }

    mempool_opts.persist_v1 = args.GetBoolArg("-persistmempoolv1", mempool_opts.persist_v1);
    // Truncated to 32 bits as stored; start-up refuses values outside that range first.
    const uint32_t cluster_count{static_cast<uint32_t>(args.GetIntArg("-limitclustercount", mempool_opts.cluster_count_limit))};
    mempool_opts.cluster_count_limit = ClampTo<int32_t>(cluster_count);
    if (auto kvb{args.GetIntArg("-limitclustersize")}) mempool_opts.cluster_size_limit_vbytes = SaturatingMul(*kvb, 1000);
    mempool_opts.ancestor_count_limit = args.GetIntArg("-limitancestorcount", mempool_opts.ancestor_count_limit);
    mempool_opts.descendant_count_limit = args.GetIntArg("-limitdescendantcount", mempool_opts.descendant_count_limit);
    // The unsigned copy is compared, so a negative count is refused as well: -1 has become
    // 4294967295.
    if (cluster_count > DEFAULT_CLUSTER_LIMIT) {
        return util::Error{Untranslated(tinyformat::format("limitclustercount must be less than or equal to %d", DEFAULT_CLUSTER_LIMIT))};
    }
    return {};
}
} // namespace node
