// Small chain-state types that travel with the validation signals.
//
// ChainstateRole says which chain state an event concerns; written to a
// stream it reads "assumedvalid" (UTXO set from an unvalidated snapshot),
// "background" (the chain state validating up to a snapshot's base) or
// "normal". MakeBlockInfo flattens a block and its index entry for the
// chain clients; it reads the entry's file position under cs_main.
#ifndef VELTRIX_KERNEL_CHAIN_H
#define VELTRIX_KERNEL_CHAIN_H

#include <interfaces/chain.h>

#include <iosfwd>

class CBlock;
class CBlockIndex;

namespace kernel {

struct ChainstateRole {
    // The UTXO set was built by validating every block.
    bool validated{true};
    // The background chain state below a snapshot's base block.
    bool historical{false};
};

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role);

// Either argument may be null.
interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data = nullptr);

} // namespace kernel

#endif // VELTRIX_KERNEL_CHAIN_H
