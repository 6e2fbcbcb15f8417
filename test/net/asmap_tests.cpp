/*
 * Checks the compact map from IP prefixes to AS numbers, and the address groups built with and
 * without it. Hex text is turned into map bytes, validated, and then interpreted against the
 * 16-byte form of an address, from the first bit on. The group tests then go through
 * NetGroupManager, which uses the AS number where the map gives one and falls back to address
 * prefixes elsewhere. One small map serves throughout; it must match the embedded map byte for
 * byte.
 */
#include <netbase.h>
#include <netgroup.h>
#include <util/asmap.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <util/strencodings.h>

#include <lib/hex.h>
#include "net_test_util.h"
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {
std::vector<std::byte> Map(std::string_view hex)
{
    const auto raw = testlib::FromHex(hex);
    std::vector<std::byte> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) out[i] = std::byte{raw[i]};
    return out;
}

// The interpreter walks 128 bits, so IPv4 addresses must also be given in their 16-byte IPv6 form.
std::vector<std::byte> Key16(const CNetAddr& a)
{
    const auto b = a.GetAddrBytes();
    std::vector<std::byte> out(16);
    for (size_t i = 0; i < 16; ++i) out[i] = std::byte{b[i]};
    return out;
}

// Text that does not parse yields a default address instead of an exception, so a typo shows up as
// a wrong result.
CNetAddr A(const std::string& s) { return LookupHost(s, false).value_or(CNetAddr{}); }

std::string GroupHex(const NetGroupManager& m, const CNetAddr& a) { return HexStr(m.GetGroup(a)); }

// Built by hand from the instruction encoding: see asmap.cpp's embedded map.
const char* const kSmallMap =
    "dd76d7d369ed81fd01f607d81f607f80fd01f607d81f607f80fd01f6ffdfffbf9ae7fdbf1f707fa0fd811504440e7f0fec0fb83fc8fe0eb0b1b8d20b871f";
} // namespace

TEST(AsmapTests, SanityCheckTable)
{
    struct Case {
        const char* hex;
        bool ok;
    };
    const Case cases[] = {
        {"000000", true},               // RETURN 1 and 7 zero padding bits
        {"0000", false},                // AS number cut off
        {"000080", false},              // a padding bit set
        {"00000000", false},            // 8 bits after the final RETURN
        {"", false},
        {"0700010000", false},          // RETURN right after DEFAULT
        {"07003900280000", false},      // two DEFAULTs in a row
        {"fbfdf703000003", false},      // two 7-bit MATCHes in a row
        {"fbfdf707000006", true},       // 7-bit then 8-bit MATCH
        {"fbfd0f00b11f000018", true},   // 7-bit MATCH, DEFAULT, 7-bit MATCH
        {"01008000", false},            // a JUMP past the end
        {"010080000003", true},
        {kSmallMap, true},
    };
    // 128 is the number of input bits, the width of the 16-byte key.
    for (const auto& c : cases) EXPECT_EQ(SanityCheckAsmap(Map(c.hex), 128), c.ok) << c.hex;
    // A JUMP needs an input bit.
    EXPECT_FALSE(SanityCheckAsmap(Map("010080000003"), 0));
    EXPECT_TRUE(CheckStandardAsmap(EmbeddedAsmap()));
    // Ties the two maps together, so results known for one hold for the other.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const unsigned char*>(EmbeddedAsmap().data()), EmbeddedAsmap().size()}),
              kSmallMap);
}

TEST(AsmapTests, InterpretKnownAnswers)
{
    const auto all_one = Map("000000");
    EXPECT_EQ(InterpretAsmap(all_one, Key16(A("8.8.8.8"))), 1u);
    EXPECT_EQ(InterpretAsmap(all_one, Key16(A("2a00::1"))), 1u);
    const auto jump = Map("010080000003");
    // The jump looks at the first address bit: it is 0 in ::1, which gives 3, and 1 in 8000::1,
    // which gives 4.
    EXPECT_EQ(InterpretAsmap(jump, Key16(A("::1"))), 3u);
    EXPECT_EQ(InterpretAsmap(jump, Key16(A("8000::1"))), 4u);

    const auto map = Map(kSmallMap);
    struct Case {
        const char* addr;
        uint32_t asn;
    };
    const Case cases[] = {
        {"1.2.3.4", 66051},  {"1.2.3.255", 66051}, {"1.2.4.1", 64512},     {"1.0.0.0", 64512},
        {"100.1.1.1", 64512}, {"127.255.0.1", 64512}, {"128.0.0.1", 20000}, {"200.1.1.1", 20000},
        {"2001:470::1", 6939}, {"2001:470:abcd::", 6939}, {"2001:471::1", 0}, {"2001:db8::1", 0},
        {"4000::1", 30000},  {"7fff::1", 30000},   {"8000::1", 40000},    {"ffff::1", 40000}, {"::2", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(InterpretAsmap(map, Key16(A(c.addr))), c.asn) << c.addr;
}

TEST(AsmapTests, VersionAndFiles)
{
    EXPECT_TRUE(AsmapVersion({}).IsNull());
    const auto map = Map("000000");
    const unsigned char raw[3]{0, 0, 0};
    // The version is the hash of the map bytes alone, with no length or prefix added.
    EXPECT_EQ(AsmapVersion(map), Hash(std::span<const unsigned char>{raw}));

    testlib::TempDir dir;
    // The quotes in the name check the escaping in the log, which puts & before each of them.
    const auto good = dir.path() / "good \"map\".asmap";
    {
        // The inner block closes the stream, so the data is on disk before the file is read.
        std::ofstream f{good, std::ios::binary};
        const auto bytes = testlib::FromHex(kSmallMap);
        f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    {
        nettest::CapturedLog log;
        EXPECT_EQ(DecodeAsmap(good), Map(kSmallMap));
        EXPECT_TRUE(log.Contains("Opened asmap file \"" + dir.text() + "/good &\"map&\".asmap\" (62 bytes) from disk"));
    }
    const auto empty = dir.path() / "empty.asmap";
    // The temporary stream creates the file and closes it at once, leaving it empty.
    std::ofstream{empty};
    {
        nettest::CapturedLog log;
        // A failed load and a missing file both give an empty map; only the log tells them apart.
        EXPECT_TRUE(DecodeAsmap(empty).empty());
        EXPECT_TRUE(log.Contains("(0 bytes) from disk"));
        EXPECT_TRUE(log.Contains("Sanity check of asmap data failed"));
        EXPECT_TRUE(log.Contains("Sanity check of asmap file \"" + dir.text() + "/empty.asmap\" failed"));
    }
    {
        nettest::CapturedLog log;
        EXPECT_TRUE(DecodeAsmap(dir.path() / "missing").empty());
        EXPECT_TRUE(log.Contains("Failed to open asmap file from disk"));
    }
}

TEST(NetGroupTests, GroupsWithoutMap)
{
    const auto m = NetGroupManager::NoAsmap();
    EXPECT_FALSE(m.AsmapInUse());
    EXPECT_TRUE(m.MapVersionHash().IsNull());
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"));
    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetSpecial("kvrqvg6oljrjjwna65ji732eq2fixp3tgvsywgmyvna2jiwfvtjq.b32.i2p"));
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed"));
    const CNetAddr cjdns = ReinterpretIPv6AsCJDNS(CService{A("fc12:3456::1"), 0});
    ASSERT_TRUE(cjdns.IsCJDNS());

    struct Case {
        CNetAddr addr;
        std::string group;
    };
    // The first byte is the network class, followed by the leading bits of the address. IPv4 uses
    // 16 bits, also when embedded in 6to4 or Teredo; Teredo stores the address inverted, so
    // fefd:fcfb is 1.2.3.4. IPv6 uses 32 bits, but 36 for 2001:470, where the cut byte ab is
    // filled up to af. Onion and I2P use 4 bits, CJDNS 12. Unroutable addresses share the bare
    // class 00.
    const Case cases[] = {
        {A("1.2.3.4"), "010102"},
        {A("2002:102:304::"), "010102"},
        {A("2001:0:4136:e378:8000:63bf:fefd:fcfb"), "010102"}, // Teredo of 1.2.3.4
        {A("2001:470:abcd::"), "02200104" "70af"},
        {A("2001:db9::"), "0220010db9"},
        {A("127.0.0.1"), "00"},
        {A("::1"), "00"},
        {A("10.0.0.1"), "00"},
        {onion, "035f"},
        {i2p, "045f"},
        {cjdns, "05fc1f"},
        {internal, "06" + HexStr(std::span{internal.AddrSpan()})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupHex(m, c.addr), c.group) << c.addr.ToStringAddr();
        EXPECT_EQ(m.GetMappedAS(c.addr), 0u);
    }
}

TEST(NetGroupTests, GroupsWithMap)
{
    const auto m = NetGroupManager::WithEmbeddedAsmap(EmbeddedAsmap());
    EXPECT_TRUE(m.AsmapInUse());
    EXPECT_EQ(m.MapVersionHash(), AsmapVersion(EmbeddedAsmap()));
    EXPECT_EQ(m.GetMappedAS(A("1.2.3.4")), 66051u);
    // The lookup uses the IPv4 address inside 6to4 and, below, inside the 64:ff9b:: translation
    // prefix.
    EXPECT_EQ(m.GetMappedAS(A("2002:102:304::")), 66051u);
    EXPECT_EQ(m.GetMappedAS(A("64:ff9b::102:304")), 66051u);
    // The class byte 02 followed by the AS number, low byte first: 66051 is 0x00010203, hence
    // 03020100. IPv4 and IPv6 addresses of one AS thus share a group.
    EXPECT_EQ(GroupHex(m, A("1.2.3.4")), "0203020100");
    EXPECT_EQ(GroupHex(m, A("2002:102:304::")), "0203020100");
    EXPECT_EQ(GroupHex(m, A("2001:470::5")), "021b1b0000"); // AS 6939
    // Not covered by the map: prefix groups as without one.
    EXPECT_EQ(m.GetMappedAS(A("2001:db9::")), 0u);
    EXPECT_EQ(GroupHex(m, A("2001:db9::")), "0220010db9");
    // Unroutable, so it gets 0 although the map has a default AS for the lower IPv4 half.
    EXPECT_EQ(m.GetMappedAS(A("10.0.0.1")), 0u);
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"));
    EXPECT_EQ(m.GetMappedAS(onion), 0u);

    auto loaded = NetGroupManager::WithLoadedAsmap(Map(kSmallMap));
    EXPECT_EQ(loaded.GetMappedAS(A("200.0.0.1")), 20000u);

    nettest::CapturedLog log;
    m.ASMapHealthCheck({});
    m.ASMapHealthCheck({A("1.2.3.4"), A("1.2.3.5"), A("200.0.0.1"), A("2001:db9::")});
    EXPECT_TRUE(log.Contains("ASMap Health Check: 0 clearnet peers are mapped to 0 ASNs with 0 peers being unmapped"));
    EXPECT_TRUE(log.Contains("ASMap Health Check: 4 clearnet peers are mapped to 2 ASNs with 1 peers being unmapped"));
}
