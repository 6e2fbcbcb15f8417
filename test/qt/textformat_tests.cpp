// The GUI's text forms of durations, sizes, peer ages, pings, offsets,
// network and connection names, service flags, dates, HTML and font sizes.
#include "guitest.h"

#include <netaddress.h>
#include <node/connection_types.h>
#include <qt/guiutil.h>
#include <util/time.h>

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using namespace std::chrono_literals;

// Checks GUIUtil's text helpers against exact strings, mostly by walking a table of inputs and
// expected texts. The tables concentrate on the values where a unit, a wording or a sentinel
// changes, so a shifted bound or a switch from cutting off to rounding shows up. Every test asks
// for the shared application object before it calls a helper. Two tests touch process-wide state:
// one pins the mock clock and releases it at the end, the other sets the zone and locale variables
// ahead of the application object.
TEST(TextFormatTests, DurationsAndSizes)
{
    guitest::App();
    struct Dur {
        int64_t secs;
        const char* text;
    };
    // Units with a zero count are left out, so a day and a minute read "1 d 1 m" without "0 h".
    // Only a zero total prints "0 s". 90061 is 86400 + 3600 + 60 + 1 and shows all four units.
    const Dur durations[]{
        {0, "0 s"},       {59, "59 s"},         {60, "1 m"},           {61, "1 m 1 s"},     {3599, "59 m 59 s"},
        {3600, "1 h"},    {86399, "23 h 59 m 59 s"}, {86400, "1 d"}, {90061, "1 d 1 h 1 m 1 s"},
        {86400 + 60, "1 d 1 m"}, {10 * 86400 + 5, "10 d 5 s"},
    };
    for (const Dur& d : durations) {
        EXPECT_EQ(GUIUtil::formatDurationStr(std::chrono::seconds{d.secs}), d.text) << d.secs;
    }

    struct Bytes {
        uint64_t n;
        const char* text;
    };
    // Units step by 1000 and the rest is cut off, not rounded: 999999 / 1000 gives 999 kB. GB is
    // the largest unit, so the 64-bit maximum still prints in it.
    const Bytes sizes[]{
        {0, "0 B"},           {999, "999 B"},          {1000, "1 kB"},      {999999, "999 kB"},
        {1000000, "1 MB"},    {999999999, "999 MB"},   {1000000000, "1 GB"},
        {std::numeric_limits<uint64_t>::max(), "18446744073 GB"},
    };
    for (const Bytes& b : sizes) EXPECT_EQ(GUIUtil::formatBytes(b.n), b.text) << b.n;

    // The bounds of the nice offsets not covered beside the other helpers.
    struct Nice {
        int64_t secs;
        const char* text;
    };
    // Each value is one second short of the next step. A unit lasts until two of the next are
    // full: 172799 s is 47 h 59 min 59 s and still prints hours.
    const Nice nice[]{{119, "1 minute(s)"}, {172799, "47 hour(s)"}, {1209599, "13 day(s)"}};
    for (const Nice& n : nice) EXPECT_EQ(GUIUtil::formatNiceTimeOffset(n.secs), n.text) << n.secs;
}

TEST(TextFormatTests, PeerAgeUnderMockTime)
{
    guitest::App();
    constexpr int64_t now{1'700'000'000};
    // FormatPeerAge takes the connection time and measures it against the clock, so the clock must
    // stand still for exact seconds.
    SetMockTime(now);
    struct Case {
        int64_t ago;
        const char* text;
    };
    // Only the largest unit is shown: 90000 s is 25 hours and reads "1 d". A connection time ahead
    // of the clock stays in plain seconds, however large.
    const Case cases[]{
        {0, "0 s"},        {59, "59 s"},    {60, "1 m"},     {3599, "59 m"}, {3600, "1 h"},
        {86399, "23 h"},   {86400, "1 d"},  {90000, "1 d"},  {-30, "-30 s"}, {-100000, "-100000 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(GUIUtil::FormatPeerAge(std::chrono::seconds{now - c.ago}), c.text) << c.ago;
    // Later tests in the same process must not inherit the pinned time.
    SetMockTime(0);
}

TEST(TextFormatTests, PingOffsetAndServices)
{
    guitest::App();
    struct Ping {
        std::chrono::microseconds us;
        const char* text;
    };
    // Zero and the type's maximum both mean that there is no measurement. A real ping below a
    // millisecond must stay distinct from them, so 999 us reads "0 ms".
    const Ping pings[]{{0us, "N/A"}, {std::chrono::microseconds::max(), "N/A"}, {999us, "0 ms"},
                       {1500us, "1 ms"}, {123456789us, "123456 ms"}};
    for (const Ping& p : pings) EXPECT_EQ(GUIUtil::formatPingTime(p.us), p.text) << p.us.count();

    EXPECT_EQ(GUIUtil::formatTimeOffset(0), "0 s");
    EXPECT_EQ(GUIUtil::formatTimeOffset(-42), "-42 s");
    // Unlike a duration, an offset is never converted to minutes or hours.
    EXPECT_EQ(GUIUtil::formatTimeOffset(3600), "3600 s");

    EXPECT_EQ(GUIUtil::formatServicesStr(0), "None");
    // Bits 0 and 3 are set, and the names come out in ascending bit order.
    EXPECT_EQ(GUIUtil::formatServicesStr(1 | (1 << 3)), "NETWORK, WITNESS");
    // A bit without a name of its own still shows.
    EXPECT_EQ(GUIUtil::formatServicesStr(uint64_t{1} << 5), "UNKNOWN[2^5]");
}

TEST(TextFormatTests, NetworkAndConnectionNames)
{
    guitest::App();
    // The position in this array is the enum's numeric value, so reordering Network breaks the
    // loop.
    const char* networks[]{"Unroutable", "IPv4", "IPv6", "Onion", "I2P", "CJDNS", "Internal"};
    for (uint32_t n{0}; n < 7; ++n) EXPECT_EQ(GUIUtil::NetworkToQString(static_cast<Network>(n)), networks[n]);

    struct Conn {
        ConnectionType type;
        const char* with;
        // Without the direction an inbound peer has nothing left to say, hence its empty text.
        const char* without;
    };
    const Conn conns[]{
        {ConnectionType::INBOUND, "Inbound", ""},
        {ConnectionType::OUTBOUND_FULL_RELAY, "Outbound Full Relay", "Full Relay"},
        {ConnectionType::MANUAL, "Outbound Manual", "Manual"},
        {ConnectionType::FEELER, "Outbound Feeler", "Feeler"},
        {ConnectionType::BLOCK_RELAY, "Outbound Block Relay", "Block Relay"},
        {ConnectionType::ADDR_FETCH, "Outbound Address Fetch", "Address Fetch"},
        {ConnectionType::PRIVATE_BROADCAST, "Outbound Private Broadcast", "Private Broadcast"},
    };
    for (const Conn& c : conns) {
        EXPECT_EQ(GUIUtil::ConnectionTypeToQString(c.type, true), c.with);
        EXPECT_EQ(GUIUtil::ConnectionTypeToQString(c.type, false), c.without);
    }
}

TEST(TextFormatDeathTest, NetMaxIsAProgrammingError)
{
    guitest::App();
    // The call runs in a child process, and its error output must match the given text.
    EXPECT_DEATH(GUIUtil::NetworkToQString(NET_MAX), "valid network");
}

TEST(TextFormatTests, HtmlEscape)
{
    guitest::App();
    // The line break is added in front of the newline, which itself stays in the text.
    EXPECT_EQ(GUIUtil::HtmlEscape(QString{"a<b\nc"}, true), "a&lt;b<br>\nc");
    EXPECT_EQ(GUIUtil::HtmlEscape(QString{"a<b\nc"}, false), "a&lt;b\nc");
    EXPECT_EQ(GUIUtil::HtmlEscape(QString{"x & \"y\" > 'z'"}, false), "x &amp; &quot;y&quot; &gt; 'z'");
    EXPECT_EQ(GUIUtil::HtmlEscape(std::string{"\xc3\xa9<\n"}, true), QString::fromUtf8("\xc3\xa9&lt;<br>\n"));
}

// TZ and LANG are fixed here, as both forms read the system's settings.
TEST(TextFormatTests, DatesInAFixedZoneAndLocale)
{
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    // São Paulo's old summer-time rule skipped midnight itself.
    setenv("TZ", "America/Sao_Paulo", 1);
    // The C library picks up a changed TZ through this call.
    tzset();
    guitest::App();
    QLocale::setDefault(QLocale{QLocale::English, QLocale::UnitedStates});

    const QDateTime when{QDate{2026, 7, 4}, QTime{9, 5, 30}};
    // The date part comes from the same system locale, so the test pins how the parts are joined
    // and that the 30 seconds are dropped, not the locale's own date format.
    const QString date{QLocale::system().toString(when.date(), QLocale::ShortFormat)};
    EXPECT_EQ(GUIUtil::dateTimeStr(when), date + " 09:05");
    // 1783166730 is 2026-07-04 12:05:30 UTC, 09:05 in São Paulo (UTC-3).
    EXPECT_EQ(GUIUtil::dateTimeStr(qint64{1783166730}), date + " 09:05");

    // 2018-11-04 began at 01:00 in São Paulo: midnight never happened.
    const QDateTime start{GUIUtil::StartOfDay(QDate{2018, 11, 4})};
    EXPECT_EQ(start.date(), (QDate{2018, 11, 4}));
    EXPECT_EQ(start.time(), (QTime{1, 0}));
    EXPECT_EQ(GUIUtil::StartOfDay(QDate{2018, 11, 5}).time(), (QTime{0, 0}));
}

TEST(TextFormatTests, IdealFontSize)
{
    guitest::App();
    const QFont font{GUIUtil::fixedPitchFont()};
    const QString text{"vtr:ADDRESS?amount=1.00000000"};
    // Already below the minimum: the start size comes back.
    EXPECT_EQ(GUIUtil::calculateIdealFontSize(1000, text, font, 4, 3), 3.0);
    // Nothing fits: the first size below the minimum.
    EXPECT_EQ(GUIUtil::calculateIdealFontSize(1, text, font, 4, 14), 3.5);
    // Wide enough for everything: the start size.
    EXPECT_EQ(GUIUtil::calculateIdealFontSize(100000, text, font, 4, 14), 14.0);
    // In between: the largest half-point size that fits.
    const int width{QFontMetrics{[&] {
                        QFont f{font};
                        f.setPointSizeF(9);
                        return f;
                    }()}
                        .horizontalAdvance(text) +
                    1};
    const qreal size{GUIUtil::calculateIdealFontSize(width, text, font, 4, 14)};
    EXPECT_GE(size, 9.0);
    EXPECT_LT(size, 14.0);
    QFont f{font};
    f.setPointSizeF(size);
    EXPECT_LT(QFontMetrics{f}.horizontalAdvance(text), width);
    // Half a point more must no longer fit, which proves the result is the largest step without
    // naming a size that depends on the installed font.
    f.setPointSizeF(size + 0.5);
    EXPECT_GE(QFontMetrics{f}.horizontalAdvance(text), width);
}

TEST(TextFormatTests, PathsWithNonAsciiNames)
{
    guitest::App();
    // The names hold UTF-8 sequences of two, three and four bytes, in absolute and relative paths.
    // Both directions must keep the bytes exactly.
    for (const char* name : {"/tmp/\xe6\x97\xa5\xe6\x9c\xac/w\xc3\xa4llet", "rel/\xf0\x9f\x92\xb0.dat", "\xd0\xb4"}) {
        const QString text{QString::fromUtf8(name)};
        const fs::path path{GUIUtil::QStringToPath(text)};
        EXPECT_EQ(path.native(), std::string{name});
        EXPECT_EQ(GUIUtil::PathToQString(path), text);
    }
}

} // namespace
