/*
 * Copies five startup arguments into the matching option fields through optional lookups, so an
 * explicit false is stored as well.
 */
#include <node/peerman_args.h>

#include <common/args.h>
#include <util/overflow.h>

#include <cstdint>

namespace node {

void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (auto value{args.GetBoolArg("-txreconciliation")}) options.reconcile_txs = *value;
    // Clamping turns a negative count into 0 and caps a huge one at 4294967295 instead of
    // wrapping.
    if (auto value{args.GetIntArg("-blockreconstructionextratxn")}) options.max_extra_txs = ClampTo<uint32_t>(*value);
    if (auto value{args.GetBoolArg("-capturemessages")}) options.capture_messages = *value;
    if (auto value{args.GetBoolArg("-blocksonly")}) options.ignore_incoming_txs = *value;
    if (auto value{args.GetBoolArg("-privatebroadcast")}) options.private_broadcast = *value;
}

} // namespace node
