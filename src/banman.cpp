/*
 * Holds the banned subnets in a map, answers lookups from it and mirrors it to disk. A change to
 * the map is made under the ban lock and sets m_is_dirty; DumpBanlist copies the map under that
 * lock and writes the copy after releasing it. Loading runs once, in the constructor, and expired
 * entries are swept out on load, on dump and when the list is handed out. Discouraged addresses
 * live in the filter alone and never touch the flag or the file.
 */
#include <banman.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <util/overflow.h>
#include <util/time.h>
#include <util/translation.h>

#include <limits>

namespace {
Mutex& DumpMutex()
{
    static Mutex dump_mutex;
    return dump_mutex;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

BanMan::BanMan(fs::path ban_file, UIInterface* client_interface, int64_t default_ban_time)
    : m_client_interface(client_interface), m_ban_db(std::move(ban_file)), m_default_ban_time(default_ban_time)
{
    LoadBanlist();
    // Writes only if the load marked the list dirty: the read failed or the sweep dropped
    // something.
    DumpBanlist();
}

BanMan::~BanMan() { DumpBanlist(); }

void BanMan::LoadBanlist()
{
    LOCK(m_banned_mutex);
    if (m_client_interface) m_client_interface->InitMessage(_("Loading banlist…").Translate());

    const auto start{std::chrono::steady_clock::now()};
    if (m_ban_db.Read(m_banned)) {
        SweepBanned();
        LogDebug(VeltrixLog::NET, "Loaded %d banned node addresses/subnets  %dms\n", m_banned.size(), MillisSince(start));
    } else {
        LogInfo("Recreating the banlist database\n");
        m_banned = {};
        m_is_dirty = true;
    }
}

void BanMan::DumpBanlist()
{
    LOCK(DumpMutex());
    banmap_t banmap;
    {
        LOCK(m_banned_mutex);
        SweepBanned();
        if (!m_is_dirty) return;
        banmap = m_banned;
        // Cleared before the write, while the ban lock is still held: a change made during the
        // write sets the flag again and is not lost.
        m_is_dirty = false;
    }

    const auto start{std::chrono::steady_clock::now()};
    if (!m_ban_db.Write(banmap)) {
        LOCK(m_banned_mutex);
        // The copy did not reach the disk, so the next dump must try again.
        m_is_dirty = true;
    }
    LogDebug(VeltrixLog::NET, "Flushed %d banned node addresses/subnets to disk  %dms\n", banmap.size(), MillisSince(start));
}

void BanMan::ClearBanned()
{
    {
        LOCK(m_banned_mutex);
        m_banned.clear();
        m_is_dirty = true;
    }
    DumpBanlist();
    if (m_client_interface) m_client_interface->BannedListChanged();
}

bool BanMan::IsDiscouraged(const CNetAddr& net_addr)
{
    LOCK(m_banned_mutex);
    return m_discouraged.contains(net_addr.GetAddrBytes());
}

bool BanMan::IsBanned(const CNetAddr& net_addr)
{
    const int64_t current_time{GetTime()};
    LOCK(m_banned_mutex);
    for (const auto& [sub_net, ban_entry] : m_banned) {
        // An entry past its end counts as no ban even before a sweep removes it.
        if (current_time < ban_entry.nBanUntil && sub_net.Match(net_addr)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& sub_net)
{
    const int64_t current_time{GetTime()};
    LOCK(m_banned_mutex);
    const auto i{m_banned.find(sub_net)};
    if (i != m_banned.end()) return current_time < i->second.nBanUntil;
    return false;
}

void BanMan::Ban(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{net_addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::Discourage(const CNetAddr& net_addr)
{
    LOCK(m_banned_mutex);
    m_discouraged.insert(net_addr.GetAddrBytes());
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now{GetTime()};
    CBanEntry ban_entry{now};
    int64_t normalized_ban_time_offset = ban_time_offset;
    bool normalized_since_unix_epoch = since_unix_epoch;
    if (ban_time_offset <= 0) {
        normalized_ban_time_offset = m_default_ban_time;
        // The default is a duration; read as an absolute time, 86400 would be one day after the
        // 1970 epoch and long over.
        normalized_since_unix_epoch = false;
    }
    // Saturating, so that a huge duration ends at the largest int64_t instead of wrapping into the
    // past.
    ban_entry.nBanUntil = normalized_since_unix_epoch ? normalized_ban_time_offset
                                                      : SaturatingAdd(GetTime(), normalized_ban_time_offset);
    {
        LOCK(m_banned_mutex);
        // A stored ban can only be lengthened: with an end of 2000 stored, a new end of 1500
        // changes nothing and notifies nobody.
        if (m_banned[sub_net].nBanUntil < ban_entry.nBanUntil) {
            m_banned[sub_net] = ban_entry;
            m_is_dirty = true;
        } else {
            return;
        }
    }
    if (m_client_interface) m_client_interface->BannedListChanged();
    DumpBanlist();
}

// Lifts only the one-address entry; a wider banned subnet that contains the address keeps it
// banned.
bool BanMan::Unban(const CNetAddr& net_addr) { return Unban(CSubNet{net_addr}); }

bool BanMan::Unban(const CSubNet& sub_net)
{
    {
        LOCK(m_banned_mutex);
        if (m_banned.erase(sub_net) == 0) return false;
        m_is_dirty = true;
    }
    if (m_client_interface) m_client_interface->BannedListChanged();
    DumpBanlist();
    return true;
}

void BanMan::GetBanned(banmap_t& banmap)
{
    LOCK(m_banned_mutex);
    SweepBanned();
    banmap = m_banned;
}

void BanMan::SweepBanned()
{
    const int64_t now{GetTime()};
    bool notify_ui = false;
    auto it = m_banned.begin();
    while (it != m_banned.end()) {
        // Copied because the log line below still needs the subnet after erase has destroyed the
        // map's key.
        const CSubNet sub_net{it->first};
        const CBanEntry ban_entry{it->second};
        if (!sub_net.IsValid() || now > ban_entry.nBanUntil) {
            it = m_banned.erase(it);
            m_is_dirty = true;
            notify_ui = true;
            LogDebug(VeltrixLog::NET, "Removed banned node address/subnet: %s\n", sub_net.ToString());
        } else {
            ++it;
        }
    }
    if (notify_ui && m_client_interface) m_client_interface->BannedListChanged();
}
