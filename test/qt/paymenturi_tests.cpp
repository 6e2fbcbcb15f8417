// The "vtr:" payment URI: the writer's exact texts, the reader's rules, the
// fully decoded items and the money range, and random round trips.
#include "guitest.h"

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsrecipient.h>
#include <uint256.h>

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace {

// Both addresses are encodings of the same hash, so the tests can tell how the URI code treats
// bech32 and base58 without any other difference between them. The strings are rebuilt before each
// test, after the chain is chosen, because the encoder takes its address prefixes from the
// selected chain parameters.
class PaymentUriTests : public testing::Test
{
protected:
    void SetUp() override
    {
        guitest::App();
        SelectParams(ChainType::MAIN);
        uint160 hash;
        // Gives the bytes 1, 8, 15 and so on up to 7 * 19 + 1 = 134, so no value wraps and the
        // addresses are the same in every run.
        for (size_t i{0}; i < hash.size(); ++i) hash.data()[i] = static_cast<unsigned char>(7 * i + 1);
        bech32 = QString::fromStdString(EncodeDestination(WitnessV0KeyHash{hash}));
        base58 = QString::fromStdString(EncodeDestination(PKHash{hash}));
    }

    static SendCoinsRecipient Recipient(const QString& address, CAmount amount, const QString& label,
                                        const QString& message)
    {
        SendCoinsRecipient r;
        r.address = address;
        r.amount = amount;
        r.label = label;
        r.message = message;
        return r;
    }

    // A recipient that a failed read must leave as it is.
    static SendCoinsRecipient Untouched()
    {
        // Every field set here differs from what a successful read would leave, so even a partial
        // write by a failed read shows up in the comparison.
        SendCoinsRecipient r{Recipient("keep", 5, "keep", "keep")};
        r.merchant = "m";
        r.version = 7;
        return r;
    }

    QString bech32;
    QString base58;
};

TEST_F(PaymentUriTests, Writer)
{
    const QString upper{bech32.toUpper()};
    // Guards the upper-case rows below: if the encoder already gave upper case, they would pass
    // without showing that the writer changes anything.
    ASSERT_NE(upper, bech32);
    struct Case {
        SendCoinsRecipient in;
        QString uri;
    };
    // Amount 0 and empty texts leave out their keys, and the first key present takes the question
    // mark. Amounts are written with eight decimals and no grouping: 1 becomes 0.00000001 and
    // 123456700000000 becomes 1234567.00000000. Texts are percent-encoded as UTF-8, so a space is
    // %20, while "-._~" stays as it is.
    const Case cases[]{
        {Recipient(base58, 0, "", ""), "vtr:" + base58},
        {Recipient(base58, 1, "a b", ""), "vtr:" + base58 + "?amount=0.00000001&label=a%20b"},
        {Recipient(base58, 0, "", QString::fromUtf8("caf\xc3\xa9 & co")),
         "vtr:" + base58 + "?message=caf%C3%A9%20%26%20co"},
        {Recipient(base58, 123456700000000, "-._~", "m"),
         "vtr:" + base58 + "?amount=1234567.00000000&label=-._~&message=m"},
        {Recipient(bech32, 0, "", ""), "vtr:" + upper},
        // Upper case only for this network's bech32 part, compared as written.
        {Recipient(upper, 0, "", ""), "vtr:" + upper},
        {Recipient("tvtr1qxyz", 0, "", ""), "vtr:tvtr1qxyz"},
    };
    for (const Case& c : cases) EXPECT_EQ(GUIUtil::formatPaymentURI(c.in), c.uri) << c.uri.toStdString();
}

TEST_F(PaymentUriTests, Reader)
{
    const QString a{base58};
    struct Case {
        QString uri;
        std::optional<SendCoinsRecipient> out;
    };
    // A row without a recipient means that the read must fail. One trailing slash is dropped, so
    // "//" leaves one in the address. A single "req-" is stripped from a known key; an unknown
    // required key fails the whole URI, while an unknown optional one is skipped. Keys are
    // case-sensitive, which is why "Amount=abc" does no harm. The upper limit is inclusive:
    // 21000000 gives 2100000000000000, and one unit more is refused. A plus sign stays a plus
    // sign.
    const Case cases[]{
        {"vtr:" + a, Recipient(a, 0, "", "")},
        {"vtr:" + a + "/", Recipient(a, 0, "", "")},
        {"vtr:" + a + "//", Recipient(a + "/", 0, "", "")},
        {"vtr:" + a + "?req-label=x", Recipient(a, 0, "x", "")},
        {"vtr:" + a + "?req-message=y&req-amount=2", Recipient(a, 200000000, "", "y")},
        {"vtr:" + a + "?req-foo=1", std::nullopt},
        {"vtr:" + a + "?req-req-label=x", std::nullopt},
        {"vtr:" + a + "?foo=1", Recipient(a, 0, "", "")},
        {"vtr:" + a + "?Amount=abc", Recipient(a, 0, "", "")},
        {"vtr:" + a + "?amount=", Recipient(a, 0, "", "")},
        {"vtr:" + a + "?amount=abc", std::nullopt},
        {"vtr:" + a + "?amount=1", Recipient(a, 100000000, "", "")},
        {"vtr:" + a + "?amount=0.123456789", std::nullopt},
        {"vtr:" + a + "?amount=1,5", std::nullopt},
        // Outside the money range: never handed on.
        {"vtr:" + a + "?amount=-1", std::nullopt},
        {"vtr:" + a + "?amount=-0.00000001", std::nullopt},
        {"vtr:" + a + "?amount=21000000.00000001", std::nullopt},
        {"vtr:" + a + "?amount=9999999999.99999999", std::nullopt},
        {"vtr:" + a + "?amount=21000000", Recipient(a, 2100000000000000, "", "")},
        // The last occurrence wins; for the amount the last non-empty one.
        {"vtr:" + a + "?label=x&label=y&amount=1&amount=2&amount=", Recipient(a, 200000000, "y", "")},
        {"vtr:" + a + "?amount=1&amount=-1", std::nullopt},
        {"vtr:" + a + "?message=%25%26%3D%2B%23%20%C3%A9", Recipient(a, 0, "", QString::fromUtf8("%&=+# \xc3\xa9"))},
        {"vtr:" + a + "?label=a+b", Recipient(a, 0, "a+b", "")},
        {"othercoin:" + a, std::nullopt},
        // QUrl reports the scheme in lower case.
        {"VTR:" + a, Recipient(a, 0, "", "")},
        {"vtr", std::nullopt},
        {"", std::nullopt},
        {"vtr:?amount=1", Recipient("", 100000000, "", "")},
    };
    for (const Case& c : cases) {
        // Starting from non-default values also tests success: merchant "m" and version 7 must
        // give way to the defaults, although no key in the URI names them.
        SendCoinsRecipient got{Untouched()};
        const bool ok{GUIUtil::parsePaymentURI(c.uri, &got)};
        EXPECT_EQ(ok, c.out.has_value()) << c.uri.toStdString();
        // The conditional yields a temporary, which this reference keeps alive until the end of
        // the loop body.
        const SendCoinsRecipient& want{c.out ? *c.out : Untouched()};
        EXPECT_EQ(got.address, want.address) << c.uri.toStdString();
        EXPECT_EQ(got.amount, want.amount) << c.uri.toStdString();
        EXPECT_EQ(got.label, want.label) << c.uri.toStdString();
        EXPECT_EQ(got.message, want.message) << c.uri.toStdString();
        EXPECT_EQ(got.merchant, want.merchant) << c.uri.toStdString();
        EXPECT_EQ(got.version, want.version) << c.uri.toStdString();
        // A caller may pass null just to check a URI; the verdict must be the same as with a
        // target.
        EXPECT_EQ(GUIUtil::parsePaymentURI(c.uri, nullptr), ok);
    }
}

TEST_F(PaymentUriTests, WrittenRecipientsReadBackUnchanged)
{
    // Mixes URI delimiters with UTF-8 sequences of two, three and four bytes. The literal "%20"
    // must come back as three characters, so its percent sign has to be escaped too. Whole pieces
    // are joined, so no character is ever cut in half.
    const QString pieces[]{"%", "&", "=", "+", "#", " ", "?", "/", ":", "a", "Z", "9", "\xc3\xa9", "\xe2\x82\xbf",
                           "\xf0\x9f\x92\xb0", "%20", "\"", "'", "\n", "-"};
    std::mt19937_64 rng{20261229};
    const auto text{[&] {
        QString t;
        // Between 0 and 11 pieces; zero gives an empty text, which has to come back empty.
        const size_t n{rng() % 12};
        for (size_t i{0}; i < n; ++i) t += pieces[rng() % std::size(pieces)];
        return t;
    }};
    for (int i{0}; i < 500; ++i) {
        const bool use_bech32{(i & 1) == 0};
        // The modulus is MAX_MONEY + 1 so that the limit itself can be drawn. Every fifth round
        // multiplies by false and gives amount 0; i = 0 does so with bech32 and i = 5 with base58,
        // so both address forms meet it.
        const SendCoinsRecipient in{Recipient(use_bech32 ? bech32 : base58,
                                              static_cast<CAmount>(rng() % (MAX_MONEY + 1)) * (i % 5 != 0), text(),
                                              text())};
        const QString uri{GUIUtil::formatPaymentURI(in)};
        SendCoinsRecipient out;
        ASSERT_TRUE(GUIUtil::parsePaymentURI(uri, &out)) << uri.toStdString();
        // The writer raises bech32 to upper case and the reader does not lower it again, so this
        // is the one field that may differ from the input.
        EXPECT_EQ(out.address, use_bech32 ? bech32.toUpper() : base58);
        EXPECT_EQ(out.amount, in.amount) << uri.toStdString();
        EXPECT_EQ(out.label, in.label) << uri.toStdString();
        EXPECT_EQ(out.message, in.message) << uri.toStdString();
        EXPECT_EQ(out.version, 1);
        EXPECT_FALSE(out.subtractFeeFromAmount);
    }
}

} // namespace
