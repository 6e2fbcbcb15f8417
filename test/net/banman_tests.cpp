/*
 * Checks the ban list manager through its public calls: bans go in, queries and listings come out,
 * and the JSON file is read back or replaced between instances. The fixture supplies a frozen
 * clock, a temporary directory and a counter of list-changed notifications, so expiry times and
 * file contents can be compared exactly. A BanMan loads its list during construction, so a test
 * prepares the file and the log capture first. The last two tests cover the rolling Bloom filter
 * and the user-interface signals without the fixture.
 */
#include <banman.h>
#include <common/bloom.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <util/time.h>

#include "net_test_util.h"
#include <lib/tempdir.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <sys/stat.h>

namespace {
CSubNet Sub(const std::string& s) { return LookupSubNet(s); }
CNetAddr A(const std::string& s) { return LookupHost(s, false).value(); }

// A file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const fs::path& p)
{
    std::ifstream f{p};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stream closes on return, so a BanMan constructed afterwards reads the complete text.
void WriteFile(const fs::path& p, const std::string& text)
{
    std::ofstream f{p, std::ios::trunc};
    f << text;
}

class BanManTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fixed clock makes sums such as now + 3600 exact instead of dependent on how long the
        // test runs.
        SetMockTime(1'700'000'000);
        m_conn = g_ui_interface.BannedListChanged_connect([this] { ++m_notified; });
    }
    void TearDown() override
    {
        // The handler captures this and the signal object is global, so it must be disconnected
        // before the fixture goes away.
        m_conn.disconnect();
        SetMockTime(0);
    }
    // BanMan takes the path without an extension; the list itself is found at the same path with
    // .json added.
    fs::path Base() const { return m_dir.path() / "banlist"; }
    fs::path Json() const { return m_dir.path() / "banlist.json"; }

    testlib::TempDir m_dir;
    boost::signals2::connection m_conn;
    // Counts only for managers given &g_ui_interface; tests that pass nullptr leave it at 0.
    int m_notified{0};
};
} // namespace

TEST_F(BanManTest, BanRules)
{
    BanMan banman{Base(), &g_ui_interface, 3600};
    const int64_t now = GetTime();
    banman.Ban(Sub("1.2.3.0/24"), 0, true); // duration 0: the default, absolute ignored
    // A negative duration falls back to the 3600-second default just as 0 does.
    banman.Ban(Sub("5.6.7.8"), -5);
    banmap_t bans;
    banman.GetBanned(bans);
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans.at(Sub("1.2.3.0/24")).nBanUntil, now + 3600);
    EXPECT_EQ(bans.at(Sub("1.2.3.0/24")).nCreateTime, now);
    EXPECT_EQ(bans.at(Sub("5.6.7.8")).nBanUntil, now + 3600);
    EXPECT_EQ(m_notified, 2);

    // A shorter re-ban changes nothing and notifies nothing; a longer one replaces the entry.
    const std::string before = ReadFile(Json());
    SetMockTime(now + 10);
    // This would end at now + 110, earlier than the existing now + 3600.
    banman.Ban(Sub("1.2.3.0/24"), 100);
    EXPECT_EQ(m_notified, 2);
    EXPECT_EQ(ReadFile(Json()), before);
    // Ends at now + 7210, later than now + 3600, so both the end and the creation time are
    // replaced.
    banman.Ban(Sub("1.2.3.0/24"), 7200);
    EXPECT_EQ(m_notified, 3);
    banman.GetBanned(bans);
    EXPECT_EQ(bans.at(Sub("1.2.3.0/24")).nBanUntil, now + 10 + 7200);
    EXPECT_EQ(bans.at(Sub("1.2.3.0/24")).nCreateTime, now + 10);
    // With the absolute flag the second argument is an end time, not a duration: the clock stands
    // at now + 10, so 40 seconds remain.
    banman.Ban(Sub("9.9.9.9"), now + 50, true);
    banman.GetBanned(bans);
    EXPECT_EQ(bans.at(Sub("9.9.9.9")).nBanUntil, now + 50);

    // An address is banned when a listed subnet covers it, whereas a subnet must itself be an
    // entry in the list.
    EXPECT_TRUE(banman.IsBanned(A("1.2.3.77")));
    EXPECT_FALSE(banman.IsBanned(A("1.2.4.1")));
    EXPECT_TRUE(banman.IsBanned(Sub("1.2.3.0/24")));
    EXPECT_FALSE(banman.IsBanned(Sub("1.2.3.0/25"))); // inside a banned subnet, not banned itself

    // Unban of one address does not lift the wider ban; an unknown subnet is refused quietly.
    const std::string before_unban = ReadFile(Json());
    EXPECT_FALSE(banman.Unban(A("1.2.3.77")));
    EXPECT_EQ(ReadFile(Json()), before_unban);
    EXPECT_TRUE(banman.IsBanned(A("1.2.3.77")));
    EXPECT_TRUE(banman.Unban(Sub("1.2.3.0/24")));
    EXPECT_FALSE(banman.IsBanned(A("1.2.3.77")));

    // Ending this very second: no longer banned, still listed until time moves on.
    SetMockTime(now + 50);
    EXPECT_FALSE(banman.IsBanned(A("9.9.9.9")));
    banman.GetBanned(bans);
    EXPECT_TRUE(bans.contains(Sub("9.9.9.9")));
    // The two boundaries differ by one second: with an end of now + 50 the ban stops applying at
    // now + 50, but the entry is swept out at now + 51.
    SetMockTime(now + 51);
    banman.GetBanned(bans);
    EXPECT_FALSE(bans.contains(Sub("9.9.9.9")));

    // Taken after the sweeps above, so the difference measures the notification from ClearBanned
    // alone.
    const int notified = m_notified;
    banman.ClearBanned();
    banman.GetBanned(bans);
    EXPECT_TRUE(bans.empty());
    EXPECT_EQ(m_notified, notified + 1);
}

TEST_F(BanManTest, RelativeBanSaturates)
{
    BanMan banman{Base(), nullptr, 3600};
    // Adding this duration to the current time would overflow int64_t, so the end is expected to
    // be clamped to the maximum.
    banman.Ban(Sub("1.2.3.4"), std::numeric_limits<int64_t>::max());
    banmap_t bans;
    banman.GetBanned(bans);
    EXPECT_EQ(bans.at(Sub("1.2.3.4")).nBanUntil, std::numeric_limits<int64_t>::max());
    SetMockTime(4'000'000'000);
    EXPECT_TRUE(banman.IsBanned(A("1.2.3.4")));
}

TEST_F(BanManTest, PersistsAndDropsBadEntries)
{
    {
        // The inner scope destroys this manager before the next one loads the same file.
        BanMan banman{Base(), nullptr, 3600};
        banman.Ban(Sub("1.2.3.0/24"), 1000);
        banman.Ban(Sub("2001:470::/32"), 1000);
    }
    {
        BanMan banman{Base(), nullptr, 3600};
        banmap_t bans;
        banman.GetBanned(bans);
        EXPECT_EQ(bans.size(), 2u);
        EXPECT_TRUE(banman.IsBanned(A("2001:470::1")));
    }
    const int64_t now = GetTime();
    // Version 2 and a bad subnet dropped; a duplicate subnet: the later wins; an expired one swept.
    WriteFile(Json(), tinyformat::format(R"({"banned_nets": [
        {"version": 1, "ban_created": 1, "banned_until": %d, "address": "1.1.1.1"},
        {"version": 2, "ban_created": 1, "banned_until": %d, "address": "2.2.2.2"},
        {"version": 1, "ban_created": 1, "banned_until": %d, "address": "not a subnet\n[forged]"},
        {"version": 1, "ban_created": 5, "banned_until": %d, "address": "1.1.1.1/32"},
        {"version": 1, "ban_created": 1, "banned_until": %d, "address": "3.3.3.3"}]})",
                                         now + 10, now + 10, now + 10, now + 20, now - 1));
    {
        nettest::CapturedLog log;
        BanMan banman{Base(), nullptr, 3600};
        banmap_t bans;
        banman.GetBanned(bans);
        ASSERT_EQ(bans.size(), 1u);
        EXPECT_EQ(bans.at(Sub("1.1.1.1")).nBanUntil, now + 20);
        EXPECT_TRUE(log.Contains("Dropping entry with unknown version (2) from ban list"));
        // The line break and the square brackets are stripped before logging, so text from the
        // file cannot start a log line of its own.
        EXPECT_TRUE(log.Contains("Dropping entry with unparseable address or subnet (not a subnetforged) from ban list")) << log.Text();
    }
    // The sweep rewrote the file at construction.
    EXPECT_EQ(ReadFile(Json()).find("3.3.3.3"), std::string::npos);

    // Valid JSON without the expected key takes the parse-error path, after which the list starts
    // empty.
    WriteFile(Json(), R"({"something": 1})");
    {
        nettest::CapturedLog log;
        BanMan banman{Base(), nullptr, 3600};
        EXPECT_TRUE(log.Contains("Cannot parse banlist " + fs::PathToUtf8(Json()) +
                                 ": JSON value is not an object or array as expected"));
        EXPECT_TRUE(log.Contains("Recreating the banlist database"));
    }
    EXPECT_NE(ReadFile(Json()).find("\"banned_nets\": [\n    ]"), std::string::npos) << ReadFile(Json());

    // Malformed JSON is reported by a different message from the missing key above.
    WriteFile(Json(), "{ not json");
    // The mere presence of this file triggers the warning, even with a JSON file beside it.
    WriteFile(m_dir.path() / "banlist.dat", "legacy");
    {
        nettest::CapturedLog log;
        BanMan banman{Base(), nullptr, 3600};
        EXPECT_TRUE(log.Contains("Cannot load banlist " + fs::PathToUtf8(Json())));
        EXPECT_TRUE(log.Contains("banlist.dat ignored because it can only be read by Veltrix version 22.x. Remove \"" +
                                 fs::PathToUtf8(m_dir.path() / "banlist.dat") + "\" to silence this warning."));
    }
}

TEST_F(BanManTest, FailedWriteStaysDirty)
{
    BanMan banman{Base(), nullptr, 3600};
    // A directory in place of the file makes every write fail.
    fs::remove(Json());
    // The path must be free first, since a directory cannot be created over an existing file.
    fs::create_directory(Json());
    banman.Ban(Sub("1.2.3.4"), 100);
    // Clears the obstacle, so the dump below can create the file.
    fs::remove(Json());
    // Nothing changed since, yet the next dump writes: the failure left the list dirty.
    banman.DumpBanlist();
    EXPECT_NE(ReadFile(Json()).find("1.2.3.4/32"), std::string::npos);
}

TEST_F(BanManTest, DiscouragementIgnoresPort)
{
    BanMan banman{Base(), nullptr, 3600};
    // Same address, different ports: discouraging one must cover the other.
    const CService a{LookupNumeric("1.2.3.4:1")}, b{LookupNumeric("1.2.3.4:2")};
    EXPECT_FALSE(banman.IsDiscouraged(a));
    banman.Discourage(a);
    EXPECT_TRUE(banman.IsDiscouraged(b));
    EXPECT_FALSE(banman.IsDiscouraged(A("1.2.3.5")));
    // Discouragement is kept apart from the ban list and does not make an address banned.
    EXPECT_FALSE(banman.IsBanned(A("1.2.3.4")));
}

TEST(RollingBloomTests, Generations)
{
    // N = 4: two entries per generation; the 7th insert clears generation 1.
    CRollingBloomFilter f{4, 0.000001};
    std::vector<std::vector<unsigned char>> keys;
    for (unsigned char i = 1; i <= 7; ++i) keys.push_back({i, 0xAA, i});
    // Six inserts fill three generations of two, so all six are still remembered although only the
    // last four are guaranteed.
    for (size_t i = 0; i < 6; ++i) f.insert(keys[i]);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(f.contains(keys[i])) << i;
    f.insert(keys[6]);
    // The tiny false-positive rate is what makes it reasonable to expect a plain miss here.
    EXPECT_FALSE(f.contains(keys[0]));
    EXPECT_FALSE(f.contains(keys[1]));
    for (size_t i = 2; i < 7; ++i) EXPECT_TRUE(f.contains(keys[i])) << i;
    f.reset();
    for (const auto& k : keys) EXPECT_FALSE(f.contains(k));

    // Remembers at least the last n of many inserts, with few false positives.
    CRollingBloomFilter big{1000, 0.001};
    // The low and high byte of i make each key distinct: 4999 is 0x1387 and gives 0x87, 0x13, 1.
    for (uint32_t i = 0; i < 5000; ++i) big.insert(std::vector<unsigned char>{uint8_t(i), uint8_t(i >> 8), 1});
    for (uint32_t i = 4000; i < 5000; ++i) EXPECT_TRUE(big.contains(std::vector<unsigned char>{uint8_t(i), uint8_t(i >> 8), 1}));
    int fp = 0;
    // The last byte is 2 here and 1 in the inserted keys, so every hit is a false positive.
    for (uint32_t i = 0; i < 10000; ++i) fp += big.contains(std::vector<unsigned char>{uint8_t(i), uint8_t(i >> 8), 2});
    // A rate of 0.001 predicts about 10 hits in 10000; the bound leaves room for random variation.
    EXPECT_LT(fp, 60);
}

TEST(UIInterfaceTests, CombinersAndInitError)
{
    // With no handler connected the combined answer is false.
    EXPECT_FALSE(g_ui_interface.ThreadSafeMessageBox(Untranslated("x"), 0));
    // Captured by reference in the first handler, so it must outlive that connection.
    std::vector<std::string> seen;
    auto c1 = g_ui_interface.ThreadSafeMessageBox_connect([&](const bilingual_str& m, unsigned int style) {
        seen.push_back(m.original + "|" + std::to_string(style));
        return true;
    });
    auto c2 = g_ui_interface.ThreadSafeMessageBox_connect([&](const bilingual_str&, unsigned int) { return false; });
    EXPECT_FALSE(g_ui_interface.ThreadSafeMessageBox(Untranslated("m"), 0)); // the last handler's answer
    EXPECT_FALSE(InitError(Untranslated("bad"), {"one", "two"}));
    InitWarning(Untranslated("careful"));
    c2.disconnect();
    // With the second handler gone, the first one's true is now the last answer.
    EXPECT_TRUE(g_ui_interface.ThreadSafeMessageBox(Untranslated("n"), 0));
    c1.disconnect();
    // "x" is absent because it was sent before the handler was connected. Details are appended to
    // the error as a dashed list, and the style follows the bar in decimal.
    EXPECT_EQ(seen, (std::vector<std::string>{"m|0", "bad:\n- one\n- two|268436482", "careful|268436481", "n|0"}));
}
