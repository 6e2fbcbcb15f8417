/*
 * Checks how permission strings in front of an address become flag bits, for whitelisted subnets
 * and for whitelisted bind addresses. Two tables feed text to TryParse and compare either the
 * flags and the parsed address or the exact error text. Each row starts with fresh outputs preset
 * to a marker value, which shows whether a failed parse wrote to them. The last test covers the
 * flag operations and the texts shown to users, including flags made of several bits.
 */
#include <net_permissions.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
using F = NetPermissionFlags;
using D = ConnectionDirection;

// Turns flags into a number so that the tables can state expected bits as plain integers.
uint32_t U(F f) { return static_cast<uint32_t>(f); }
} // namespace

TEST(NetPermissionsTests, Whitelist)
{
    // The last field has two meanings: the normalised subnet when flags is set, the full error
    // message when it is nullopt.
    struct Case {
        std::string text;
        std::optional<uint32_t> flags; // nullopt: fails with `error`
        D dir;
        std::string subnet_or_error;
    };
    // Flags are sums of bits: noban is 16 + 64 because it includes download, forcerelay is 4 + 8
    // because it includes relay. Text without '@' yields Implicit, whereas an empty list before
    // '@' yields 0. Empty items between commas are skipped, but spaces and capitals are not
    // tolerated. Without a direction word the result is incoming only.
    const Case cases[] = {
        {"1.2.3.4", U(F::Implicit), D::IN, "1.2.3.4/32"},
        {"noban@1.2.3.4", 80, D::IN, "1.2.3.4/32"},
        {"in,out,relay@1.2.3.0/24", 8, D::BOTH, "1.2.3.0/24"},
        {"out,relay@1.2.3.4", 8, D::OUT, "1.2.3.4/32"},
        {"out@1.2.3.4", std::nullopt, D::NONE, "Only direction was set, no permissions: 'out@1.2.3.4'"},
        {"in@1.2.3.4", std::nullopt, D::NONE, "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"NoBan@1.2.3.4", std::nullopt, D::NONE, "Invalid P2P permission: 'NoBan'"},
        {" noban@1.2.3.4", std::nullopt, D::NONE, "Invalid P2P permission: ' noban'"},
        {",,mempool,,@1.2.3.4", 32, D::IN, "1.2.3.4/32"},
        {"@1.2.3.4", 0, D::IN, "1.2.3.4/32"},
        {"all@::1", 254, D::IN, "::1/128"},
        {"forcerelay@1.2.3.4", 12, D::IN, "1.2.3.4/32"},
        {"bloom,bloomfilter,addr,download@1.2.3.4", 2 | 128 | 64, D::IN, "1.2.3.4/32"},
        {"relay@1.2.3.4/33", std::nullopt, D::NONE, "Invalid netmask specified in -whitelist: '1.2.3.4/33'"},
        {"relay@not-an-address", std::nullopt, D::NONE, "Invalid netmask specified in -whitelist: 'not-an-address'"},
        {"relay@", std::nullopt, D::NONE, "Invalid netmask specified in -whitelist: ''"},
    };
    for (const auto& c : cases) {
        NetWhitelistPermissions out;
        // Mempool is a marker. It must survive a failed parse and be replaced by a successful one:
        // "relay" would otherwise give 8 + 32 = 40 instead of 8.
        out.m_flags = F::Mempool;
        D dir = D::NONE;
        bilingual_str error;
        const bool ok = NetWhitelistPermissions::TryParse(c.text, out, dir, error);
        EXPECT_EQ(ok, c.flags.has_value()) << c.text;
        if (ok) {
            EXPECT_EQ(U(out.m_flags), *c.flags) << c.text;
            EXPECT_EQ(dir, c.dir) << c.text;
            EXPECT_EQ(out.m_subnet.ToString(), c.subnet_or_error) << c.text;
            EXPECT_TRUE(error.original.empty());
        } else {
            // The whole message is compared, so a reworded error, or a different check failing
            // first, shows up here.
            EXPECT_EQ(error.original, c.subnet_or_error) << c.text;
            EXPECT_EQ(out.m_flags, F::Mempool) << "output touched on failure: " << c.text;
            EXPECT_EQ(dir, D::NONE);
        }
    }
}

// Unlike a whitelist entry, a bind address has no direction output: "in" is accepted without
// adding a bit, and "out" is an error.
TEST(NetPermissionsTests, Whitebind)
{
    struct Case {
        std::string text;
        std::optional<uint32_t> flags;
        std::string service_or_error;
    };
    // Rows with two mistakes fix the order of checks. Items are read from left to right, so
    // "bogus,out" fails on 'bogus', and the permissions come before the address, so "out@nothing"
    // complains about "out". The port must be written out, as there is no default for it.
    const Case cases[] = {
        {"1.2.3.4:32", U(F::Implicit), "1.2.3.4:32"},
        {"noban,relay@[::1]:8333", 80 | 8, "[::1]:8333"},
        {"relay,out@1.2.3.4:32", std::nullopt, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"bogus,out@1.2.3.4:32", std::nullopt, "Invalid P2P permission: 'bogus'"},
        {"out@nothing", std::nullopt, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"in,relay@1.2.3.4:1", 8, "1.2.3.4:1"},
        {"relay@1.2.3.4", std::nullopt, "Need to specify a port with -whitebind: '1.2.3.4'"},
        {"relay@host.example:1", std::nullopt, "Cannot resolve -whitebind address: 'host.example:1'"},
        {"relay@", std::nullopt, "Cannot resolve -whitebind address: ''"},
    };
    for (const auto& c : cases) {
        NetWhitebindPermissions out;
        out.m_flags = F::Mempool;
        bilingual_str error;
        const bool ok = NetWhitebindPermissions::TryParse(c.text, out, error);
        EXPECT_EQ(ok, c.flags.has_value()) << c.text;
        if (ok) {
            EXPECT_EQ(U(out.m_flags), *c.flags) << c.text;
            EXPECT_EQ(out.m_service.ToStringAddrPort(), c.service_or_error) << c.text;
        } else {
            // An unparsable address is echoed without its permission prefix, so "relay@" ends in a
            // pair of empty quotes.
            EXPECT_EQ(error.original, c.service_or_error) << c.text;
            EXPECT_EQ(out.m_flags, F::Mempool);
        }
    }
}

TEST(NetPermissionsTests, FlagsAndTexts)
{
    // Implied permissions are listed by name as well, since the text is built from the bits that
    // are set.
    EXPECT_EQ(NetPermissions::ToStrings(F::NoBan), (std::vector<std::string>{"noban", "download"}));
    EXPECT_EQ(NetPermissions::ToStrings(F::ForceRelay), (std::vector<std::string>{"forcerelay", "relay"}));
    EXPECT_EQ(NetPermissions::ToStrings(F::All),
              (std::vector<std::string>{"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}));
    // Implicit has no name of its own, so it leaves the list empty.
    EXPECT_TRUE(NetPermissions::ToStrings(F::Implicit).empty());
    // The seven named bits add up to 2 + 4 + 8 + 16 + 32 + 64 + 128 = 254.
    EXPECT_EQ(U(F::All), 254u);
    // NoBan needs both of its bits.
    EXPECT_FALSE(NetPermissions::HasFlag(F::Download, F::NoBan));
    // The flags held come first and the flag asked for second; swapping them changes the answer,
    // as the check above shows.
    EXPECT_TRUE(NetPermissions::HasFlag(F::NoBan, F::Download));
    F f = F::Implicit | F::Relay;
    NetPermissions::ClearFlag(f, F::Implicit);
    EXPECT_EQ(f, F::Relay);
    NetPermissions::AddFlag(f, F::Addr);
    // Relay is 8 and Addr is 128, so 136 also proves that the Implicit bit is gone.
    EXPECT_EQ(U(f), 136u);

    // Texts and order are both fixed, in the same order as ToStrings(All). The last two literals
    // have no comma between them and form one entry.
    EXPECT_EQ(NET_PERMISSION_DESCRIPTIONS,
              (std::vector<std::string>{
                  "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
                  "noban (do not ban for misbehavior; implies download)",
                  "forcerelay (relay transactions that are already in the mempool; implies relay)",
                  "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
                  "mempool (allow requesting BIP35 mempool contents)",
                  "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
                  "addr (responses to GETADDR avoid hitting the cache and contain random records with the most "
                  "up-to-date info)",
              }));
}
