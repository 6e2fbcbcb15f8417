/*
 * Exercises network addresses from text to bytes and back: classification, scoring, printing,
 * socket structures, both wire encodings, subnets and hashing. The helpers build addresses from
 * numeric text or from encoded records and turn encoded output into hex, so that the tests can
 * compare against literal bytes. Most tests walk a table of inputs and expected results. Rejected
 * input matters as much as accepted input: the tests check that a refused name leaves the address
 * unchanged and that a skipped record leaves the stream at the next one.
 */
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <streams.h>
#include <util/strencodings.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>

namespace {

// Name lookup is off, so the text must be a numeric address. On failure the test is marked failed
// and a default address is returned, which avoids reading an empty optional.
CNetAddr Addr(const std::string& text)
{
    const auto a = LookupHost(text, /*fAllowLookup=*/false);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(CNetAddr{});
}

// Reads one record of network id, length and address bytes. Malformed input throws out of this
// helper, so it suits only input expected to decode.
CNetAddr FromV2(const std::vector<unsigned char>& bytes)
{
    CNetAddr a;
    SpanReader{bytes} >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(a);
    return a;
}

// Plain text such as "fc00::1" parses as IPv6, so the CJDNS type has to come from an encoded
// record: network id 6, length 16, then the same 16 bytes. The argument must be IPv6 text, since
// an IPv4 address would supply only 4 bytes.
CNetAddr CjdnsAddr(const std::string& ipv6_text)
{
    const CNetAddr v6 = Addr(ipv6_text);
    std::vector<unsigned char> bytes{6, 16};
    bytes.insert(bytes.end(), v6.AddrSpan().begin(), v6.AddrSpan().end());
    return FromV2(bytes);
}

std::string V1Hex(const CNetAddr& a)
{
    DataStream s;
    s << CNetAddr::SerParams{CNetAddr::Encoding::V1}(a);
    return testlib::ToHex(s);
}

std::string V2Hex(const CNetAddr& a)
{
    DataStream s;
    s << CNetAddr::SerParams{CNetAddr::Encoding::V2}(a);
    return testlib::ToHex(s);
}

// The 56 Base32 characters hold 56 * 5 = 280 bits, or 35 bytes: a 32-byte key, a 2-byte checksum
// and a version byte.
const std::string kOnion{"kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"};

} // namespace

TEST(NetAddressTests, Classification)
{
    // Valid and routable are separate: an address may be well formed and still have no place on
    // the public network.
    struct Case {
        const char* addr;
        bool valid;
        bool routable;
        Network net;
    };
    const Case cases[] = {
        {"0.0.0.0", false, false, NET_UNROUTABLE},
        {"255.255.255.255", false, false, NET_UNROUTABLE},
        {"0.0.0.1", true, false, NET_UNROUTABLE},
        {"127.0.0.1", true, false, NET_UNROUTABLE},
        {"100.63.255.255", true, true, NET_IPV4},
        {"100.64.0.0", true, false, NET_UNROUTABLE},
        {"100.127.255.255", true, false, NET_UNROUTABLE},
        {"100.128.0.0", true, true, NET_IPV4},
        {"172.15.255.255", true, true, NET_IPV4},
        {"172.16.0.0", true, false, NET_UNROUTABLE},
        {"172.31.255.255", true, false, NET_UNROUTABLE},
        {"172.32.0.0", true, true, NET_IPV4},
        {"198.18.0.1", true, false, NET_UNROUTABLE},
        {"198.20.0.1", true, true, NET_IPV4},
        {"169.254.1.1", true, false, NET_UNROUTABLE},
        {"203.0.113.7", true, false, NET_UNROUTABLE},
        {"8.8.8.8", true, true, NET_IPV4},
        {"::", false, false, NET_UNROUTABLE},
        {"::1", true, false, NET_UNROUTABLE},
        {"fe80::1", true, false, NET_UNROUTABLE},
        {"fe80:0:0:1::1", true, true, NET_IPV6},
        {"2001:db8::1", false, false, NET_UNROUTABLE},
        {"2001:10::1", true, false, NET_UNROUTABLE},
        {"2001:2f::1", true, false, NET_UNROUTABLE},
        {"2001:30::1", true, true, NET_IPV6},
        {"fc00::1", true, false, NET_UNROUTABLE},
        {"2002:102:304::", true, true, NET_IPV6},
        {"64:ff9b::102:304", true, true, NET_IPV6},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true, true, NET_IPV6},
    };
    for (const auto& c : cases) {
        const CNetAddr a = Addr(c.addr);
        EXPECT_EQ(a.IsValid(), c.valid) << c.addr;
        EXPECT_EQ(a.IsRoutable(), c.routable) << c.addr;
        EXPECT_EQ(a.GetNetwork(), c.net) << c.addr;
    }
    EXPECT_TRUE(Addr("127.0.0.1").IsLocal());
    EXPECT_TRUE(Addr("::1").IsLocal());
    EXPECT_FALSE(Addr("::2").IsLocal());

    // A default address is the all-zero IPv6 address, which makes it invalid as a peer but
    // meaningful as "bind to any".
    const CNetAddr def;
    EXPECT_TRUE(def.IsIPv6());
    EXPECT_FALSE(def.IsValid());
    EXPECT_EQ(def.ToStringAddr(), "::");
    EXPECT_TRUE(def.IsBindAny());
    EXPECT_TRUE(Addr("0.0.0.0").IsBindAny());

    // CJDNS: valid only in fc00::/8; routable, unlike the same bytes as IPv6.
    EXPECT_TRUE(CjdnsAddr("fc00::1").IsCJDNS());
    EXPECT_TRUE(CjdnsAddr("fc00::1").IsRoutable());
    // The first byte is fd instead of fc, so the address falls outside fc00::/8.
    EXPECT_FALSE(CjdnsAddr("fd00::1").IsValid());
    EXPECT_FALSE(Addr("fc00::1").IsRoutable());
}

TEST(NetAddressTests, LinkedIPv4AndNetClass)
{
    const CNetAddr teredo = Addr("2001:0:4136:e378:8000:63bf:3fff:fdd2");
    ASSERT_TRUE(teredo.HasLinkedIPv4());
    // Teredo stores the client's IPv4 address inverted in the last four bytes: 3fff:fdd2 flipped
    // is c000:022d, which is 192.0.2.45.
    EXPECT_EQ(teredo.GetLinkedIPv4(), uint32_t{(192u << 24) | (0 << 16) | (2 << 8) | 45});
    // The class follows the embedded IPv4 address, although GetNetwork() reports this same address
    // as IPv6.
    EXPECT_EQ(teredo.GetNetClass(), NET_IPV4);
    // 6to4 keeps the IPv4 address right after the 2002 prefix, while 64:ff9b:: keeps it in the
    // last four bytes.
    EXPECT_EQ(Addr("2002:102:304::").GetLinkedIPv4(), 0x01020304u);
    EXPECT_EQ(Addr("64:ff9b::102:304").GetLinkedIPv4(), 0x01020304u);
    EXPECT_EQ(Addr("1.2.3.4").GetLinkedIPv4(), 0x01020304u);
    EXPECT_FALSE(Addr("2001:470::1").HasLinkedIPv4());
    EXPECT_EQ(Addr("2001:470::1").GetNetClass(), NET_IPV6);
    // An unroutable address gets no class from its IPv4 bytes.
    EXPECT_EQ(Addr("10.0.0.1").GetNetClass(), NET_UNROUTABLE);
}

// Scores how well one of our addresses suits a given peer; a higher score is better. The relation
// is not symmetric: our IPv6 address scores 1 for an IPv4 peer, our IPv4 address scores 4 for an
// IPv6 peer.
TEST(NetAddressTests, ReachabilityMatrix)
{
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    const CNetAddr ipv4 = Addr("8.8.8.8");
    const CNetAddr ipv6 = Addr("2a00::1");
    const CNetAddr tunnel = Addr("2002:102:304::1");
    const CNetAddr teredo = Addr("2001:0:4136:e378:8000:63bf:3fff:fdd2");
    const CNetAddr unroutable = Addr("10.0.0.1");
    const CNetAddr cjdns = CjdnsAddr("fc00::1");
    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetSpecial("kvrqvg6oljrjjwna65ji732eq2fixp3tgvsywgmyvna2jiwfvtjq.b32.i2p"));

    struct Case {
        // The rows point at the local addresses above, which must therefore stay alive as long as
        // the table.
        const CNetAddr* ours;
        const CNetAddr* theirs;
        int score;
    };
    // An unroutable address of ours scores 0. A match inside onion, I2P or CJDNS scores 6, the
    // highest value here. For an IPv6 peer the order is native IPv6 with 5, IPv4 with 4, 6to4 with
    // 3, Teredo with 2 and onion with 1, so tunnelled addresses rank below plain IPv4.
    const Case cases[] = {
        {&unroutable, &ipv4, 0}, {&ipv4, &ipv4, 4},    {&ipv6, &ipv4, 1},        {&ipv4, &ipv6, 4},
        {&ipv6, &ipv6, 5},       {&tunnel, &ipv6, 3},  {&teredo, &ipv6, 2},      {&onion, &ipv6, 1},
        {&ipv4, &onion, 4},      {&onion, &onion, 6},  {&ipv6, &onion, 1},       {&i2p, &i2p, 6},
        {&ipv4, &i2p, 1},        {&cjdns, &cjdns, 6},  {&ipv4, &cjdns, 1},       {&teredo, &teredo, 2},
        {&ipv6, &teredo, 3},     {&ipv4, &teredo, 4},  {&onion, &teredo, 1},     {&teredo, &unroutable, 2},
        {&ipv6, &unroutable, 3}, {&ipv4, &unroutable, 4}, {&onion, &unroutable, 6}, {&i2p, &unroutable, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ours->GetReachabilityFrom(*c.theirs), c.score)
            << c.ours->ToStringAddr() << " from " << c.theirs->ToStringAddr();
    }
}

TEST(NetAddressTests, Ipv6Text)
{
    // Only the longest run of zero groups is shortened: 1:0:0:1:0:0:0:1 has runs of two and three,
    // so the second one goes. On a tie the first run is chosen, and a single zero group stays
    // written out. Output is lower case, without leading zeros, and a dotted tail is printed as
    // hex groups.
    const std::pair<const char*, const char*> cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
        {"FE80:0000::0001", "fe80::1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Addr(in).ToStringAddr(), out) << in;

    in6_addr raw{};
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &raw), 1);
    const CService scoped{CNetAddr{raw, 3}, 1234};
    // The scope id 3 is printed after '%', inside the brackets.
    EXPECT_EQ(scoped.ToStringAddrPort(), "[fe80::1%3]:1234");
    // Equality looks at address and port but not at the scope id.
    EXPECT_EQ(scoped, (CService{CNetAddr{raw, 0}, 1234}));
    EXPECT_EQ(CService{}.ToStringAddrPort(), "[::]:0");
    EXPECT_EQ(CService(Addr("1.2.3.4"), 1234).ToStringAddrPort(), "1.2.3.4:1234");
}

TEST(NetAddressTests, SocketAddresses)
{
    // An IPv4-mapped IPv6 address is stored as plain IPv4, so it compares equal to the address
    // parsed from dotted text.
    in6_addr mapped{};
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:1.2.3.4", &mapped), 1);
    EXPECT_EQ(CNetAddr{mapped}, Addr("1.2.3.4"));
    // Bytes with the old 10-byte onion prefix are not kept as IPv6; the result is the default
    // address.
    in6_addr torv2{};
    ASSERT_EQ(inet_pton(AF_INET6, "fd87:d87e:eb43::1", &torv2), 1);
    EXPECT_EQ(CNetAddr{torv2}, CNetAddr{});

    const CService v6{Addr("2001:470::1"), 8333};
    sockaddr_storage ss{};
    // The length is the buffer's capacity on entry and the size written on return. A sockaddr_in
    // is too small for an IPv6 address, so the call must refuse.
    socklen_t len = sizeof(sockaddr_in);
    EXPECT_FALSE(v6.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    len = sizeof(ss);
    ASSERT_TRUE(v6.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    CService back;
    ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&ss), len));
    EXPECT_EQ(back, v6);
    // One byte less than a full sockaddr_in6 is rejected.
    EXPECT_FALSE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&ss), len - 1));

    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    // The earlier successful call shrank len to the IPv6 size. Restoring the full capacity makes
    // the refusal below come from the address type and not from the buffer.
    len = sizeof(ss);
    EXPECT_FALSE(CService(onion, 1).GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(CService(onion, 1).GetSAFamily(), AF_UNSPEC);
    // CJDNS addresses travel over ordinary IPv6 sockets, unlike onion addresses, which have no
    // socket form.
    EXPECT_EQ(CService(CjdnsAddr("fc00::1"), 1).GetSAFamily(), AF_INET6);
}

TEST(NetAddressTests, SpecialNames)
{
    CNetAddr a;
    ASSERT_TRUE(a.SetSpecial(kOnion));
    EXPECT_TRUE(a.IsTor());
    EXPECT_EQ(a.ToStringAddr(), kOnion);
    // Just the 32-byte key is kept; the checksum and version are worked out again when the name is
    // printed.
    EXPECT_EQ(a.GetAddrBytes().size(), 32u);
    CNetAddr again;
    ASSERT_TRUE(again.SetSpecial(a.ToStringAddr()));
    EXPECT_EQ(again, a);

    // Upper-case Base32 is fine, an upper-case suffix is not.
    std::string upper = ToUpper(kOnion.substr(0, 56)) + ".onion";
    // The name part is folded to one case before decoding, but ".onion" is compared exactly.
    EXPECT_TRUE(CNetAddr{}.SetSpecial(upper));
    EXPECT_FALSE(CNetAddr{}.SetSpecial(kOnion.substr(0, 56) + ".ONION"));

    // One character changed: the checksum no longer matches.
    for (size_t pos : {0u, 20u, 55u}) {
        std::string bad = kOnion;
        // Picks 'b' where the character already is 'a', so that the name really changes. Positions
        // 0 and 20 fall in the key, and 55 is the last character.
        bad[pos] = bad[pos] == 'a' ? 'b' : 'a';
        CNetAddr untouched;
        EXPECT_FALSE(untouched.SetSpecial(bad)) << pos;
        // A failed parse must leave the object as it was.
        EXPECT_EQ(untouched, CNetAddr{});
    }
    std::string with_nul = kOnion;
    // The NUL lies inside the string's length, so the whole std::string is seen here, not just the
    // part that a C string would show.
    with_nul.insert(10, 1, '\0');
    EXPECT_FALSE(CNetAddr{}.SetSpecial(with_nul));
    // The explicit length 1 is needed: built from "\0" alone, the string would be empty and no NUL
    // would be inserted.
    EXPECT_FALSE(CNetAddr{}.SetSpecial(kOnion.substr(0, 56) + std::string{"\0", 1} + ".onion"));

    // The name has 52 Base32 characters, or 260 bits: 256 for the 32-byte hash and 4 of padding.
    const std::string i2p = "kvrqvg6oljrjjwna65ji732eq2fixp3tgvsywgmyvna2jiwfvtjq.b32.i2p";
    ASSERT_TRUE(a.SetSpecial(i2p));
    EXPECT_TRUE(a.IsI2P());
    EXPECT_EQ(a.ToStringAddr(), i2p);
    // In contrast to onion names, the upper-case suffix is accepted here.
    EXPECT_TRUE(CNetAddr{}.SetSpecial("kvrqvg6oljrjjwna65ji732eq2fixp3tgvsywgmyvna2jiwfvtjq.B32.I2P"));
    // Lengths of 51 and 53 characters are both refused.
    EXPECT_FALSE(CNetAddr{}.SetSpecial(i2p.substr(1)));
    EXPECT_FALSE(CNetAddr{}.SetSpecial("a" + i2p));
    EXPECT_EQ(CService(a, 0).ToStringAddrPort(), i2p + ":0");

    CNetAddr internal;
    // An empty name is refused and the address stays at its default.
    EXPECT_FALSE(internal.SetInternal(""));
    EXPECT_EQ(internal, CNetAddr{});
    ASSERT_TRUE(internal.SetInternal("seed.example"));
    EXPECT_TRUE(internal.IsInternal());
    EXPECT_FALSE(internal.IsValid());
    EXPECT_TRUE(internal.ToStringAddr().ends_with(".internal"));
    // An internal address holds 10 bytes, which is 80 bits or 16 Base32 characters, and
    // ".internal" adds 9.
    EXPECT_EQ(internal.ToStringAddr().size(), 16u + 9u);
}

// Matching ignores case. Unknown names give NET_UNROUTABLE, and so do "tor", as the accepted word
// is "onion", and "internal", which can't be chosen by name.
TEST(NetAddressTests, ParseNetworkNames)
{
    EXPECT_EQ(ParseNetwork("IPv4"), NET_IPV4);
    EXPECT_EQ(ParseNetwork("ipv6"), NET_IPV6);
    EXPECT_EQ(ParseNetwork("ONION"), NET_ONION);
    EXPECT_EQ(ParseNetwork("i2p"), NET_I2P);
    EXPECT_EQ(ParseNetwork("cjdns"), NET_CJDNS);
    EXPECT_EQ(ParseNetwork("tor"), NET_UNROUTABLE);
    EXPECT_EQ(ParseNetwork("internal"), NET_UNROUTABLE);
    EXPECT_EQ(ParseNetwork(""), NET_UNROUTABLE);
}

TEST(NetAddressTests, Ordering)
{
    EXPECT_LT(Addr("255.255.255.255"), Addr("::1"));
    EXPECT_LT(Addr("1.2.3.4"), Addr("1.2.3.5"));
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    EXPECT_LT(Addr("2001::1"), onion);
    EXPECT_LT(CService(Addr("1.2.3.4"), 1), CService(Addr("1.2.3.4"), 2));
    // The address decides first and the port only breaks ties, so port 9 on the lower address
    // sorts before port 1 on the higher one.
    EXPECT_LT(CService(Addr("1.2.3.4"), 9), CService(Addr("1.2.3.5"), 1));
}

// The old format has a fixed 16 bytes and no network field. IPv4 is wrapped in the ::ffff: prefix,
// and a type that can't be expressed is written as zeros.
TEST(NetAddressTests, LegacyEncoding)
{
    EXPECT_EQ(V1Hex(Addr("1.2.3.4")), "00000000000000000000ffff01020304");
    EXPECT_EQ(V1Hex(Addr("2001:db8::1")), "20010db8000000000000000000000001");
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    // A 32-byte onion key doesn't fit, so 16 zero bytes are written, shown as 32 hex digits.
    EXPECT_EQ(V1Hex(onion), std::string(32, '0'));
    // CJDNS would fit by size, but a reader could not tell it from IPv6, so it is written as zeros
    // too.
    EXPECT_EQ(V1Hex(CjdnsAddr("fc00::1")), std::string(32, '0'));

    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    const std::string internal_hex = V1Hex(internal);
    // Internal addresses carry this 6-byte prefix before their 10 bytes, which lets a reader
    // recognise them again.
    EXPECT_TRUE(internal_hex.starts_with("fd6b88c08724"));

    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case reads[] = {
        {"00000000000000000000ffff01020304", "1.2.3.4"},
        {"fd87d87eeb4300000000000000000001", "::"},
        {"20010db8000000000000000000000001", "2001:db8::1"},
    };
    for (const auto& c : reads) {
        CNetAddr a;
        // The bytes from FromHex are a temporary that lives until the end of this statement, so
        // the reader must be built and used within it.
        SpanReader{testlib::FromHex(c.bytes)} >> CNetAddr::SerParams{CNetAddr::Encoding::V1}(a);
        EXPECT_EQ(a.ToStringAddr(), c.text) << c.bytes;
    }
    CNetAddr back;
    SpanReader{testlib::FromHex(internal_hex)} >> CNetAddr::SerParams{CNetAddr::Encoding::V1}(back);
    EXPECT_EQ(back, internal);

    // The key is the 16-byte form followed by the port in big-endian order: 1234 is 0x04d2.
    EXPECT_EQ(HexStr(CService(Addr("1.2.3.4"), 1234).GetKey()), "00000000000000000000ffff0102030404d2");
    // An onion key holds the full 32 address bytes plus 2 for the port, not the zeros of the old
    // encoding. Each byte gives two hex digits.
    EXPECT_EQ(HexStr(CService(onion, 1).GetKey()).size(), 2u * 34);
}

TEST(NetAddressTests, Bip155Encoding)
{
    // A record is a network id, a length and the bytes: 01, 04, then 01020304.
    EXPECT_EQ(V2Hex(Addr("1.2.3.4")), "010401020304");
    EXPECT_EQ(V2Hex(Addr("2001:db8::1")), "021020010db8000000000000000000000001");
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    // Network id 4 and length 0x20, which is 32 bytes.
    EXPECT_EQ(V2Hex(onion).substr(0, 4), "0420");
    EXPECT_EQ(FromV2(testlib::FromHex(V2Hex(onion))), onion);
    EXPECT_EQ(FromV2(testlib::FromHex(V2Hex(CjdnsAddr("fc00::1")))), CjdnsAddr("fc00::1"));
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed"));
    // Internal addresses have no network id of their own and are written as IPv6, id 2 with 16
    // bytes; the prefix turns them back into internal ones on reading.
    EXPECT_TRUE(V2Hex(internal).starts_with("0210fd6b88c08724"));
    EXPECT_EQ(FromV2(testlib::FromHex(V2Hex(internal))), internal);

    // Readers: good records, skipped records and refused ones.
    struct Case {
        std::string hex;
        std::optional<std::string> text; // nullopt: throws `error`
        std::string error;
    };
    // 1024 hex digits, which decode to 512 bytes.
    const std::string zero512(1024, '0');
    // A known network with a wrong length throws, while an unknown network or the old id 3 is
    // skipped and gives "::". In "c8fd0002" the length is fd followed by 0x0200 in little-endian
    // order, so 512 bytes, which is still allowed; "fd0102" means 513 and is refused. The last row
    // announces 5 bytes but supplies 4. IPv4-mapped or old onion bytes inside an IPv6 record also
    // give "::".
    const Case cases[] = {
        {"010401020304", "1.2.3.4", ""},
        {"0110" + std::string(32, '0'), std::nullopt, "BIP155 IPv4 address with length 16 (should be 4)"},
        {"0204" + std::string(8, '0'), std::nullopt, "BIP155 IPv6 address with length 4 (should be 16)"},
        {"041f" + std::string(62, '0'), std::nullopt, "BIP155 TORv3 address with length 31 (should be 32)"},
        {"0521" + std::string(66, '0'), std::nullopt, "BIP155 I2P address with length 33 (should be 32)"},
        {"060f" + std::string(30, '0'), std::nullopt, "BIP155 CJDNS address with length 15 (should be 16)"},
        {"030a" + std::string(20, '1'), "::", ""},
        {"c8fd0002" + zero512, "::", ""},
        {"c8fd0102" + zero512 + "00", std::nullopt, "Address too long: 513 > 512"},
        {"0210" "00000000000000000000ffff01020304", "::", ""},
        {"0210" "fd87d87eeb4300000000000000000001", "::", ""},
        {"0205" "0000000000", std::nullopt, "BIP155 IPv6 address with length 5 (should be 16)"},
        {"0705" "00000000", std::nullopt, "DataStream::ignore(): end of data"},
    };
    for (const auto& c : cases) {
        DataStream s{testlib::FromHex(c.hex)};
        CNetAddr a;
        if (c.text) {
            s >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(a);
            EXPECT_EQ(a.ToStringAddr(), *c.text) << c.hex.substr(0, 8);
            // Skipped records must consume their payload as well, or the next record would be read
            // from the wrong place.
            EXPECT_TRUE(s.empty());
        } else {
            try {
                s >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(a);
                ADD_FAILURE() << "no failure for " << c.hex.substr(0, 8);
            } catch (const std::ios_base::failure& e) {
                // Searches for the message instead of comparing it, because std::ios_base::failure
                // may add its own text to what().
                EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << e.what();
            }
        }
    }

    // An unknown network is skipped and the next record read normally.
    DataStream two{testlib::FromHex("030a" + std::string(20, 'f') + "010401020304")};
    CNetAddr first, second;
    two >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(first) >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(second);
    EXPECT_EQ(first, CNetAddr{});
    EXPECT_EQ(second, Addr("1.2.3.4"));
}

TEST(NetAddressTests, SubNets)
{
    const CSubNet s24{Addr("1.2.3.4"), uint8_t{24}};
    EXPECT_TRUE(s24.IsValid());
    EXPECT_EQ(s24.ToString(), "1.2.3.0/24");
    EXPECT_TRUE(s24.Match(Addr("1.2.3.255")));
    EXPECT_FALSE(s24.Match(Addr("1.2.4.0")));
    EXPECT_FALSE((CSubNet{Addr("1.2.3.4"), uint8_t{33}}).IsValid());
    EXPECT_TRUE((CSubNet{Addr("::1"), uint8_t{128}}).IsValid());
    EXPECT_FALSE((CSubNet{Addr("::1"), uint8_t{129}}).IsValid());

    // A zero-length prefix matches IPv6 addresses but doesn't cross over to IPv4.
    const CSubNet all6{Addr("2001:470::1"), uint8_t{0}};
    EXPECT_TRUE(all6.Match(Addr("2a00::5")));
    EXPECT_FALSE(all6.Match(Addr("1.2.3.4")));
    EXPECT_FALSE(all6.Match(CNetAddr{}));

    struct MaskCase {
        const char* mask;
        std::optional<std::string> text;
    };
    const MaskCase masks[] = {
        {"255.255.255.0", "1.2.3.0/24"},   {"255.255.255.254", "1.2.3.4/31"}, {"255.255.0.255", std::nullopt},
        {"255.255.255.1", std::nullopt},   {"0.0.0.0", "0.0.0.0/0"},           {"255.255.255.255", "1.2.3.4/32"},
        {"255.128.0.0", "1.0.0.0/9"},      {"ffff::", std::nullopt},
    };
    for (const auto& m : masks) {
        const CSubNet sub{Addr("1.2.3.4"), Addr(m.mask)};
        EXPECT_EQ(sub.IsValid(), m.text.has_value()) << m.mask;
        if (m.text) { EXPECT_EQ(sub.ToString(), *m.text) << m.mask; }
    }

    const CSubNet any4{Addr("0.0.0.0"), uint8_t{0}};
    EXPECT_FALSE(any4.Match(Addr("0.0.0.0")));
    EXPECT_TRUE(any4.Match(Addr("1.2.3.4")));

    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:1.2.3.4", &sa6.sin6_addr), 1);
    // A mapped address from a dual-stack socket becomes IPv4 here, so IPv4 subnets apply to it.
    const CService mapped{sa6};
    EXPECT_TRUE(mapped.IsIPv4());
    EXPECT_TRUE(s24.Match(mapped));

    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(kOnion));
    // Onion addresses have no prefixes: such a subnet matches exactly one address and prints
    // without a "/n" part.
    const CSubNet single{onion};
    EXPECT_TRUE(single.IsValid());
    EXPECT_TRUE(single.Match(onion));
    EXPECT_FALSE(single.Match(Addr("1.2.3.4")));
    EXPECT_EQ(single.ToString(), kOnion);
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    EXPECT_FALSE(CSubNet{internal}.IsValid());
    EXPECT_FALSE(CSubNet{}.IsValid());
    EXPECT_FALSE(CSubNet{}.Match(Addr("1.2.3.4")));
    EXPECT_EQ(CSubNet{Addr("1.2.3.4")}.ToString(), "1.2.3.4/32");
    // A subnet made from one IPv4 address equals the explicit /32.
    EXPECT_EQ(CSubNet{Addr("1.2.3.4")}, (CSubNet{Addr("1.2.3.4"), uint8_t{32}}));
}

TEST(NetAddressTests, ServiceHashAndProxy)
{
    // Each hasher draws its own random salt and a copy keeps it. Hashes therefore agree between h1
    // and its copy, but h1 and h2 differ except for a negligible chance of collision.
    const CServiceHash h1, h2;
    const CServiceHash copy = h1;
    const CService a{Addr("1.2.3.4"), 1}, b{Addr("1.2.3.4"), 2};
    EXPECT_EQ(h1(a), copy(a));
    EXPECT_EQ(h1(a), h1(a));
    // The port is part of the hash, not just the address.
    EXPECT_NE(h1(a), h1(b));
    EXPECT_NE(h1(a), h2(a));

    Proxy unix_proxy;
    unix_proxy.m_is_unix = true;
    unix_proxy.m_unix_path = "/tmp/tor.sock";
    EXPECT_FALSE(unix_proxy.IsValid());
    // For a Unix socket the stored path is printed as it is, even though this proxy does not count
    // as valid.
    EXPECT_EQ(unix_proxy.ToString(), "/tmp/tor.sock");
    // An unspecified address makes a proxy invalid, whereas port 0 on a valid address does not.
    EXPECT_FALSE(Proxy{CService(Addr("0.0.0.0"), 9050)}.IsValid());
    EXPECT_TRUE(Proxy{CService(Addr("127.0.0.1"), 0)}.IsValid());
    EXPECT_EQ(Proxy{CService(Addr("::1"), 9050)}.ToString(), "[::1]:9050");
}
