// The child-process JSON runner and the external-signer client, driven by a
// stand-in signer program under test/data/external_signer.
#include <common/run_command.h>
#include <external_signer.h>
#include <psbt.h>

#include <util/strencodings.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string SIGNER = std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py";

// Turns an outcome into text, so one EXPECT_EQ checks both that something was thrown and what it
// said. If nothing is thrown, the comparison fails against "no exception". Anything not derived
// from std::exception passes through to the test framework.
std::string Thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(RunCommandParseJSON, FirstLineOfOutputAndFailures)
{
    // An empty command gives a null value, not an error.
    EXPECT_TRUE(RunCommandParseJSON({}).is_null());
    // The child prints two JSON lines and only the first is parsed, so "b" is absent from the
    // result.
    const UniValue two = RunCommandParseJSON({"sh", "-c", "printf '{\"a\":1}\\n{\"b\":2}\\n'"});
    EXPECT_EQ(two.find_value("a").get_int<int>(), 1);
    EXPECT_TRUE(two.find_value("b").is_null());
    // The line need not end in a newline; end of output closes it as well.
    EXPECT_EQ(RunCommandParseJSON({"sh", "-c", "printf '[1,2]'"}).size(), 2u);
    // The empty first line is what gets parsed, so the valid "{}" after it does not help. A child
    // that prints nothing ends in the same message, with no text after the colon.
    EXPECT_EQ(Thrown([] { RunCommandParseJSON({"sh", "-c", "printf '\\n{}'"}); }), "Unable to parse JSON: ");
    EXPECT_EQ(Thrown([] { RunCommandParseJSON({"sh", "-c", "true"}); }), "Unable to parse JSON: ");
    // A non-zero exit status wins over valid JSON on standard output. The message joins the
    // arguments with plain spaces, so the single argument "a b" reads like two, and it quotes only
    // the first line of standard error, newline included.
    EXPECT_EQ(Thrown([] { RunCommandParseJSON({"sh", "-c", "echo '{}'; printf 'bad one\\nbad two\\n' >&2; exit 3", "a b"}); }),
              "RunCommandParseJSON error: process(sh -c echo '{}'; printf 'bad one\\nbad two\\n' >&2; exit 3 a b) returned 3: bad one\n");
    // One byte of input reaches the child, then end of file.
    EXPECT_EQ(RunCommandParseJSON({"sh", "-c", "printf '\"%s\"' \"$(od -An -c)\""}, "x").get_str().find('x') != std::string::npos, true);
    // More than the first read buffer is read before the line is taken.
    const UniValue big = RunCommandParseJSON({"sh", "-c", "printf '\"'; head -c 20000 /dev/zero | tr '\\0' a; printf '\"'"});
    EXPECT_EQ(big.get_str().size(), 20000u);
    // A program that cannot be started surfaces as the subprocess library's own exception type,
    // unlike a child that ran and returned a failure status.
    EXPECT_THROW(RunCommandParseJSON({"/nonexistent/signer"}), subprocess::CalledProcessError);
}

TEST(ExternalSigner, Enumerate)
{
    std::vector<ExternalSigner> signers;
    ASSERT_TRUE(ExternalSigner::Enumerate(SIGNER + " ok", signers, "main"));
    // The repeated fingerprint is skipped; later devices still count.
    ASSERT_EQ(signers.size(), 3u);
    EXPECT_EQ(signers[0].m_fingerprint, "00000001");
    EXPECT_EQ(signers[0].m_name, "trezor_t");
    EXPECT_EQ(signers[1].m_name, "");
    EXPECT_EQ(signers[2].m_name, ""); // a model that is not a string
    // A second call with the vector already filled still leaves three entries, so results do not
    // pile up across calls.
    ASSERT_TRUE(ExternalSigner::Enumerate(SIGNER + " ok", signers, "main"));
    EXPECT_EQ(signers.size(), 3u);

    std::vector<ExternalSigner> none;
    EXPECT_EQ(Thrown([&] { ExternalSigner::Enumerate(SIGNER + " error", none, "main"); }), "'" + SIGNER + " error' error: no device");
    EXPECT_EQ(Thrown([&] { ExternalSigner::Enumerate(SIGNER + " notarray", none, "main"); }),
              "'" + SIGNER + " notarray' received invalid response, expected array of signers");
    EXPECT_EQ(Thrown([&] { ExternalSigner::Enumerate(SIGNER + " badjson", none, "main"); }), "Unable to parse JSON: this is not json");
    EXPECT_EQ(Thrown([&] { ExternalSigner::Enumerate(SIGNER + " exit3", none, "main"); }),
              "RunCommandParseJSON error: process(python3 " + std::string(VELTRIX_TEST_DATA_DIR) +
                  "/external_signer/signer.py exit3 enumerate) returned 3: device unplugged\n");
    // None of the four failing calls may leave a partial entry in the caller's vector.
    EXPECT_TRUE(none.empty());
}

TEST(ExternalSigner, DisplayAddressAndDescriptors)
{
    ExternalSigner signer({"python3", std::string(VELTRIX_TEST_DATA_DIR) + "/external_signer/signer.py", "ok"}, "regtest",
                          "00000001", "");
    const UniValue shown = signer.DisplayAddress("wpkh(02aa)#checksum");
    EXPECT_EQ(shown.find_value("address").get_str(), "wpkh(02aa)#checksum");
    // The reply's "args" list is compared as a whole, which fixes the order: global options first,
    // then the command and its own option. The negative account must arrive as the text "-1".
    const UniValue desc = signer.GetDescriptors(-1);
    const auto& args = desc.find_value("args").get_values();
    std::vector<std::string> got;
    for (const auto& a : args) got.push_back(a.get_str());
    EXPECT_EQ(got, (std::vector<std::string>{"--fingerprint", "00000001", "--chain", "regtest", "getdescriptors", "--account", "-1"}));
    EXPECT_EQ(desc.find_value("receive").size(), 1u);
}

class ExternalSignerSign : public ::testing::Test
{
protected:
    PartiallySignedTransaction psbt;
    void SetUp() override
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), 0));
        tx.vout.emplace_back(1000, CScript() << OP_1);
        psbt = PartiallySignedTransaction(tx);
        KeyOriginInfo origin;
        origin.fingerprint[3] = 0x01;
        origin.path = {1};
        // The origin is stored only in the Taproot map, so a fingerprint match in these tests
        // depends on Taproot derivations being searched.
        psbt.inputs[0].taproot_bip32_derivs[XOnlyPubKey{std::vector<unsigned char>(32, 7)}] = {{}, origin};
    }
    ExternalSigner Signer(const std::string& mode, const std::string& fingerprint = "00000001") const
    {
        return ExternalSigner({"python3", std::string(VELTRIX_TEST_DATA_DIR) + "/external_signer/signer.py", mode}, "main",
                              fingerprint, "");
    }
    // Serialized form in base64, used to compare whole PSBTs and to build the mismatch message,
    // which ends with this same text.
    std::string Bytes64(const PartiallySignedTransaction& p) const
    {
        DataStream s;
        p.Serialize(s);
        return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
    }
};

TEST_F(ExternalSignerSign, SignedReplyIsMergedIntoTheCallersPsbt)
{
    std::string error;
    ASSERT_TRUE(Signer("ok").SignTransaction(psbt, error)) << error;
    ASSERT_EQ(psbt.unknown.size(), 1u);
    EXPECT_EQ(psbt.unknown.begin()->second, (std::vector<unsigned char>{'s', 'i', 'g', 'n', 'e', 'd'}));
    EXPECT_EQ(psbt.inputs[0].taproot_bip32_derivs.size(), 1u); // merged, not swapped

    // Capital hex matches like lower case.
    PartiallySignedTransaction upper;
    // The first signing added an entry to psbt, so it is rebuilt before being copied into upper.
    SetUp();
    upper = psbt;
    // A byte with letters in its hex form is needed here: 0xab is matched against "000000AB",
    // while 0x01 would look the same in either case.
    upper.inputs[0].taproot_bip32_derivs.begin()->second.second.fingerprint[3] = 0xab;
    EXPECT_TRUE(Signer("ok", "000000AB").SignTransaction(upper, error)) << error;
}

TEST_F(ExternalSignerSign, RefusalsLeaveThePsbtUnchanged)
{
    const std::string before = Bytes64(psbt);
    struct Case {
        std::string mode, fingerprint, error;
    };
    // The first two cases fail on the fingerprint; "0000001" is one digit short and must not be
    // padded into a match. The other four have a matching fingerprint and fail on what the signer
    // answers.
    const std::vector<Case> cases{
        {"ok", "00000009", "Signer fingerprint 00000009 does not match any of the inputs:\n" + before},
        {"ok", "0000001", "Signer fingerprint 0000001 does not match any of the inputs:\n" + before},
        {"error", "00000001", "device refused"},
        {"nopsbt", "00000001", "Unexpected result from signer"},
        {"badpsbt", "00000001", "TX decode failed Separator is missing at the end of the global map: iostream error"},
        {"othertx", "00000001", "Signer returned a PSBT of another transaction"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Signer(c.mode, c.fingerprint).SignTransaction(psbt, error)) << c.mode;
        EXPECT_EQ(error, c.error) << c.mode;
        // Checked inside the loop because all cases share one psbt; a change made by one refusal
        // would otherwise carry into the next.
        EXPECT_EQ(Bytes64(psbt), before) << c.mode;
    }
    std::string error;
    // Unparsable output and a failing exit status come out of SignTransaction as exceptions, not
    // as a false return with error filled in, so callers must handle both routes.
    EXPECT_EQ(Thrown([&] { Signer("badjson").SignTransaction(psbt, error); }), "Unable to parse JSON: this is not json");
    EXPECT_NE(Thrown([&] { Signer("exit3").SignTransaction(psbt, error); }).find("returned 3: device unplugged\n"), std::string::npos);
    EXPECT_EQ(Bytes64(psbt), before);
}

} // namespace
