#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>
#include <tinyformat.h>

// Text only: the parser below does not read this list. A new permission also needs a branch in
// TryParsePermissionFlags and a line in ToStrings. The accepted words "bloom", "all", "in" and
// "out" have no entry here.
const std::vector<std::string> NET_PERMISSION_DESCRIPTIONS{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};

// A null output_connection_direction means the caller supports incoming connections only, so "out"
// is rejected. On success readen is the offset where the address part begins, which is 0 when
// there is no '@'.
bool NetPermissions::TryParsePermissionFlags(const std::string& str, NetPermissionFlags& output,
                                             ConnectionDirection* output_connection_direction, size_t& readen,
                                             bilingual_str& error)
{
    NetPermissionFlags flags = NetPermissionFlags::None;
    ConnectionDirection connection_direction = ConnectionDirection::NONE;
    readen = 0;

    const auto atSeparator = str.find('@');
    if (atSeparator == std::string::npos) {
        NetPermissions::AddFlag(flags, NetPermissionFlags::Implicit);
        connection_direction = ConnectionDirection::IN;
    } else {
        const std::string permissions = str.substr(0, atSeparator);
        size_t start = 0;
        // The bound is <= so that an empty token at the end is still visited. After the last token
        // start becomes size + 1, which ends the loop.
        while (start <= permissions.size()) {
            const size_t comma = permissions.find(',', start);
            const size_t end = comma == std::string::npos ? permissions.size() : comma;
            const std::string permission = permissions.substr(start, end - start);
            start = end + 1;
            // Stray commas are tolerated: "noban,,relay" gives the same flags as "noban,relay".
            if (permission.empty()) continue;
            if (permission == "bloomfilter" || permission == "bloom") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::BloomFilter);
            } else if (permission == "noban") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::NoBan);
            } else if (permission == "forcerelay") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
            } else if (permission == "mempool") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool);
            } else if (permission == "download") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Download);
            } else if (permission == "all") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::All);
            } else if (permission == "relay") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
            } else if (permission == "addr") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Addr);
            } else if (permission == "in") {
                // Directions accumulate, so "in,out,relay" covers both.
                connection_direction |= ConnectionDirection::IN;
            } else if (permission == "out") {
                if (output_connection_direction == nullptr) {
                    error = _("whitebind may only be used for incoming connections (\"out\" was passed)");
                    return false;
                }
                connection_direction |= ConnectionDirection::OUT;
            } else {
                error = tinyformat::format(_("Invalid P2P permission: '%s'"), permission);
                return false;
            }
        }
        readen = permissions.size() + 1;
    }

    if (connection_direction == ConnectionDirection::NONE) {
        connection_direction = ConnectionDirection::IN;
    } else if (flags == NetPermissionFlags::None) {
        error = tinyformat::format(_("Only direction was set, no permissions: '%s'"), str);
        return false;
    }

    output = flags;
    if (output_connection_direction) *output_connection_direction = connection_direction;
    error = Untranslated("");
    return true;
}

// Names come out in this fixed order, not the order the user typed. Implicit has no name here, so
// flags holding only Implicit give an empty list.
std::vector<std::string> NetPermissions::ToStrings(NetPermissionFlags flags)
{
    std::vector<std::string> strings;
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::BloomFilter)) strings.emplace_back("bloomfilter");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::NoBan)) strings.emplace_back("noban");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::ForceRelay)) strings.emplace_back("forcerelay");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Relay)) strings.emplace_back("relay");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Mempool)) strings.emplace_back("mempool");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Download)) strings.emplace_back("download");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Addr)) strings.emplace_back("addr");
    return strings;
}

bool NetWhitebindPermissions::TryParse(const std::string& str, NetWhitebindPermissions& output, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!TryParsePermissionFlags(str, flags, /*output_connection_direction=*/nullptr, offset, error)) return false;

    const std::string strBind = str.substr(offset);
    const std::optional<CService> addrBind{Lookup(strBind, 0, false)};
    if (!addrBind.has_value()) {
        error = common::ResolveErrorMessage("whitebind", strBind);
        return false;
    }
    // Port 0 was passed to Lookup as the default, so a bind address without a port ends up here,
    // as does an explicit ":0".
    if (addrBind.value().GetPort() == 0) {
        error = tinyformat::format(_("Need to specify a port with -whitebind: '%s'"), strBind);
        return false;
    }

    output.m_flags = flags;
    output.m_service = addrBind.value();
    error = Untranslated("");
    return true;
}

bool NetWhitelistPermissions::TryParse(const std::string& str, NetWhitelistPermissions& output,
                                       ConnectionDirection& output_connection_direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    ConnectionDirection connection_direction;
    if (!TryParsePermissionFlags(str, flags, &connection_direction, offset, error)) return false;

    const std::string net = str.substr(offset);
    const CSubNet subnet{LookupSubNet(net)};
    if (!subnet.IsValid()) {
        error = tinyformat::format(_("Invalid netmask specified in -whitelist: '%s'"), net);
        return false;
    }

    // Assigned only after the subnet has been validated, so a failed parse leaves output and the
    // direction unchanged.
    output.m_flags = flags;
    output.m_subnet = subnet;
    output_connection_direction = connection_direction;
    error = Untranslated("");
    return true;
}
