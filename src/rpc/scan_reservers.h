// The process-wide slots of the two long scans (scanblocks over block
// filters, scantxoutset over the UTXO set) and the scoped guards that take
// them. At most one scan of each kind runs at a time; "status" and "abort"
// calls probe the slot with a fresh guard of their own. A guard gives its
// slot back on every exit of its scope, also by exception.
//
// The running scan is the only writer of its progress values and the only
// reader of its abort flag. A successful reserve() clears the abort flag, so
// a request left by an earlier scan is dropped and an "abort" that arrives
// once the slot is taken is never lost; scans must not clear it again.
//
// Thread-safety: no lock; every variable is a sequentially consistent atomic
// and a reservation is one atomic exchange.
#ifndef VELTRIX_RPC_SCAN_RESERVERS_H
#define VELTRIX_RPC_SCAN_RESERVERS_H

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<bool> g_filter_scan_running;
extern std::atomic<bool> g_filter_scan_abort_requested;
extern std::atomic<int32_t> g_filter_scan_progress;
extern std::atomic<int32_t> g_filter_scan_height;

extern std::atomic<bool> g_scan_running;
extern std::atomic<bool> g_scan_abort_requested;
extern std::atomic<int32_t> g_scan_progress;

class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;
    ~BlockFiltersScanReserver();
    // False when another call holds the slot. Throws NonFatalCheckError on a
    // second call on the same guard.
    bool reserve();

private:
    bool m_could_reserve{false};
};

class CoinsViewScanReserver
{
public:
    CoinsViewScanReserver() = default;
    CoinsViewScanReserver(const CoinsViewScanReserver&) = delete;
    CoinsViewScanReserver& operator=(const CoinsViewScanReserver&) = delete;
    ~CoinsViewScanReserver();
    bool reserve();

private:
    bool m_could_reserve{false};
};

// Refuses anything but "start", "status" and "abort" (compared exactly) with
// the JSON-RPC error -8 "Invalid action '<action>'".
void CheckScanAction(const std::string& action);
// The -8 error of a "start" that finds its slot held.
[[noreturn]] void ThrowScanInProgress();

#endif // VELTRIX_RPC_SCAN_RESERVERS_H
