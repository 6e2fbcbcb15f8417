#include <netbase.h>
#include <protocol.h>
#include <streams.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {
CService Svc(const std::string& text) { return LookupNumeric(text); }

std::string Hex(const DataStream& s) { return testlib::ToHex(s); }

CAddress ReadAddr(const std::string& hex, const CAddress::SerParams& params)
{
    DataStream s{testlib::FromHex(hex)};
    CAddress a;
    s >> params(a);
    EXPECT_TRUE(s.empty()) << hex;
    return a;
}
} // namespace

TEST(ProtocolTests, MessageHeader)
{
    const MessageStartChars magic{0xf9, 0xbe, 0xb4, 0xd9};
    const CMessageHeader hdr{magic, "version", 100};
    EXPECT_EQ(hdr.GetMessageType(), "version");
    EXPECT_TRUE(hdr.IsMessageTypeValid());
    DataStream s;
    s << hdr;
    EXPECT_EQ(s.size(), CMessageHeader::HEADER_SIZE);
    EXPECT_EQ(Hex(s), "f9beb4d976657273696f6e0000000000" "64000000" "00000000");

    struct Case {
        std::string type12;
        bool valid;
    };
    const Case cases[] = {
        {std::string("version\0\0\0\0\0", 12), true},
        {std::string(12, '\0'), true},
        {"abcdefghijkl", true},
        {std::string("ver\0x\0\0\0\0\0\0\0", 12), false},
        {std::string("ver\x7f\0\0\0\0\0\0\0\0", 12), false},
        {std::string("ver\x1f\0\0\0\0\0\0\0\0", 12), false},
    };
    for (const auto& c : cases) {
        CMessageHeader h;
        std::memcpy(h.m_msg_type, c.type12.data(), 12);
        EXPECT_EQ(h.IsMessageTypeValid(), c.valid) << c.type12;
    }
    CMessageHeader full;
    std::memcpy(full.m_msg_type, "abcdefghijkl", 12);
    EXPECT_EQ(full.GetMessageType(), "abcdefghijkl");
    EXPECT_EQ(ALL_NET_MESSAGE_TYPES.size(), 35u);
}

TEST(ProtocolTests, Inventory)
{
    const uint256 h{};
    struct Case {
        uint32_t type;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {1, "tx"}, {2, "block"}, {3, "merkleblock"}, {4, "cmpctblock"}, {5, "wtx"}, {0x40000001, "witness-tx"},
        {0x40000002, "witness-block"}, {0x80000001, "tx"}, {0, std::nullopt}, {6, std::nullopt},
    };
    for (const auto& c : cases) {
        const CInv inv{c.type, h};
        if (c.name) {
            EXPECT_EQ(inv.GetMessageType(), *c.name);
            EXPECT_EQ(inv.ToString(), *c.name + " " + h.ToString());
        } else {
            EXPECT_THROW(inv.GetMessageType(), std::out_of_range);
        }
    }
    try {
        CInv{6, h}.GetMessageType();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CInv::GetMessageType(): type=6 unknown type");
    }
    EXPECT_EQ(CInv(6, h).ToString(), "0x00000006 " + h.ToString());
    EXPECT_TRUE(CInv(MSG_WITNESS_TX, h).IsGenTxMsg());
    EXPECT_FALSE(CInv(MSG_BLOCK, h).IsGenTxMsg());
    DataStream s;
    s << CInv{MSG_TX, h};
    EXPECT_EQ(s.size(), 36u);
    EXPECT_LT(CInv(1, uint256{}), CInv(2, uint256{}));
}

// Announcements name a wtxid only as MSG_WTX; both txid kinds give a txid.
// Txids order before wtxids, then by hash bytes.
TEST(ProtocolTests, GenTxidFromInventory)
{
    uint256 h;
    h.data()[0] = 7;
    const GenTxid wtx{ToGenTxid(CInv{MSG_WTX, h})};
    const GenTxid tx{ToGenTxid(CInv{MSG_TX, h})};
    const GenTxid witness_tx{ToGenTxid(CInv{MSG_WITNESS_TX, h})};
    EXPECT_TRUE(wtx.IsWtxid());
    EXPECT_FALSE(tx.IsWtxid());
    EXPECT_FALSE(witness_tx.IsWtxid());
    EXPECT_EQ(tx, witness_tx);
    EXPECT_NE(tx, wtx);
    EXPECT_EQ(wtx.ToUint256(), h);
    uint256 big;
    big.data()[0] = 0xff;
    EXPECT_LT(GenTxid{Txid::FromUint256(big)}, wtx);
    EXPECT_LT(GenTxid{Txid::FromUint256(h)}, GenTxid{Txid::FromUint256(big)});
    EXPECT_DEATH(ToGenTxid(CInv{MSG_BLOCK, h}), "IsGenTxMsg");
}

TEST(ProtocolTests, ServiceFlagNames)
{
    EXPECT_EQ(serviceFlagsToStr(1033), (std::vector<std::string>{"NETWORK", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(serviceFlagsToStr(2), (std::vector<std::string>{"UNKNOWN[2^1]"}));
    EXPECT_EQ(serviceFlagsToStr(uint64_t{1} << 63), (std::vector<std::string>{"UNKNOWN[2^63]"}));
    EXPECT_TRUE(serviceFlagsToStr(0).empty());
    EXPECT_EQ(serviceFlagsToStr(NODE_BLOOM | NODE_COMPACT_FILTERS | NODE_P2P_V2),
              (std::vector<std::string>{"BLOOM", "COMPACT_FILTERS", "P2P_V2"}));
}

TEST(ProtocolTests, AddressRecordForms)
{
    const CAddress a{Svc("1.2.3.4:12345"), ServiceFlags(0x0409), NodeSeconds{std::chrono::seconds{0x1'0000'0005}}};
    DataStream v1, v2, d1, d2;
    v1 << CAddress::V1_NETWORK(a);
    v2 << CAddress::V2_NETWORK(a);
    d1 << CAddress::V1_DISK(a);
    d2 << CAddress::V2_DISK(a);
    // Time: low 32 bits. Services: 8 bytes in V1, CompactSize FD 09 04 in V2. Port 30 39.
    EXPECT_EQ(Hex(v1), "05000000" "0904000000000000" "00000000000000000000ffff01020304" "3039");
    EXPECT_EQ(Hex(v2), "05000000" "fd0904" "0104" "01020304" "3039");
    EXPECT_EQ(Hex(d1), "605b0300" + Hex(v1));
    EXPECT_EQ(Hex(d2), "605b0320" + Hex(v2));

    const CAddress back = ReadAddr(Hex(d2), CAddress::V2_DISK);
    EXPECT_EQ(back.nTime, NodeSeconds{std::chrono::seconds{5}});
    EXPECT_EQ(back.nServices, ServiceFlags(0x0409));
    EXPECT_EQ(static_cast<const CService&>(back), Svc("1.2.3.4:12345"));

    // Time FF FF FF FF is 4294967295 seconds, never negative.
    const CAddress late = ReadAddr("ffffffff" "0000000000000000" "00000000000000000000ffff01020304" "0001", CAddress::V1_NETWORK);
    EXPECT_EQ(late.nTime.time_since_epoch().count(), 4294967295);
    EXPECT_EQ(CAddress{}.nTime.time_since_epoch().count(), 100000000);

    // Disk versions.
    const std::string v1_body = Hex(v1), v2_body = Hex(v2);
    struct Case {
        const char* version_le;
        bool v2_stream;
        int expect; // 1 legacy, 2 bip155, 0 refused
    };
    const Case cases[] = {
        {"605b0300", true, 1},  {"ffff0700", false, 1}, {"ffff0700", true, 1},  {"605b0320", true, 2},
        {"605b0320", false, 0}, {"00000020", true, 2},  {"ffff0720", true, 2},  {"01000020", true, 2},
        {"00000820", true, 0},  {"00000800", true, 0},  {"00000040", true, 0},  {"00000040", false, 0},
        {"ffff0720", false, 0}, {"00000020", false, 0},
    };
    for (const auto& c : cases) {
        for (const bool body_v2 : {false, true}) {
            if ((c.expect == 2) != body_v2 && c.expect != 0) continue;
            const std::string hex = std::string{c.version_le} + (body_v2 ? v2_body : v1_body);
            DataStream s{testlib::FromHex(hex)};
            CAddress r;
            const auto& params = c.v2_stream ? CAddress::V2_DISK : CAddress::V1_DISK;
            if (c.expect == 0) {
                try {
                    s >> params(r);
                    ADD_FAILURE() << c.version_le;
                } catch (const std::ios_base::failure& e) {
                    EXPECT_NE(std::string{e.what()}.find("Unsupported CAddress disk format version"), std::string::npos);
                }
            } else {
                s >> params(r);
                EXPECT_EQ(static_cast<const CService&>(r), Svc("1.2.3.4:12345")) << c.version_le;
                EXPECT_TRUE(s.empty());
            }
        }
    }

    // A Tor v3 address in addr (V1) is sixteen zero bytes; addrv2 keeps it.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"));
    const CAddress tor{CService{onion, 9}, NODE_NETWORK};
    DataStream t1, t2;
    t1 << CAddress::V1_NETWORK(tor);
    t2 << CAddress::V2_NETWORK(tor);
    CAddress r1, r2;
    t1 >> CAddress::V1_NETWORK(r1);
    t2 >> CAddress::V2_NETWORK(r2);
    EXPECT_EQ(static_cast<const CNetAddr&>(r1), CNetAddr{});
    EXPECT_EQ(r2, tor);
}

TEST(ProtocolTests, AddressVectors)
{
    std::vector<CAddress> addrs{CAddress{Svc("1.2.3.4:1"), NODE_NETWORK}, CAddress{Svc("[2001:470::1]:2"), NODE_NONE}};
    DataStream s;
    s << CAddress::V2_NETWORK(addrs);
    std::vector<CAddress> back;
    s >> CAddress::V2_NETWORK(back);
    EXPECT_EQ(back, addrs);

    DataStream shortv{testlib::FromHex("03")};
    {
        DataStream full;
        full << CAddress::V1_NETWORK(addrs);
        std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>(full.data()) + 1,
                                         reinterpret_cast<const unsigned char*>(full.data()) + full.size());
        shortv.write(std::as_bytes(std::span{bytes}));
    }
    std::vector<CAddress> two_of_three;
    try {
        shortv >> CAddress::V1_NETWORK(two_of_three);
        ADD_FAILURE();
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("end of data"), std::string::npos) << e.what();
    }
    DataStream empty{testlib::FromHex("00")};
    std::vector<CAddress> none{addrs};
    empty >> CAddress::V1_NETWORK(none);
    EXPECT_TRUE(none.empty());
}
