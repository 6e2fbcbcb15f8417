/*
 * Checks address validation, multisig creation, descriptor inspection and derivation, signer
 * listing and the help texts by calling the commands in-process through one RPC table. The table
 * is filled once during static initialization and shared by the tests, while each test gets a
 * fresh node context, argument store and master key from its fixture. Parameters travel as JSON
 * array text. Results are compared with values built directly from keys, scripts and descriptors,
 * and failures by their code and, in the tables of bad input, their exact message. The signer
 * tests add small shell scripts that play the signer program and are chosen through the -signer
 * argument.
 */
#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <pubkey.h>
#include <rpc/external_signer.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/fs.h>

#include <util/strencodings.h>

#include <json/univalue.h>

#include <lib/tempdir.h>

#include "rpc_call.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// A function-local static is built on first use, so the table exists by the time the registration
// below runs during static initialization.
CRPCTable& Table()
{
    static CRPCTable t;
    return t;
}
// The variable exists for its initializer, which registers both command groups once before main
// starts. Doing this in SetUp would register them again on the shared table for every test.
const bool g_registered = [] {
    RegisterOutputScriptRPCCommands(Table());
    RegisterSignerRPCCommands(Table());
    return true;
}();

using rpctest::Has;
using rpctest::Q;

class OutputScriptRpcTest : public ::testing::Test
{
protected:
    // Chain parameters and the warm-up flag are process-wide, so the network is selected anew for
    // each test and warm-up is ended only if it is still on. The seed is fixed, 32 bytes of 7,
    // which makes the master key and all addresses derived from it the same on every run.
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        node.args = &args;
        std::vector<std::byte> seed(32, std::byte{7});
        master.SetSeed(seed);
    }
    // The fixture's node goes along as the call's context; through node.args a command sees the
    // settings a test makes in args.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return rpctest::Call(Table(), method, params, &node);
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params = "[]")
    {
        return rpctest::Error(Table(), method, params, &node);
    }
    static std::string WithChecksum(const std::string& desc) { return desc + "#" + GetDescriptorChecksum(desc); }
    // The address of wpkh over master/0/pos, derived by hand.
    std::string WpkhAt(uint32_t pos) const
    {
        CExtKey k0, k;
        EXPECT_TRUE(master.Derive(k0, 0));
        EXPECT_TRUE(k0.Derive(k, pos));
        return EncodeDestination(WitnessV0KeyHash(k.key.GetPubKey()));
    }
    // Gives a repeatable, distinct key for each small i by filling the secret with the byte i + 1:
    // i = 0 gives 32 bytes of 1. The offset avoids the all-zero secret, which is not a valid key.
    // Keep i below 254, since 32 bytes of 255 exceed the curve order.
    static std::string CompressedKey(int i)
    {
        CKey k;
        std::vector<unsigned char> secret(32, static_cast<unsigned char>(i + 1));
        k.Set(secret.begin(), secret.end(), true);
        return HexStr(k.GetPubKey());
    }

    // Declared first, so it is built before the other members and destroyed after them.
    SigningContextHolder signing;
    // Declared before node, which holds a pointer to it, so it outlives node on destruction.
    ArgsManager args;
    node::NodeContext node;
    CExtKey master;
};

TEST_F(OutputScriptRpcTest, ValidateAddressDescribesEveryKind)
{
    CKey key;
    key.MakeNewKey(true);
    const CPubKey pub = key.GetPubKey();
    // A 1-of-1 multisig script serves as the content of both script hash kinds, the plain and the
    // witness one.
    const CScript ms = GetScriptForMultisig(1, {pub});
    struct Row {
        CTxDestination dest;
        std::vector<std::string> keys;
    };
    // These three members open every valid answer. The comparison with get_keys() below also fixes
    // the order of the members, so the extra names must be listed in the order the command emits
    // them.
    const std::vector<std::string> base{"isvalid", "address", "scriptPubKey"};
    auto with = [&](std::vector<std::string> more) {
        auto k = base;
        k.insert(k.end(), more.begin(), more.end());
        return k;
    };
    // Only the witness kinds with a key, script or taproot program are expected to carry the
    // version and program members; the anchor address is expected to show just the two flags.
    const std::vector<Row> rows{
        {PKHash(pub), with({"isscript", "iswitness"})},
        {ScriptHash(ms), with({"isscript", "iswitness"})},
        {WitnessV0KeyHash(pub), with({"isscript", "iswitness", "witness_version", "witness_program"})},
        {WitnessV0ScriptHash(ms), with({"isscript", "iswitness", "witness_version", "witness_program"})},
        {WitnessV1Taproot(XOnlyPubKey(pub)), with({"isscript", "iswitness", "witness_version", "witness_program"})},
        {PayToAnchor(), with({"isscript", "iswitness"})},
    };
    for (const Row& r : rows) {
        const std::string addr = EncodeDestination(r.dest);
        const UniValue v = Call("validateaddress", "[" + Q(addr) + "]");
        EXPECT_EQ(v.get_keys(), r.keys) << addr;
        EXPECT_TRUE(v["isvalid"].get_bool());
        EXPECT_EQ(v["address"].get_str(), addr);
        EXPECT_EQ(v["scriptPubKey"].get_str(), HexStr(GetScriptForDestination(r.dest)));
    }
    // The program is reported in hex, two digits per byte: the 32-byte taproot output key gives 64
    // characters and the 20-byte key hash below gives 40.
    const UniValue tr = Call("validateaddress", "[" + Q(EncodeDestination(WitnessV1Taproot(XOnlyPubKey(pub)))) + "]");
    EXPECT_EQ(tr["witness_version"].get_int<int>(), 1);
    EXPECT_EQ(tr["witness_program"].get_str().size(), 64U);
    const UniValue wpkh = Call("validateaddress", "[" + Q(EncodeDestination(WitnessV0KeyHash(pub))) + "]");
    EXPECT_FALSE(wpkh["isscript"].get_bool());
    EXPECT_EQ(wpkh["witness_program"].get_str().size(), 40U);

    // Upper case decodes and comes back canonical.
    std::string canonical = EncodeDestination(WitnessV0KeyHash(pub));
    std::string upper = canonical;
    for (char& c : upper) c = std::toupper(static_cast<unsigned char>(c));
    EXPECT_EQ(Call("validateaddress", "[" + Q(upper) + "]")["address"].get_str(), canonical);

    // A typo is located; invalid answers hold exactly three members.
    std::string typo = canonical;
    // Both q and p belong to the bech32 alphabet, so the changed text has no illegal character and
    // the checksum has to reveal the error. Choosing by the present character guarantees a real
    // change.
    typo[10] = typo[10] == 'q' ? 'p' : 'q';
    const UniValue bad = Call("validateaddress", "[" + Q(typo) + "]");
    EXPECT_EQ(bad.get_keys(), (std::vector<std::string>{"isvalid", "error_locations", "error"}));
    EXPECT_FALSE(bad["isvalid"].get_bool());
    // Locations count from zero over the whole address string, so the index changed above comes
    // back as it is.
    EXPECT_EQ(bad["error_locations"].write(), "[10]");
    EXPECT_FALSE(bad["error"].get_str().empty());
    // The main network's address is not one of this network.
    SelectParams(ChainType::MAIN);
    // Encoding follows the selected network. The switch back to regtest has to come before the
    // call, or the address would be decoded under the parameters that produced it and pass as
    // valid.
    const std::string main_addr = EncodeDestination(WitnessV0KeyHash(pub));
    SelectParams(ChainType::REGTEST);
    EXPECT_FALSE(Call("validateaddress", "[" + Q(main_addr) + "]")["isvalid"].get_bool());
}

TEST_F(OutputScriptRpcTest, CreateMultisigLimitsTypesAndDescriptors)
{
    // Builds the JSON array of n compressed keys starting at number first; keys(2) gives keys 0
    // and 1. Equal arguments give equal text, so calls that differ only in address type can be
    // compared.
    auto keys = [](int n, int first = 0) {
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + Q(CompressedKey(first + i));
        return s + "]";
    };
    CKey ukey;
    // False asks for an uncompressed key, whose public key takes 65 bytes instead of 33. Witness
    // scripts do not accept such keys.
    ukey.MakeNewKey(false);
    const std::string uncompressed = HexStr(ukey.GetPubKey());

    const UniValue legacy = Call("createmultisig", "[2," + keys(2) + "]");
    EXPECT_EQ(legacy.get_keys(), (std::vector<std::string>{"address", "redeemScript", "descriptor"}));
    const UniValue bech = Call("createmultisig", "[2," + keys(2) + ",\"bech32\"]");
    const UniValue wrapped = Call("createmultisig", "[2," + keys(2) + ",\"p2sh-segwit\"]");
    // The address type changes how the script is wrapped, not the script: the three answers must
    // share one redeemScript.
    EXPECT_EQ(bech["redeemScript"].get_str(), legacy["redeemScript"].get_str());
    EXPECT_EQ(wrapped["redeemScript"].get_str(), legacy["redeemScript"].get_str());
    const std::vector<unsigned char> rs = *TryParseHex<unsigned char>(legacy["redeemScript"].get_str());
    const CScript redeem(rs.begin(), rs.end());
    EXPECT_EQ(legacy["address"].get_str(), EncodeDestination(ScriptHash(redeem)));
    EXPECT_EQ(bech["address"].get_str(), EncodeDestination(WitnessV0ScriptHash(redeem)));
    // The wrapped form hashes twice: the redeem script goes into a witness script hash output, and
    // the script of that output is then hashed for the outer address.
    EXPECT_EQ(wrapped["address"].get_str(), EncodeDestination(ScriptHash(GetScriptForDestination(WitnessV0ScriptHash(redeem)))));
    // Each descriptor parses back to the address's script.
    for (const UniValue* r : {&legacy, &bech, &wrapped}) {
        FlatSigningProvider provider;
        std::string error;
        // The final argument demands a checksum, so this also shows that the returned descriptor
        // carries a valid one. These descriptors have no range, so expanding at position 0 gives
        // their one script.
        const auto descs = ParseDescriptor((*r)["descriptor"].get_str(), provider, error, true);
        ASSERT_EQ(descs.size(), 1U) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(descs[0]->Expand(0, provider, scripts, out));
        EXPECT_EQ(scripts, std::vector<CScript>{GetScriptForDestination(DecodeDestination((*r)["address"].get_str()))});
    }

    // An uncompressed key forces legacy and warns, unless legacy was asked.
    const std::string mixed = "[" + Q(CompressedKey(0)) + "," + Q(uncompressed) + "]";
    const UniValue forced = Call("createmultisig", "[1," + mixed + ",\"bech32\"]");
    EXPECT_EQ(forced["warnings"].write(), "[\"Unable to make chosen address type, please ensure no uncompressed public keys are present.\"]");
    // The index of the variant tells which kind of destination the address decodes to; here it
    // must be a script hash although bech32 was requested.
    EXPECT_EQ(DecodeDestination(forced["address"].get_str()).index(), CTxDestination(ScriptHash()).index());
    EXPECT_FALSE(Has(Call("createmultisig", "[1," + mixed + "]"), "warnings"));

    // Fifteen is the most compressed keys that fit the 520-byte limit of a P2SH redeem script.
    // Each key takes 34 bytes with its push, so 1 + 15 * 34 + 1 + 1 = 513 bytes, while sixteen
    // keys give the 547 refused in the table below.
    EXPECT_EQ(Call("createmultisig", "[1," + keys(15) + "]")["redeemScript"].get_str().size(), 513U * 2);
    // Small number opcodes end at 16, so the key count 20 needs two bytes: 1 + 680 + 2 + 1 = 684
    // bytes, or 1368 hex digits. The 520-byte limit does not apply here because the script is
    // revealed in the witness.
    EXPECT_EQ(Call("createmultisig", "[1," + keys(20) + ",\"bech32\"]")["redeemScript"].get_str().size(), (1U + 20 * 34 + 2 + 1) * 2);
    EXPECT_FALSE(Call("createmultisig", "[1," + keys(20) + ",\"p2sh-segwit\"]")["address"].get_str().empty());

    // Early rows carry several faults at once, so the error that comes back shows which check runs
    // first. The first has a bad key, an unknown type and a required count of 0, and must report
    // the key. The key of 02 and 64 zeros has the right length but names no point on the curve.
    const std::vector<std::tuple<std::string, int, std::string>> rows{
        // Key errors come first, then the type, then the counts.
        {"[0,[\"zz\"],\"unknown\"]", -5, "Pubkey \"zz\" must be a hex string"},
        {"[0,[\"0202\"],\"unknown\"]", -5, "Pubkey \"0202\" must have a length of either 33 or 65 bytes"},
        {"[0,[\"02" + std::string(64, '0') + "\"]]", -5, "Pubkey \"02" + std::string(64, '0') + "\" must be cryptographically valid."},
        {"[0," + keys(1) + ",\"unknown\"]", -5, "Unknown address type 'unknown'"},
        {"[0," + keys(1) + ",\"Legacy\"]", -5, "Unknown address type 'Legacy'"},
        {"[0," + keys(1) + ",\"bech32m\"]", -5, "createmultisig cannot create bech32m multisig addresses"},
        {"[0," + keys(1) + "]", -8, "a multisignature address must require at least one key to redeem"},
        {"[3," + keys(2) + "]", -8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {"[1," + keys(21) + ",\"bech32\"]", -8, "Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {"[1," + keys(16) + "]", -8, "redeemScript exceeds size limit: 547 > 520"},
    };
    for (const auto& [params, code, message] : rows) {
        EXPECT_EQ(Error("createmultisig", params), std::make_pair(code, message)) << params;
    }
}

TEST_F(OutputScriptRpcTest, DescriptorInfoAndDerivation)
{
    // The public form can derive the unhardened children used here but no hardened ones, which the
    // last row of the error table relies on.
    const std::string xpub = EncodeExtPubKey(master.Neuter());
    const std::string xprv = EncodeExtKey(master);
    const std::string ranged = "wpkh(" + xpub + "/0/*)";

    const UniValue info = Call("getdescriptorinfo", "[" + Q(ranged) + "]");
    EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"descriptor", "checksum", "isrange", "issolvable", "hasprivatekeys"}));
    EXPECT_EQ(info["descriptor"].get_str(), WithChecksum(ranged));
    EXPECT_EQ(info["checksum"].get_str(), GetDescriptorChecksum(ranged));
    EXPECT_TRUE(info["isrange"].get_bool());
    EXPECT_FALSE(info["hasprivatekeys"].get_bool());
    // A correct checksum in the input changes nothing in the answer, while a wrong one is refused.
    EXPECT_EQ(Call("getdescriptorinfo", "[" + Q(WithChecksum(ranged)) + "]").write(), info.write());
    EXPECT_EQ(Error("getdescriptorinfo", "[" + Q(ranged + "#aaaaaaaa") + "]").first, -5);

    // Private keys: public form out, checksum over the text given.
    const std::string priv = "wpkh(" + xprv + "/0/*)";
    const UniValue pinfo = Call("getdescriptorinfo", "[" + Q(priv) + "]");
    EXPECT_EQ(pinfo["descriptor"].get_str(), WithChecksum(ranged));
    EXPECT_EQ(pinfo["checksum"].get_str(), GetDescriptorChecksum(priv));
    EXPECT_NE(pinfo["checksum"].get_str(), GetDescriptorChecksum(ranged));
    EXPECT_TRUE(pinfo["hasprivatekeys"].get_bool());

    // The part <0;1> stands for two descriptors that differ in that step. The expansion lists both
    // in order, and the descriptor member holds the first of them.
    const std::string multipath = "wpkh(" + xpub + "/<0;1>/*)";
    const UniValue minfo = Call("getdescriptorinfo", "[" + Q(multipath) + "]");
    EXPECT_EQ(minfo["multipath_expansion"].write(), "[" + Q(WithChecksum(ranged)) + "," + Q(WithChecksum("wpkh(" + xpub + "/1/*)")) + "]");
    EXPECT_EQ(minfo["descriptor"].get_str(), WithChecksum(ranged));

    const std::string d = Q(WithChecksum(ranged));
    // A single number is the inclusive end of a range from 0, so 2 yields three addresses, and
    // [5,5] yields just position 5.
    EXPECT_EQ(Call("deriveaddresses", "[" + d + ",2]").write(), "[" + Q(WpkhAt(0)) + "," + Q(WpkhAt(1)) + "," + Q(WpkhAt(2)) + "]");
    EXPECT_EQ(Call("deriveaddresses", "[" + d + ",[5,5]]").write(), "[" + Q(WpkhAt(5)) + "]");
    // An explicit null counts as a given range covering position 0 alone. Leaving the argument out
    // is an error for a ranged descriptor, and null with an un-ranged one is refused too, as the
    // table below shows.
    EXPECT_EQ(Call("deriveaddresses", "[" + d + ",null]").write(), "[" + Q(WpkhAt(0)) + "]");
    // A multipath descriptor answers with one array per path, so two[0][1] is path 0 at position
    // 1.
    const UniValue two = Call("deriveaddresses", "[" + Q(WithChecksum(multipath)) + ",[0,1]]");
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].size(), 2U);
    EXPECT_EQ(two[1].size(), 2U);
    EXPECT_EQ(two[0][1].get_str(), WpkhAt(1));

    // combo() of one key: the bare key script is skipped.
    const std::string pubhex = HexStr(master.key.GetPubKey());
    const UniValue combo = Call("deriveaddresses", "[" + Q(WithChecksum("combo(" + pubhex + ")")) + "]");
    // For a compressed key combo() stands for pk, pkh, wpkh and sh(wpkh). The first has no
    // address, which leaves three.
    EXPECT_EQ(combo.size(), 3U);

    const std::string fixed = Q(WithChecksum("wpkh(" + pubhex + ")"));
    const std::string hardened = Q(WithChecksum("wpkh(" + xpub + "/0h/*)"));
    // Both ends of a range count, so [0,1000000] asks for 1,000,001 positions. The hardened row
    // fails because its descriptor holds only the xpub.
    const std::vector<std::tuple<std::string, int, std::string>> rows{
        {"[" + Q(ranged) + ",1]", -5, "Missing checksum"},
        {"[" + d + ",-1]", -8, "End of range is too high"},
        {"[" + d + ",[0,1000000]]", -8, "Range is too large"},
        {"[" + d + ",[2,1]]", -8, "Range specified as [begin,end] must not have begin after end"},
        {"[" + d + ",\"x\"]", -8, "Range must be specified as end or as [begin,end]"},
        {"[" + d + "]", -8, "Range must be specified for a ranged descriptor"},
        {"[" + fixed + ",null]", -8, "Range should not be specified for an un-ranged descriptor"},
        {"[" + Q(WithChecksum("pk(" + pubhex + ")")) + "]", -5, "Descriptor does not have a corresponding address"},
        {"[" + hardened + ",1]", -5, "Cannot derive script without private keys"},
    };
    for (const auto& [params, code, message] : rows) {
        EXPECT_EQ(Error("deriveaddresses", params), std::make_pair(code, message)) << params;
    }
    // No error text shows a private key.
    const auto [code, message] = Error("deriveaddresses", "[" + Q(priv + "#00000000") + ",1]");
    EXPECT_EQ(code, -5);
    EXPECT_EQ(message.find(xprv), std::string::npos);
}

// A signer program written for the test: prints its answer (or exits 3).
class SignerRpcTest : public OutputScriptRpcTest
{
protected:
    // Writes body as an executable shell script and returns its path. The counter keeps the file
    // names distinct within a test. The file must be closed before it is run, so that its text is
    // flushed and it is no longer open for writing.
    std::string Program(const std::string& body)
    {
        const fs::path p = dir.path() / fs::PathFromUtf8("signer" + std::to_string(++count) + ".sh");
        std::ofstream f{p};
        f << "#!/bin/sh\n" << body << "\n";
        f.close();
        chmod(fs::PathToUtf8(p).c_str(), 0755);
        return fs::PathToUtf8(p);
    }
    // Node.args points at args, so the next call picks up the program; a later Use replaces the
    // earlier one.
    void Use(const std::string& program) { args.ForceSetArg("-signer", program); }
    testlib::TempDir dir;
    int count{0};
};

TEST_F(SignerRpcTest, ListsTheDevicesTheProgramReports)
{
    // Must run before the first Use, while -signer is still unset.
    EXPECT_EQ(Error("enumeratesigners"), std::make_pair(-1, std::string("Error: restart veltrixd with -signer=<cmd>")));

    Use(Program("echo '[]'"));
    EXPECT_EQ(Call("enumeratesigners").write(), "{\"signers\":[]}");

    // No model gives an empty name; a repeated fingerprint skips that entry only.
    Use(Program("echo '[{\"fingerprint\":\"00000001\",\"model\":\"one\"},{\"fingerprint\":\"00000002\"},"
                "{\"fingerprint\":\"00000001\",\"model\":\"again\"},{\"fingerprint\":\"00000003\",\"model\":\"three\"}]'"));
    EXPECT_EQ(Call("enumeratesigners").write(),
              "{\"signers\":[{\"fingerprint\":\"00000001\",\"name\":\"one\"},{\"fingerprint\":\"00000002\",\"name\":\"\"},"
              "{\"fingerprint\":\"00000003\",\"name\":\"three\"}]}");

    // One entry with an error fails the whole call, even though a usable device precedes it. The
    // path is kept in a variable because the message quotes it.
    const std::string failing = Program("echo '[{\"fingerprint\":\"00000001\"},{\"error\":\"device locked\"}]'");
    Use(failing);
    EXPECT_EQ(Error("enumeratesigners"), std::make_pair(-1, "'" + failing + "' error: device locked"));

    // A nonzero exit status is a failure of its own; the message has to name the status.
    const std::string exits = Program("echo oops >&2; exit 3");
    Use(exits);
    const auto [code, message] = Error("enumeratesigners");
    EXPECT_EQ(code, -1);
    EXPECT_NE(message.find("returned 3"), std::string::npos) << message;
}

TEST_F(OutputScriptRpcTest, HelpShowsSummaryArgumentsResultAndExamplesInOrder)
{
    JSONRPCRequest req;
    for (const std::string name : {"validateaddress", "createmultisig", "deriveaddresses", "getdescriptorinfo", "enumeratesigners"}) {
        const std::string help = Table().help(name, req);
        const size_t args_at = help.find("Arguments:");
        const size_t result_at = help.find("Result");
        const size_t examples_at = help.find("Examples:");
        EXPECT_NE(result_at, std::string::npos) << name;
        EXPECT_NE(examples_at, std::string::npos) << name;
        // A command without parameters has no Arguments section, so the order is checked only
        // where one was found.
        if (args_at != std::string::npos) { EXPECT_LT(args_at, result_at) << name; }
        EXPECT_LT(result_at, examples_at) << name;
        EXPECT_NE(help.find("> veltrix-cli " + name), std::string::npos) << name;
    }
    EXPECT_NE(Table().help("createmultisig", req).find("Creates a multi-signature address with n signatures of m keys required."), std::string::npos);
    // An empty command name asks for the listing of all commands, grouped under category headings.
    const std::string listing = Table().help("", req);
    const size_t util_at = listing.find("== Util ==");
    const size_t signer_at = listing.find("== Signer ==");
    ASSERT_NE(util_at, std::string::npos);
    ASSERT_NE(signer_at, std::string::npos);
    ASSERT_LT(signer_at, util_at);
    // The leading newline ties the match to the start of a line. The command has to lie between
    // the two headings; if it were absent, find would return npos and the upper bound would fail.
    EXPECT_GT(listing.find("\nenumeratesigners"), signer_at);
    EXPECT_LT(listing.find("\nenumeratesigners"), util_at);
    for (const std::string name : {"createmultisig", "deriveaddresses", "getdescriptorinfo", "validateaddress"}) {
        EXPECT_GT(listing.find("\n" + name + " "), util_at) << name;
    }
}

} // namespace
