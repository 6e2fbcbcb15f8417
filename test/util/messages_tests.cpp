/*
 * Pins the user-facing texts for transaction, PSBT, fee and option errors, the numeric codes
 * behind the error enums, and the bytes that go into a signed-message hash. Most tests walk a
 * table of inputs and expected strings, so a new enumerator or message needs a new row.
 * Out-of-range values are covered too: some lookups stop the process, while the fee reason lookup
 * falls back to a text. The closing tests check the signing prefix both as serialized bytes and
 * through its hash, then the process start time.
 */
#include <common/messages.h>

#include <common/constants.h>
#include <hash.h>
#include <streams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using common::PSBTError;
using common::TransactionError;

TEST(MessagesTests, TransactionErrorTexts)
{
    struct Case {
        TransactionError error;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {TransactionError::OK, 0, "No error"},
        {TransactionError::INPUTS_MISSING_OR_SPENT, 1, "Inputs missing or spent"},
        {TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET, 2, "Transaction outputs already in utxo set"},
        {TransactionError::REJECTED_BY_MEMPOOL, 3, "Transaction rejected by mempool"},
        {TransactionError::MEMPOOL_INTERNAL_ERROR, 4, "Mempool internal error"},
        {TransactionError::FEE_EXCEEDS_MAXIMUM, 5, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {TransactionError::BURN_EXCEEDS_MAXIMUM, 6, "Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {TransactionError::INVALID_PACKAGE, 7, "Transaction rejected due to invalid package"},
    };
    for (const auto& c : cases) {
        // Checking the number as well as the text catches a reordered or inserted enumerator even
        // when every message still matches.
        EXPECT_EQ(static_cast<int>(c.error), c.code);
        const bilingual_str s{common::TransactionErrorString(c.error)};
        EXPECT_EQ(s.original, c.text) << c.code;
        EXPECT_EQ(s.translated, c.text) << c.code;
    }
}

TEST(MessagesTests, PSBTErrorTexts)
{
    struct Case {
        PSBTError error;
        int code;
        const char* text;
    };
    // Success comes last here, at 6, whereas TransactionError::OK is 0. A zero PSBTError therefore
    // means missing inputs, so the two enums can't share a test for zero.
    const Case cases[] = {
        {PSBTError::MissingInputs, 0, "Inputs missing or spent"},
        {PSBTError::SighashMismatch, 1, "Specified sighash value does not match value stored in PSBT"},
        {PSBTError::ExternalSignerNotFound, 2, "External signer not found"},
        {PSBTError::ExternalSignerFailed, 3, "External signer failed to sign"},
        {PSBTError::Unsupported, 4, "Signer does not support PSBT"},
        {PSBTError::Incomplete, 5, "Input needs additional signatures or other data"},
        {PSBTError::Ok, 6, "No errors"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error), c.code);
        const bilingual_str s{common::PSBTErrorString(c.error)};
        EXPECT_EQ(s.original, c.text) << c.code;
        EXPECT_EQ(s.translated, c.text) << c.code;
    }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the suffix matters.
// Each statement runs in a child process, and the pattern is matched against what that child
// writes to stderr.
TEST(MessagesDeathTest, CodesOutsideTheTablesStopTheProcess)
{
    // Code 8 is one past the last listed TransactionError, and -1 on the next line is one below
    // the first PSBTError, so both ends of the range are tried.
    EXPECT_DEATH(common::TransactionErrorString(static_cast<TransactionError>(8)), "Assertion `false' failed");
    EXPECT_DEATH(common::PSBTErrorString(static_cast<PSBTError>(-1)), "Assertion `false' failed");
    EXPECT_DEATH(common::FeeModeInfo({"x", static_cast<FeeMode>(3)}, "d"), "Assertion `false' failed");
}

TEST(MessagesTests, FeeReasonTexts)
{
    // Unlike the error enums, a code outside this table yields a text instead of stopping: 8, one
    // past the last reason, and -1 both give "Unknown".
    const std::vector<std::pair<int32_t, std::string>> cases{
        {0, "None"},
        {1, "Half Target 60% Threshold"},
        {2, "Target 85% Threshold"},
        {3, "Double Target 95% Threshold"},
        {4, "Conservative Double Target longer horizon"},
        {5, "Mempool Min Fee"},
        {6, "Fallback fee"},
        {7, "Minimum Required Fee"},
        {8, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(common::StringForFeeReason(static_cast<FeeReason>(code)), text) << code;
    }
}

TEST(MessagesTests, FeeModeNames)
{
    const auto& map{common::FeeModeMap()};
    // Stops the test here on a wrong size, since the indexing below would otherwise read past the
    // end. The order checked next is also the order in which the joined lists further down show
    // the names.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0], (std::pair<std::string, FeeMode>{"unset", FeeMode::Unset}));
    EXPECT_EQ(map[1], (std::pair<std::string, FeeMode>{"economical", FeeMode::Economical}));
    EXPECT_EQ(map[2], (std::pair<std::string, FeeMode>{"conservative", FeeMode::Conservative}));

    struct Case {
        const char* name;
        std::optional<FeeMode> mode;
    };
    // Matching ignores case but needs the whole name: a trailing space, a bare prefix such as
    // "econ" and an extra letter as in "economicalx" are all refused.
    const Case cases[] = {
        {"CONSERVATIVE", FeeMode::Conservative},
        {"Economical", FeeMode::Economical},
        {"unset", FeeMode::Unset},
        {"", std::nullopt},
        {"unset ", std::nullopt},
        {"econ", std::nullopt},
        {"economicalx", std::nullopt},
    };
    for (const auto& c : cases) {
        // A sentinel outside the list shows whether the output was written.
        FeeMode out{static_cast<FeeMode>(99)};
        EXPECT_EQ(common::FeeModeFromString(c.name, out), c.mode.has_value()) << c.name;
        // For a row without a mode the expected value becomes 99, so a failed lookup must also
        // leave the caller's variable untouched.
        EXPECT_EQ(out, c.mode.value_or(static_cast<FeeMode>(99))) << c.name;
    }

    EXPECT_EQ(common::FeeModes("|"), "unset|economical|conservative");
    EXPECT_EQ(common::InvalidEstimateModeErrorMessage(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
}

TEST(MessagesTests, FeeModesDetail)
{
    // The argument lands inside the parentheses after "no mode set". The spaces before the first
    // two line breaks are part of the expected text.
    EXPECT_EQ(common::FeeModesDetail("default is economical"),
              "unset, economical, conservative \n"
              "unset means no mode set (default is economical). \n"
              "economical estimates use a shorter time horizon, making them more\n"
              "responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a lower fee rate estimate.\n"
              "conservative estimates use a longer time horizon, making them\n"
              "less responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a higher fee rate estimate.\n");
}

TEST(MessagesTests, OptionMessages)
{
    struct Case {
        bilingual_str msg;
        const char* text;
    };
    // The helpers differ in who supplies the dash: "bind" and "maxtxfee" are passed bare and gain
    // one, while "-rpcbind" and "-mintxfee" already carry it and are printed unchanged.
    const Case cases[] = {
        {common::ResolveErrorMessage("bind", "x"), "Cannot resolve -bind address: 'x'"},
        {common::InvalidPortErrorMessage("-rpcbind", "1:99999"), "Invalid port specified in -rpcbind: '1:99999'"},
        {common::AmountErrorMessage("maxtxfee", "abc"), "Invalid amount for -maxtxfee=<amount>: 'abc'"},
        {common::AmountTooHighWarning("-mintxfee"), "-mintxfee is set very high!"},
        // The value is inserted as it is, format characters included.
        {common::AmountErrorMessage("paytxfee", "%s"), "Invalid amount for -paytxfee=<amount>: '%s'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.msg.original, c.text);
        // No translation hook is set, so both halves agree.
        EXPECT_EQ(c.msg.translated, c.text);
    }
}

TEST(ConstantsTests, MessageSigningMagic)
{
    // The length matters beyond the text: it is serialized in front of the prefix, so changing it
    // would change every message hash.
    ASSERT_EQ(MessageSigningMagic.size(), 24u);
    EXPECT_EQ(MessageSigningMagic, std::string("Veltrix Signed Message:\n"));

    // As a message hash writes it: the magic then the empty message, each as
    // a byte string, 26 bytes in all.
    DataStream ds;
    ds << MessageSigningMagic << std::string{};
    // 0x18 is 24, the length byte of the prefix, and the final zero byte is the length of the
    // empty message: 1 + 24 + 1 = 26. The count-and-character constructor is needed because a "\0"
    // literal would convert to an empty string.
    const std::string expected{std::string{"\x18"} + MessageSigningMagic + std::string(1, '\0')};
    ASSERT_EQ(ds.size(), 26u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ds.data()), ds.size()), expected);

    // Double SHA-256 computed with Python's hashlib over the same bytes; the
    // second message is 300 bytes of 'a', with the 3-byte length 0xfd 0x2c 0x01.
    HashWriter empty;
    empty << MessageSigningMagic << std::string{};
    EXPECT_EQ(empty.GetHash().GetHex(), "80ee71f47ecdfb6ec7f92a242e99af323ccb85eb633639e86555f468d694fdae");
    HashWriter longer;
    // A length up to 252 fits in one byte, so 300 exercises the longer form: the marker 0xfd, then
    // 0x012c with its low byte first.
    longer << MessageSigningMagic << std::string(300, 'a');
    EXPECT_EQ(longer.GetHash().GetHex(), "459c5f8c6a510490e27a730075489868e762b46bb89381e92e0b1e62de609019");
}

TEST(ConstantsTests, ProcessStartTimeIsInThePast)
{
    // Equality is accepted because a steady clock never goes back, yet two close readings can fall
    // on the same tick.
    EXPECT_LE(g_process_start_time, std::chrono::steady_clock::now());
}
