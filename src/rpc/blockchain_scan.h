// The scan commands of the blockchain group: scantxoutset over the coins
// database, scanblocks over the block filter index, getdescriptoractivity
// over chosen blocks and the mempool, and getblockfilter. The two helpers
// below are the parts of the scans that can be checked without a node.
#ifndef VELTRIX_RPC_BLOCKCHAIN_SCAN_H
#define VELTRIX_RPC_BLOCKCHAIN_SCAN_H

#include <script/script.h>

#include <bitset>
#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <vector>

class RPCHelpMan;

RPCHelpMan scantxoutset();
RPCHelpMan scanblocks();
RPCHelpMan getdescriptoractivity();
RPCHelpMan getblockfilter();

// One batch of a filter scan: heights first..last, and the percentage the
// scan reports once the batch is done.
struct FilterScanBatch {
    int first;
    int last;
    int progress;

    bool operator==(const FilterScanBatch&) const = default;
};

// Batches of up to 10001 heights from start to stop (start <= stop); the
// last one ends at stop.
std::vector<FilterScanBatch> PlanFilterScanBatches(int start, int stop);

// An exact set of output scripts with a 64-Kbit bitmap in front of it, so
// that a scan over millions of coins pays one bit test for nearly every
// script that is not wanted. Only the set decides a match.
class ScanNeedles
{
public:
    static constexpr size_t BITS{1 << 16};
    // The bitmap position of a script's bytes.
    static size_t Bit(std::span<const unsigned char> script);

    void insert(const CScript& script);
    bool contains(const CScript& script) const
    {
        return m_bitmap->test(Bit(script)) && m_scripts.count(script) != 0;
    }
    bool empty() const { return m_scripts.empty(); }
    size_t size() const { return m_scripts.size(); }

private:
    std::set<CScript> m_scripts;
    // Heap-held: 8 KiB does not belong on an RPC thread's stack.
    std::unique_ptr<std::bitset<BITS>> m_bitmap{std::make_unique<std::bitset<BITS>>()};
};

#endif // VELTRIX_RPC_BLOCKCHAIN_SCAN_H
