// Vectors: test/data/common/bech32.json, the BIP173 and BIP350 test vectors
// (see /work/shared/vectors/README.md).
#include <bech32.h>

#include <random.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// The position of a character is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31. The
// substitution test uses it to turn characters into values and back.
constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Swaps ASCII letters only; digits, the separator among them, stay. Encoded text is in lower case,
// so swapping it gives the all upper-case form, which is valid too.
std::string CaseSwapped(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

TEST(Bech32Tests, ValidVectorsDecodeWithTheirEncoding)
{
    const UniValue v = testlib::ReadJsonFile("common/bech32.json");
    for (const auto& [key, encoding] : {std::pair{"valid_bech32", bech32::Encoding::BECH32},
                                        std::pair{"valid_bech32m", bech32::Encoding::BECH32M}}) {
        const UniValue& list = v[key];
        // An empty or missing list would skip the loop and let the test pass without checking a
        // single vector.
        ASSERT_GT(list.size(), 0u);
        for (const UniValue& item : list.get_values()) {
            const std::string& str = item.get_str();
            const auto dec = bech32::Decode(str);
            ASSERT_EQ(dec.encoding, encoding) << str;
            // Re-encoding gives the lower-case text.
            std::string lower = str;
            // Some valid texts are in upper case, while the encoder writes lower case, so the
            // comparison needs a lowered copy.
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            EXPECT_EQ(bech32::Encode(encoding, dec.hrp, dec.data), lower);
            // For a valid text FindErrors has nothing to report: an empty message and no
            // positions.
            const auto [msg, pos] = bech32::FindErrors(str);
            EXPECT_EQ(msg, "") << str;
            EXPECT_TRUE(pos.empty());
        }
    }
}

TEST(Bech32Tests, InvalidVectorsGiveTheirReason)
{
    // The vectors' reasons, in this decoder's words.
    const std::map<std::string, std::set<std::string>> reasons = {
        {"HRP character out of range", {"Invalid character or mixed case"}},
        {"overall max length exceeded", {"Bech32 string too long"}},
        {"No separator character", {"Missing separator"}},
        {"Empty HRP", {"Invalid separator position"}},
        {"empty HRP", {"Invalid separator position"}},
        {"Too short checksum", {"Invalid separator position"}},
        {"Invalid data character", {"Invalid Base 32 character"}},
        {"Invalid character in checksum", {"Invalid Base 32 character", "Invalid character or mixed case"}},
        {"checksum calculated with uppercase form of HRP",
         {"Invalid Bech32 checksum", "Invalid Bech32m checksum", "Invalid checksum"}},
    };
    const UniValue v = testlib::ReadJsonFile("common/bech32.json");
    size_t n = 0;
    for (const char* key : {"invalid_bech32", "invalid_bech32m"}) {
        for (const UniValue& item : v[key].get_values()) {
            const std::string& str = item["string"].get_str();
            const std::string& reason = item["reason"].get_str();
            const auto dec = bech32::Decode(str);
            EXPECT_EQ(dec.encoding, bech32::Encoding::INVALID) << str;
            // A refused text must not leave a partly decoded prefix or data behind.
            EXPECT_TRUE(dec.hrp.empty() && dec.data.empty());
            // Fatal, because the lookup with at() below would throw on a reason that the map does
            // not know.
            ASSERT_TRUE(reasons.contains(reason)) << reason;
            const auto [msg, pos] = bech32::FindErrors(str);
            // A set of messages is allowed for each reason, since one reason can surface in
            // different ways: a bad checksum character may be reported as outside the Base 32 set
            // or as an invalid character.
            EXPECT_TRUE(reasons.at(reason).contains(msg)) << str << ": " << msg;
            ++n;
        }
    }
    // Pins the number of vectors from both lists together, so that a shortened or misread file
    // does not pass unnoticed. It has to follow when vectors are added or removed.
    EXPECT_EQ(n, 26u);
}

TEST(Bech32Tests, ErrorPositions)
{
    const std::string valid = bech32::Encode(bech32::Encoding::BECH32, "vtr", {0, 14, 20, 15, 7, 13, 26, 0, 25});
    struct Case {
        std::string str;
        std::string msg;
        std::vector<int> pos;
    };
    std::string mixed = valid;
    mixed[6] = static_cast<char>(mixed[6] - 'a' + 'A');
    // Positions count from 0. Beyond 90 characters each surplus index is listed, so 92 characters
    // give 90 and 91. "ab1qqqqq" has only five characters after the separator, fewer than the six
    // of a checksum, so the separator at 2 is blamed. In "ab1qqqbqqq" the 'b' at 6 is no data
    // character.
    const Case cases[] = {
        {std::string(91, 'q'), "Bech32 string too long", {90}},
        {std::string(92, 'q'), "Bech32 string too long", {90, 91}},
        {mixed, "Invalid character or mixed case", {6}},
        {"a b1qqqqqqq", "Invalid character or mixed case", {1}},
        {"qqqqqqqq", "Missing separator", {}},
        {"1qqqqqqqq", "Invalid separator position", {0}},
        {"ab1qqqqq", "Invalid separator position", {2}},
        {"ab1qqqbqqq", "Invalid Base 32 character", {6}},
    };
    for (const auto& c : cases) {
        const auto [msg, pos] = bech32::FindErrors(c.str);
        EXPECT_EQ(msg, c.msg) << c.str;
        EXPECT_EQ(pos, c.pos) << c.str;
        EXPECT_EQ(bech32::Decode(c.str).encoding, bech32::Encoding::INVALID) << c.str;
    }
    // A valid 90-character text is accepted, 91 are not.
    const std::string long_ok = bech32::Encode(bech32::Encoding::BECH32M, "a", std::vector<uint8_t>(82, 3));
    ASSERT_EQ(long_ok.size(), 90u);
    EXPECT_EQ(bech32::Decode(long_ok).encoding, bech32::Encoding::BECH32M);
    const std::string too_long = bech32::Encode(bech32::Encoding::BECH32M, "a", std::vector<uint8_t>(83, 3));
    EXPECT_EQ(bech32::Decode(too_long).encoding, bech32::Encoding::INVALID);
    EXPECT_EQ(bech32::FindErrors(too_long).second, std::vector<int>{90});
}

TEST(Bech32Tests, CaseAndEncodingsDiffer)
{
    const std::vector<uint8_t> data{1, 2, 3, 31, 0, 17};
    const std::string a = bech32::Encode(bech32::Encoding::BECH32, "hrp1x", data);
    const std::string b = bech32::Encode(bech32::Encoding::BECH32M, "hrp1x", data);
    ASSERT_EQ(a.size(), b.size());
    // The last six characters are the checksum. Prefix and data are written alike in both
    // encodings, so only that tail can tell them apart.
    EXPECT_EQ(a.substr(0, a.size() - 6), b.substr(0, b.size() - 6));
    EXPECT_NE(a.substr(a.size() - 6), b.substr(b.size() - 6));
    for (const auto& [text, encoding] : {std::pair{a, bech32::Encoding::BECH32}, std::pair{b, bech32::Encoding::BECH32M}}) {
        const auto dec = bech32::Decode(text);
        EXPECT_EQ(dec.encoding, encoding);
        // The prefix contains a '1' itself, so splitting at the first one would give "hrp".
        EXPECT_EQ(dec.hrp, "hrp1x") << "the last '1' separates";
        EXPECT_EQ(dec.data, data);
        const auto upper = bech32::Decode(CaseSwapped(text));
        EXPECT_EQ(upper.encoding, encoding);
        // The prefix comes back in lower case although the text was in upper case.
        EXPECT_EQ(upper.hrp, "hrp1x");
        EXPECT_EQ(upper.data, data);
    }
}

// One or two substituted data characters are located exactly. For bech32
// that holds always; for bech32m a two-error text may be explained by a
// bech32 candidate first, so only the one-error case is exact there.
TEST(Bech32Tests, FindErrorsLocatesSubstitutions)
{
    // The fixed seed gives the same texts and substitutions in every run, so the 95 percent bound
    // below cannot fail by chance from one run to the next.
    FastRandomContext rng(/*fDeterministic=*/true);
    for (const auto encoding : {bech32::Encoding::BECH32, bech32::Encoding::BECH32M}) {
        int exact_two = 0, total_two = 0;
        for (int iter = 0; iter < 400; ++iter) {
            // 1 to 60 values. With "vtr", the separator and the checksum the text has at most 70
            // characters, well under the limit of 90.
            std::vector<uint8_t> data(1 + rng.RandRange(60));
            for (auto& d : data) d = static_cast<uint8_t>(rng.RandRange(32));
            const std::string hrp = "vtr";
            const std::string valid = bech32::Encode(encoding, hrp, data);
            // Index 4, the first character after the separator. The count that follows includes
            // the six checksum characters, so these are hit as well, but the prefix and the
            // separator are not.
            const int first = static_cast<int>(hrp.size()) + 1;
            const int count = static_cast<int>(valid.size()) - first;

            auto substitute = [&](std::string& s, int p) {
                const char* at = std::strchr(CHARSET, s[p]);
                const int old = static_cast<int>(at - CHARSET);
                // The step is 1 to 31 modulo 32, so the new character always differs from the old
                // one: from 31, a draw of 0 gives 0 and a draw of 30 gives 30. The old character
                // has to be in CHARSET, which holds for the encoder's lower-case output.
                s[p] = CHARSET[(old + 1 + rng.RandRange(31)) % 32];
            };

            std::string one = valid;
            const int p1 = first + static_cast<int>(rng.RandRange(count));
            substitute(one, p1);
            const auto [msg1, pos1] = bech32::FindErrors(one);
            EXPECT_EQ(msg1, encoding == bech32::Encoding::BECH32 ? "Invalid Bech32 checksum" : "Invalid Bech32m checksum")
                << one;
            EXPECT_EQ(pos1, std::vector<int>{p1}) << one;

            std::string two = valid;
            int q1 = first + static_cast<int>(rng.RandRange(count));
            // Drawn from one position fewer and moved up by one when it reaches q1, which makes
            // the two distinct without drawing again. With q1 at 7, a draw of 6 stays 6 and a draw
            // of 7 becomes 8.
            int q2 = first + static_cast<int>(rng.RandRange(count - 1));
            if (q2 >= q1) ++q2;
            substitute(two, q1);
            substitute(two, q2);
            const auto [msg2, pos2] = bech32::FindErrors(two);
            // FindErrors lists positions in ascending order, while q1 and q2 come in either order.
            const std::vector<int> want{std::min(q1, q2), std::max(q1, q2)};
            if (encoding == bech32::Encoding::BECH32) {
                EXPECT_EQ(msg2, "Invalid Bech32 checksum") << two;
                EXPECT_EQ(pos2, want) << two;
            } else {
                ++total_two;
                // Counted instead of asserted, so that an occasional different explanation does
                // not fail the test. Both the message and the two positions have to match.
                if (msg2 == "Invalid Bech32m checksum" && pos2 == want) ++exact_two;
                EXPECT_LE(pos2.size(), 2u);
            }
            // Locating the errors may be ambiguous, but refusing the text is not: this holds for
            // both encodings.
            EXPECT_EQ(bech32::Decode(two).encoding, bech32::Encoding::INVALID);
        }
        if (encoding == bech32::Encoding::BECH32M) {
            // Whole-number form of a share of at least 95 percent: with 400 texts, 380 or more
            // must be located exactly.
            EXPECT_GE(exact_two * 100, total_two * 95);
        }
    }
}
