/*
 * Copies options that were given into the record, one after another, and clamps several numbers to
 * their target range instead of rejecting them. Only the two hex options can return an error, and
 * the fields set before it keep their new values, so a caller must not go on with the record after
 * a failure.
 */
#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <common/system.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {

void ReadCoinsViewArgs(const ArgsManager& args, CoinsDBOptions& options)
{
    // A negative size becomes 0, since converting it to the unsigned size_t directly would give a
    // huge batch.
    if (auto value{args.GetIntArg("-dbbatchsize")}) options.batch_bytes = size_t(std::max<int64_t>(*value, 0));
    if (auto value{args.GetIntArg("-dbcrashratio")}) options.crash_ratio = ClampTo<int>(*value);
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts)
{
    // Given without a value it means "on"; a negative ratio counts as 0.
    if (auto text{args.GetArg("-checkblockindex")}) {
        opts.check_block_index = text->empty() ? 1 : std::max(ClampTo<int32_t>(args.GetIntArg("-checkblockindex", 0)), 0);
    }

    if (auto value{args.GetArg("-minimumchainwork")}) {
        // Shorter input is padded with leading zeros, so "0" parses as well.
        const auto min_work{uint256::FromUserHex(*value)};
        if (!min_work) {
            return util::Error{Untranslated(tinyformat::format("Invalid minimum work specified (%s), must be up to %d hex digits", *value, uint256::size() * 2))};
        }
        opts.minimum_chain_work = UintToArith256(*min_work);
    }

    if (auto value{args.GetArg("-assumevalid")}) {
        const auto block_hash{uint256::FromUserHex(*value)};
        if (!block_hash) {
            return util::Error{Untranslated(tinyformat::format("Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *value, uint256::size() * 2))};
        }
        // Zero gives a null hash, for which LoadChainstate logs that all signatures are validated.
        opts.assumed_valid_block = *block_hash;
    }

    if (auto value{args.GetIntArg("-maxtipage")}) opts.max_tip_age = std::chrono::seconds{*value};

    ApplyDatabaseArgs(args, opts.coins_db);
    ReadCoinsViewArgs(args, opts.coins_view);

    int64_t par{args.GetIntArg("-par", 0)};
    // Zero or less counts back from the number of cores: -2 on 8 cores gives 6 threads, hence 5
    // workers beside the thread that hands out the checks. A value of 1 gives no workers.
    if (par <= 0) par += GetNumCores();
    opts.worker_threads_num = ClampTo<int32_t>(par - 1);

    if (auto max_size{args.GetIntArg("-maxsigcachesize")}) {
        // Half of the MiB budget goes to each cache; saturating.
        const uint64_t mib{uint64_t(std::max<int64_t>(*max_size, 0))};
        constexpr uint64_t half_mib{(1 << 20) / 2};
        // For example, 32 gives each cache 16 MiB.
        const size_t bytes{mib > std::numeric_limits<size_t>::max() / half_mib ? std::numeric_limits<size_t>::max() : size_t(mib * half_mib)};
        opts.script_execution_cache_bytes = bytes;
        opts.signature_cache_bytes = bytes;
    }
    return {};
}
} // namespace node
