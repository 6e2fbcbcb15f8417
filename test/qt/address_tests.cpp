// Address fields: the entry validator's cleaning and filter, the check
// validator on every network, the placeholder's example addresses and the
// dust test over a node's dust fee.
#include "guitest.h"

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/veltrixaddressvalidator.h>
#include <script/script.h>
#include <kernel/mempool_options.h>
#include <txmempool.h>
#include <util/translation.h>

#include <QFocusEvent>
#include <QValidator>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every network the validator and placeholder tests walk through.
const ChainType kNetworks[]{ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST,
                            ChainType::TESTNET4};

// Cleans text in place, since validate takes it by reference; the caller compares both the state
// and what is left of the text.
QValidator::State Entry(QString& text)
{
    VeltrixAddressEntryValidator v{nullptr};
    int pos{0};
    return v.validate(text, pos);
}

// Works on a copy because validate wants a modifiable string; only the state is of interest here.
QValidator::State Check(const QString& text)
{
    VeltrixAddressCheckValidator v{nullptr};
    QString copy{text};
    int pos{0};
    return v.validate(copy, pos);
}

// One address of each kind from fixed keys, encoded for the selected network.
std::vector<std::string> RealAddresses()
{
    // The secret is the bytes 1 to 32, so the addresses are the same on each run.
    std::array<unsigned char, 32> secret{};
    for (size_t i{0}; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i + 1);
    CKey key;
    // The last argument asks for a compressed public key, the form that witness outputs require.
    key.Set(secret.begin(), secret.end(), true);
    const CPubKey pub{key.GetPubKey()};
    // Serves as the inner script of both the P2SH and the P2WSH address.
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{pub})};
    // Callers pick by position: 0 is P2PKH and 2 is P2WPKH, so the order must stay. The encoding
    // follows whatever SelectParams chose last, so the network has to be selected before the call.
    return {EncodeDestination(PKHash{pub}), EncodeDestination(ScriptHash{p2wpkh}),
            EncodeDestination(WitnessV0KeyHash{pub}), EncodeDestination(WitnessV0ScriptHash{p2wpkh}),
            EncodeDestination(WitnessV1Taproot{XOnlyPubKey{pub}})};
}

class AddressFieldTests : public testing::Test
{
protected:
    // RealAddresses derives a public key from a secret, so the signing context is set up before
    // each test and released in TearDown.
    void SetUp() override
    {
        guitest::App();
        InitSigningContext();
    }
    void TearDown() override { ReleaseSigningContext(); }
};

TEST_F(AddressFieldTests, EntryValidatorCleansAndFilters)
{
    SelectParams(ChainType::MAIN);
    const QString real{QString::fromStdString(RealAddresses()[2])};
    struct Case {
        QString in;
        QString out;
        QValidator::State state;
    };
    // The filter judges characters, not checksums, so "vtr1qxyz" passes. Whitespace and invisible
    // characters go wherever they stand, while a refused text comes back unchanged. An empty input
    // is Intermediate but three spaces, cleaned to nothing, are Acceptable: emptiness is judged
    // before the cleaning.
    const Case cases[]{
        {" vtr1 qxyz ", "vtr1qxyz", QValidator::Acceptable},
        {" " + real + "\n", real, QValidator::Acceptable},
        {"\t" + real.left(10) + QChar{0x00A0} + real.mid(10) + "\r\n", real, QValidator::Acceptable},
        {real.left(5) + QChar{0x200B} + real.mid(5), real, QValidator::Acceptable},
        {QChar{0xFEFF} + real + QChar{0x2029}, real, QValidator::Acceptable},
        {"1Ox", "1Ox", QValidator::Invalid},
        {"1Ix", "1Ix", QValidator::Invalid},
        {"abc-d", "abc-d", QValidator::Invalid},
        {QString::fromUtf8("vtr1q\xc3\xa9"), QString::fromUtf8("vtr1q\xc3\xa9"), QValidator::Invalid},
        {"lo01i", "lo01i", QValidator::Acceptable},
        {"", "", QValidator::Intermediate},
        {"   ", "", QValidator::Acceptable},
    };
    for (const Case& c : cases) {
        // The validator changes its argument, and c.in is still needed for the failure messages.
        QString text{c.in};
        EXPECT_EQ(Entry(text), c.state) << c.in.toStdString();
        EXPECT_EQ(text, c.out) << c.in.toStdString();
    }
}

TEST_F(AddressFieldTests, CheckValidatorFollowsTheSelectedNetwork)
{
    for (const ChainType net : kNetworks) {
        // Another network's addresses: main for the test networks, regtest for main.
        SelectParams(net == ChainType::MAIN ? ChainType::REGTEST : ChainType::MAIN);
        // Encoded before the switch to net, because the strings take their prefix from the network
        // selected at this moment. Testnet, signet and testnet4 share the tvtr1 prefix, so one of
        // them could not stand as foreign to another.
        const std::vector<std::string> foreign{RealAddresses()};
        SelectParams(net);
        for (const std::string& a : RealAddresses()) {
            EXPECT_EQ(Check(QString::fromStdString(a)), QValidator::Acceptable) << a;
        }
        for (const std::string& a : foreign) EXPECT_EQ(Check(QString::fromStdString(a)), QValidator::Invalid) << a;
        // Unlike the entry validator, the check validator calls an empty text Invalid.
        EXPECT_EQ(Check(""), QValidator::Invalid);
    }
}

TEST_F(AddressFieldTests, PlaceholderExamplesNeverDecode)
{
    struct Case {
        ChainType net;
        const char* prefix;
        size_t length;
    };
    // The lengths are those of real bech32 addresses. A 20-byte program takes 160 / 5 = 32
    // characters, so main has 3 (vtr) + 1 + 1 + 32 + 6 (checksum) = 43. A 32-byte program takes
    // 52, so the others have 4 + 1 + 1 + 52 + 6 = 64.
    const Case cases[]{
        {ChainType::MAIN, "vtr1q", 43},      {ChainType::TESTNET, "tvtr1p", 64}, {ChainType::SIGNET, "tvtr1p", 64},
        {ChainType::TESTNET4, "tvtr1p", 64}, {ChainType::REGTEST, "rvtr1p", 64},
    };
    // Collected first and checked after the loop, since an example must decode on none of the
    // networks, not just on its own.
    std::vector<std::string> examples;
    for (const Case& c : cases) {
        SelectParams(c.net);
        const std::string example{GUIUtil::DummyAddress()};
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(example.rfind(c.prefix, 0), 0U) << example;
        EXPECT_EQ(example.size(), c.length) << example;
        examples.push_back(example);

        QWidget parent;
        // Owned by parent, which deletes it at the end of each round.
        auto* edit{new QValidatedLineEdit(&parent)};
        GUIUtil::setupAddressWidget(edit, &parent);
        EXPECT_EQ(edit->placeholderText(), QString::fromStdString("Enter an Veltrix address (e.g. " + example + ")"));
        EXPECT_EQ(parent.focusProxy(), edit);
        EXPECT_EQ(edit->font(), GUIUtil::fixedPitchFont());
    }
    for (const ChainType net : kNetworks) {
        SelectParams(net);
        for (const std::string& e : examples) EXPECT_FALSE(IsValidDestinationString(e)) << e;
    }
    // An example that happens to be valid leaves the placeholder without one.
    SelectParams(ChainType::MAIN);
    const std::string real{RealAddresses()[2]};
    // A real main address decodes, so nothing is offered; the made-up one for main does not decode
    // and comes back as it is.
    EXPECT_EQ(GUIUtil::DummyAddressFor(real), "");
    EXPECT_EQ(GUIUtil::DummyAddressFor(examples[0]), examples[0]);
}

TEST_F(AddressFieldTests, ShowsValidAndInvalidField)
{
    SelectParams(ChainType::MAIN);
    QWidget parent;
    parent.resize(520, 40);
    auto* edit{new QValidatedLineEdit(&parent)};
    // There is no layout in parent, so the field is sized by hand for the screenshots.
    edit->resize(500, edit->sizeHint().height());
    GUIUtil::setupAddressWidget(edit, &parent);
    edit->setText(QString::fromStdString(RealAddresses()[2]));
    EXPECT_TRUE(edit->styleSheet().isEmpty());
    guitest::SaveScreenshot(parent, "address_field_valid");
    // Pasted text goes through the entry validator; a wrong checksum shows
    // red once editing ends.
    edit->clear();
    edit->insert(QString::fromStdString(" " + GUIUtil::DummyAddress() + "\n"));
    EXPECT_EQ(edit->text(), QString::fromStdString(GUIUtil::DummyAddress()));
    QFocusEvent out{QEvent::FocusOut, Qt::TabFocusReason};
    // The window is never shown and has no real focus, so the event is sent by hand. sendEvent
    // returns after the handler has run, so the style can be read at once.
    QApplication::sendEvent(edit, &out);
    EXPECT_TRUE(edit->styleSheet().contains("#FF8080"));
    guitest::SaveScreenshot(parent, "address_field_invalid");
}

// The thresholds from the sizes of an output and of the input that would
// spend it, at the node's dust fee.
TEST_F(AddressFieldTests, DustOverTheNodesDustFee)
{
    SelectParams(ChainType::MAIN);
    // A fee other than the default, so that only the node's own rate passes.
    node::NodeContext context;
    // No node is started: a context holding only a mempool is enough to supply the dust fee.
    kernel::MemPoolOptions options;
    options.dust_feerate = CFeeRate{CAmount{5000}};
    bilingual_str error;
    context.mempool = std::make_unique<CTxMemPool>(options, error);
    // The mempool's constructor reports bad options through error, so this must be empty before
    // going on.
    ASSERT_TRUE(error.original.empty()) << error.original;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    const CFeeRate fee{node->getDustRelayFee()};
    ASSERT_EQ(fee, CFeeRate{CAmount{5000}});
    const std::vector<std::string> addresses{RealAddresses()};
    struct Case {
        std::string address;
        size_t output_size;
        size_t spend_size;
    };
    // The sizes are 34 + 148 = 182 and 31 + 67 = 98 bytes; 107 / 4 is cut to 26.
    const Case cases[]{
        // value, script length, 25-byte P2PKH script; outpoint, script length, 107-byte signature script, sequence.
        {addresses[0], 8 + 1 + 25, 32 + 4 + 1 + 107 + 4},
        // value, script length, 22-byte script; the witness counts a quarter.
        {addresses[2], 8 + 1 + 22, 32 + 4 + 1 + 4 + 107 / 4},
    };
    for (const Case& c : cases) {
        // The rate is per 1000 bytes: 182 * 5000 / 1000 = 910 for the first address and 98 * 5000
        // / 1000 = 490 for the second.
        const CAmount threshold{fee.GetFee(static_cast<int32_t>(c.output_size + c.spend_size))};
        ASSERT_GT(threshold, 0);
        const QString address{QString::fromStdString(c.address)};
        // The limit itself is not dust: 909 is, 910 is not.
        EXPECT_TRUE(GUIUtil::isDust(*node, address, threshold - 1)) << c.address;
        EXPECT_FALSE(GUIUtil::isDust(*node, address, threshold)) << c.address;
    }
}

} // namespace
