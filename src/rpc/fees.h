// The fee estimation command group.
#ifndef VELTRIX_RPC_FEES_H
#define VELTRIX_RPC_FEES_H

class CRPCTable;
class UniValue;
struct BucketRangeTally;

void RegisterFeeRPCCommands(CRPCTable& table);

// A bucket of estimaterawfee: ranges to whole numbers, counts to two
// decimals, halves away from zero.
UniValue BucketToJSON(const BucketRangeTally& b);

#endif // VELTRIX_RPC_FEES_H
