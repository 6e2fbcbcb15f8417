// Reads the mempool and relay options of the command line into the pool's
// options record. Absent options keep the record's values.
#ifndef VELTRIX_NODE_MEMPOOL_ARGS_H
#define VELTRIX_NODE_MEMPOOL_ARGS_H

#include <util/result.h>

class ArgsManager;
class CChainParams;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

namespace node {
// The chain parameters decide whether non-standard transactions may be
// accepted (test chains only).
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& mempool_opts);
} // namespace node

#endif // VELTRIX_NODE_MEMPOOL_ARGS_H
