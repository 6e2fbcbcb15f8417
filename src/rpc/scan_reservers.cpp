#include <rpc/scan_reservers.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/check.h>

std::atomic<bool> g_filter_scan_running{false};
std::atomic<bool> g_filter_scan_abort_requested{false};
std::atomic<int32_t> g_filter_scan_progress{0};
std::atomic<int32_t> g_filter_scan_height{0};

std::atomic<bool> g_scan_running{false};
std::atomic<bool> g_scan_abort_requested{false};
std::atomic<int32_t> g_scan_progress{0};

bool BlockFiltersScanReserver::reserve()
{
    CHECK_NONFATAL(!m_could_reserve);
    if (g_filter_scan_running.exchange(true)) return false;
    // A request left from an earlier scan must not stop this one; one that
    // comes from now on is for this scan and stays.
    g_filter_scan_abort_requested = false;
    m_could_reserve = true;
    return true;
}

BlockFiltersScanReserver::~BlockFiltersScanReserver()
{
    // Progress and height keep their last values for a later "status".
    if (m_could_reserve) g_filter_scan_running = false;
}

bool CoinsViewScanReserver::reserve()
{
    CHECK_NONFATAL(!m_could_reserve);
    if (g_scan_running.exchange(true)) return false;
    CHECK_NONFATAL(g_scan_progress == 0);
    g_scan_abort_requested = false;
    m_could_reserve = true;
    return true;
}

CoinsViewScanReserver::~CoinsViewScanReserver()
{
    if (m_could_reserve) {
        // Progress first: a slot that can be taken always shows 0.
        g_scan_progress = 0;
        g_scan_running = false;
    }
}

void CheckScanAction(const std::string& action)
{
    if (action != "start" && action != "status" && action != "abort") {
        throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid action '%s'", action));
    }
}

void ThrowScanInProgress()
{
    throw JSONRPCError(RPC_ERR_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
}
