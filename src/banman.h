// BanMan keeps the two lists of peers the node refuses: bans (subnets with
// an end time, made by the operator and stored in banlist.json) and
// discouragement (single addresses of misbehaving peers in a rolling bloom
// filter, never stored, forgetting old entries by itself).
//
// Thread-safe. The ban lock guards the map and the filter; file writes run
// outside it under one process-wide dump lock (dump lock before ban lock).
// BannedListChanged may be sent while the ban lock is held: receivers must
// not call back into BanMan on the notifying thread.
#ifndef VELTRIX_BANMAN_H
#define VELTRIX_BANMAN_H

#include <addrdb.h>
#include <common/bloom.h>
#include <netaddress.h>
#include <sync.h>

#include <chrono>
#include <cstdint>

// Default -bantime: 24 hours.
inline constexpr unsigned int DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
// How often the ban list is written: every 15 minutes.
inline constexpr std::chrono::minutes DUMP_BANS_INTERVAL{15};

class UIInterface;

class BanMan
{
public:
    ~BanMan();
    BanMan(fs::path ban_file, UIInterface* client_interface, int64_t default_ban_time);
    // A duration of 0 or less bans for the default time from now.
    void Ban(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Discourage(const CNetAddr& net_addr);
    void ClearBanned();

    // Whether the address lies in any subnet banned until a later time.
    bool IsBanned(const CNetAddr& net_addr);
    // Whether exactly this subnet is banned until a later time.
    bool IsBanned(const CSubNet& sub_net);
    bool IsDiscouraged(const CNetAddr& net_addr);

    bool Unban(const CNetAddr& net_addr);
    bool Unban(const CSubNet& sub_net);
    void GetBanned(banmap_t& banmap);
    void DumpBanlist();

private:
    void LoadBanlist();
    // Ban lock held.
    void SweepBanned();

    Mutex m_banned_mutex;
    banmap_t m_banned;
    bool m_is_dirty{false};
    UIInterface* m_client_interface = nullptr;
    CBanDB m_ban_db;
    const int64_t m_default_ban_time;
    CRollingBloomFilter m_discouraged{50000, 0.000001};
};

#endif // VELTRIX_BANMAN_H
