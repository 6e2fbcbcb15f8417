#include <common/bloom.h>

#include <lib/hex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>

// Filter bytes as a byte string, hash count and tweak as uint32, flags byte.
TEST(BloomFilterTests, Layout)
{
    const CBloomFilter fresh;
    EXPECT_TRUE(fresh.m_data.empty());
    EXPECT_EQ(fresh.m_hash_funcs, 0u);
    EXPECT_EQ(fresh.m_tweak, 0u);
    EXPECT_EQ(fresh.m_flags, 0u);

    CBloomFilter filter;
    filter.m_data = {0xb5, 0x0f, 0x00};
    filter.m_hash_funcs = 11;
    filter.m_tweak = 0x80000001;
    filter.m_flags = 0xfe; // the unread high bits are carried too
    DataStream ds;
    ds << filter;
    const std::string hex = "03b50f00" "0b000000" "01000080" "fe";
    EXPECT_EQ(testlib::ToHex(ds), hex);

    CBloomFilter back;
    ds >> back;
    EXPECT_EQ(back.m_data, filter.m_data);
    EXPECT_EQ(back.m_hash_funcs, 11u);
    EXPECT_EQ(back.m_tweak, 0x80000001u);
    EXPECT_EQ(back.m_flags, 0xfe);

    // A missing flags byte is the stream's end of data.
    DataStream cut{testlib::FromHex(hex.substr(0, hex.size() - 2))};
    EXPECT_THROW(cut >> back, std::ios_base::failure);
}
