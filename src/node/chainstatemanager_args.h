// Reads the chain-state options of the command line into the chainstate
// manager's options record: consistency checks, minimum chain work, the
// assumed-valid block, the tip age, the coins database and view options,
// script-check workers and the signature cache budget. Absent options keep
// the record's values, except -par, which always sets the worker count.
#ifndef VELTRIX_NODE_CHAINSTATEMANAGER_ARGS_H
#define VELTRIX_NODE_CHAINSTATEMANAGER_ARGS_H

#include <util/result.h>
#include <validation.h>

class ArgsManager;
struct CoinsDBOptions;

namespace node {
// Script-check workers of -par=0 is one less than the hardware threads.
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts);
// -dbbatchsize and -dbcrashratio.
void ReadCoinsViewArgs(const ArgsManager& args, CoinsDBOptions& options);
} // namespace node

#endif // VELTRIX_NODE_CHAINSTATEMANAGER_ARGS_H
