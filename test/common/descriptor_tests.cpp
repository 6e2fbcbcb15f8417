// Vectors: the keys are those of BIP32 test vector 1 (test/data/common/bip32.json);
// the three tr() rows without a derivation are BIP341's wallet test vectors
// (scriptPubKey cases 0, 1 and 5, /work/shared/vectors/taproot-wallet.json).
// Every other expected script and checksum was computed independently
// (Python hashlib plus a plain secp256k1 implementation) and is written out.
#include <script/descriptor.h>

#include <addresstype.h>
#include <base58.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <musig.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/strencodings.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Extended keys, private keys and addresses are written with network-specific prefixes, so the
// descriptor tests need a selected chain.
class DescriptorTest : public testlib::MainNetTest
{
};

// K1 is the public key of XPUB0: its hash starts with 3442193e, the fingerprint shown in the
// normalized rows below. In byte order the three keys run K1, K3, K2, which matters wherever keys
// are sorted.
const std::string K1 = "0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2";
const std::string K2 = "035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56";
const std::string K3 = "03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c";
const std::string XPUB3 = "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5"; // m/0h/1/2h
// The child of XPUB3 at step 2. The cache tests rely on this pair: XPUB3 follows the last hardened
// step and XPUB4 is the parent of the wildcard.
const std::string XPUB4 = "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7fe5JnJ7dh8zL4fiyLHV"; // m/0h/1/2h/2
// XPRV0 and XPUB0 are the same node in private and public form. Paths with hardened steps can be
// expanded from the first but not from the second.
const std::string XPRV0 = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
const std::string XPUB0 = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
// The key reached at the end of the long path. Several ways of writing that path must all lead to
// it.
const std::string PF = "022a471424da5e657499d1ff51cb43c47481a03b1e77f951fe64cec9f5a48f7011"; // m/0h/1/2h/2/1000000000

// One descriptor with its expected scripts and text forms. An empty text field means "same as the
// form it is based on", so rows spell out just what differs.
struct Row {
    std::string desc;
    // Position put in place of the wildcard. Descriptors without one use 0.
    int pos;
    // Hex of the scripts in the order Expand returns them. All kinds in the table give one script
    // except combo().
    std::vector<std::string> scripts;
    std::string pub;        // public text when it differs from desc
    std::string normalized; // when it differs from the public text
    std::string compat;     // when it differs from the public text
    std::string checksum;   // of the public text
};

const std::vector<Row> ROWS = {
    {"pk(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"210339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2ac"}, "", "", "", "z4s09j9j"},
    {"pk(0439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281)", 0, {"410439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281ac"}, "", "", "", "8rc3awkj"},
    {"pkh(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"76a9143442193e1bb70916e914552172cd4e2dbc9df81188ac"}, "", "", "", "nqmpmlk2"},
    {"wpkh(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"00143442193e1bb70916e914552172cd4e2dbc9df811"}, "", "", "", "n4zlmrkg"},
    {"combo(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"210339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2ac", "76a9143442193e1bb70916e914552172cd4e2dbc9df81188ac", "00143442193e1bb70916e914552172cd4e2dbc9df811", "a914f2c6272a69e900a6c703ce55cede85dce4544dc087"}, "", "", "", "4xlcgntu"},
    {"combo(0439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281)", 0, {"410439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281ac", "76a9146780fb7befcd9e2c8fcf4d65c2a0088bec09683c88ac"}, "", "", "", "rsjnaqpy"},
    {"sh(wpkh(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2))", 0, {"a914f2c6272a69e900a6c703ce55cede85dce4544dc087"}, "", "", "", "l2x2sa9v"},
    {"multi(1,0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56)", 0, {"51210339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c221035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc5652ae"}, "", "", "", "u6nxezfk"},
    {"sortedmulti(1,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56,0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"51210339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c221035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc5652ae"}, "", "", "", "7qcez72m"},
    {"sh(multi(2,0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56,03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c))", 0, {"a91422cda3993f6205fb25d01e5fb36c39916478230187"}, "", "", "", "5awyarw9"},
    {"wsh(sortedmulti(2,03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56,0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2))", 0, {"00202205b7bbc2f337adbdb788e820b60eee8b8b09c634953d8977487885de8bd38d"}, "", "", "", "pucy389d"},
    {"sh(wsh(pkh(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)))", 0, {"a91473e61844a5f3c37085f7348549c3293ce2489e2887"}, "", "", "", "uszqw52m"},
    {"wpkh(xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", 1000000000, {"0014d69aa102255fed74378278c7812701ea641fdf32"}, "", "", "", "k486r7lk"},
    {"pkh(xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi/0'/1/2'/2/1000000000)", 0, {"76a914d69aa102255fed74378278c7812701ea641fdf3288ac"}, "pkh(xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8/0'/1/2'/2/1000000000)", "pkh([3442193e/0h/1/2h]xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/1000000000)", "", "425rx5ew"},
    {"pkh(xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi/0h/1/2h/2/*)", 1000000000, {"76a914d69aa102255fed74378278c7812701ea641fdf3288ac"}, "pkh(xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8/0h/1/2h/2/*)", "pkh([3442193e/0h/1/2h]xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", "pkh(xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8/0'/1/2'/2/*)", "3z2znlen"},
    {"wpkh([d34db33f/84h/0h/0h]xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", 1000000000, {"0014d69aa102255fed74378278c7812701ea641fdf32"}, "", "", "wpkh([d34db33f/84'/0'/0']xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", "6fslrlmu"},
    {"wpkh([d34db33f/84'/0'/0']xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", 1000000000, {"0014d69aa102255fed74378278c7812701ea641fdf32"}, "", "wpkh([d34db33f/84h/0h/0h]xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*)", "", "fc0qe9vl"},
    {"rawtr(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2)", 0, {"512039a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2"}, "", "", "", "86pkem0f"},
    {"tr(d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d)", 0, {"512053a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343"}, "", "", "", "zd5eym6u"},
    {"tr(187791b6f712a8ea41c8ecdd0ee77fab3e85263b37e1ec18a3651926b3a6cf27,pk(d85a959b0290bf19bb89ed43c916be835475d013da4b362117393e25a48229b8))", 0, {"5120147c9c57132f6e7ecddba9800bb0c4449251c92a1e60371ee77557b6620f3ea3"}, "", "", "", "3w24npnx"},
    {"tr(e0dfe2300b0dd746a3f8674dfd4525623639042569d829c7f0eed9602d263e6f,{pk(72ea6adcf1d371dea8fba1035a09f3d24ed5a059799bae114084130ee5898e69),{pk(2352d137f2f3ab38d1eaa976758873377fa5ebb817372c71e2c542313d4abda8),pk(7337c0dd4253cb86f2c43a2351aadd82cccb12a172cd120452b9bb8324f2186a)}})", 0, {"512091b64d5324723a985170e4dc5a0f84c041804f2cd12660fa5dec09fc21783605"}, "", "", "", "kkpzh2rm"},
    {"tr(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,multi_a(1,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56,03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c))", 0, {"5120f55eea3007042ee597f21b5bb39e61015c8da706b6bc1493cd6ab8093d768615"}, "", "", "", "w4pxd6vl"},
    {"tr(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,sortedmulti_a(2,03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c,035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56))", 0, {"51206c3601500c06a7c502ff23d15ba356f950f74288118056301cba831ae53b0e74"}, "", "", "", "zqe74y48"},
    {"wsh(and_v(v:pk(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2),older(144)))", 0, {"0020bb4cc038144bd7c610d3aeea1200ff4af229324f4b08f32c9d3a020d6224887b"}, "", "", "", "jwx2hvgg"},
    {"tr(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,{pk(03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c),and_v(v:pk(035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56),older(144))})", 0, {"5120d6a99b7f4b74961032c8ff68701247c70a4fa5ced8b88e8420c4b4ef8e4c29dc"}, "", "", "", "0hsdefwh"},
    {"tr(0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2,{{pk(035a784662a4a20a65bf6aab9ae98a6c068a81c52e4b032c0fb5400c706cfccc56),pk(03501e454bf00751f24b1b489aa925215d66af2234e3891c3b21a52bedb3cd711c)},pk(2a471424da5e657499d1ff51cb43c47481a03b1e77f951fe64cec9f5a48f7011)})", 0, {"5120e7ae8d192dfe86bfe700ecd663685b69dc41d7a81c80d94e3d66d349b845c71d"}, "", "", "", "hcqhcxny"},
    {"tr(xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5/2/*,pk(xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7fe5JnJ7dh8zL4fiyLHV/*))", 1000000000, {"51201abbc2d9eb7324faed3645771f442a09508c388216d2809699db5b82a706d306"}, "", "", "", "hcdsctqm"},
    {"raw(deadbeef)", 0, {"deadbeef"}, "", "", "", "89f8spxm"},
};

// Turns scripts into hex so that a failed comparison prints something readable.
std::vector<std::string> Hexes(const std::vector<CScript>& scripts)
{
    std::vector<std::string> ret;
    for (const auto& s : scripts) ret.push_back(HexStr(s));
    return ret;
}

// Parses text that must give exactly one descriptor and hands it over. Private keys met in the
// text are added to keys, so a provider used for several calls collects them.
std::unique_ptr<Descriptor> ParseOne(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto descs = ParseDescriptor(text, keys, error);
    EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
    // Returns null after recording the failure, so callers that want to go on must check the
    // pointer first.
    if (descs.size() != 1) return nullptr;
    EXPECT_EQ(error, "");
    return std::move(descs[0]);
}

// Parses text that must be refused and returns the message. The provider is local, so nothing read
// from a bad text reaches another case.
std::string ParseError(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptor(text, keys, error);
    EXPECT_TRUE(descs.empty()) << text;
    return error;
}

} // namespace

TEST_F(DescriptorTest, ChecksumKnownAnswersAndErrors)
{
    EXPECT_EQ(DescriptorChecksum(std::string_view{"raw(deadbeef)"}), "89f8spxm");
    EXPECT_EQ(AddChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    EXPECT_EQ(GetDescriptorChecksum("raw(deadbeef)#89f8spxm"), "89f8spxm");
    // One wrong character at the end makes the sum not match, and the result is then an empty
    // string. Text without a sum, as in the next line, gets its computed one.
    EXPECT_EQ(GetDescriptorChecksum("raw(deadbeef)#89f8spxn"), "");
    EXPECT_EQ(GetDescriptorChecksum("raw(deadbeef)"), "89f8spxm");
    // Partial row groups: lengths 1, 2, 3 and 4 each give a distinct 8-character sum.
    std::set<std::string> sums;
    for (const char* t : {"", "a", "ab", "abc", "abcd"}) {
        const std::string c = DescriptorChecksum(std::string_view{t});
        EXPECT_EQ(c.size(), 8u);
        sums.insert(c);
    }
    // Counts the empty text as well, which makes five different sums. A group padded as if it were
    // full would make some of them equal.
    EXPECT_EQ(sums.size(), 5u);
    // A tab is outside the descriptor character set, and an empty string is how the function
    // reports that.
    EXPECT_EQ(DescriptorChecksum(std::string_view{"raw(dead\tbeef)"}), "");

    struct Case {
        std::string text;
        bool require;
        std::string error; // empty: accepted
    };
    // Some rows break two rules to pin down which is reported first. With a tab in the payload and
    // a 7-character sum, the length is named, so it is checked before the payload's characters.
    // The sum is compared exactly, and upper case does not match.
    const std::vector<Case> cases = {
        {"raw(deadbeef)", true, "Missing checksum"},
        {"raw(deadbeef)", false, ""},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxmx", false, "Expected 8 character checksum, not 9 characters"},
        {"raw(dead\tbeef)#89f8spx", false, "Expected 8 character checksum, not 7 characters"},
        {"raw(deadbeef)#89f8spxm#89f8spxm", false, "Multiple '#' symbols"},
        {"raw(dead\nbeef)#89f8spxm", false, "Invalid characters in payload"},
        {"raw(deadbeef)#89F8SPXM", false,
         "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
        {"raw(deadbeef)#89f8spxm", true, ""},
    };
    for (const auto& c : cases) {
        std::span<const char> sp{c.text};
        std::string error;
        std::string sum;
        const bool ok = CheckDescriptorChecksum(sp, c.require, error, &sum);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        if (ok) {
            // On success the span has been cut down to the payload without '#' and sum. The sum is
            // delivered also when the text carried none.
            EXPECT_EQ(std::string(sp.begin(), sp.end()), "raw(deadbeef)");
            EXPECT_EQ(sum, "89f8spxm");
        } else {
            EXPECT_EQ(error, c.error) << c.text;
            // A refused text leaves the span at its full length.
            EXPECT_EQ(sp.size(), c.text.size());
        }
    }
}

// Runs each row through parsing, expansion, the text forms and a second parse of the public text.
TEST_F(DescriptorTest, TableOfKinds)
{
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.desc);
        FlatSigningProvider keys;
        auto desc = ParseOne(row.desc, keys);
        ASSERT_TRUE(desc);
        // The text expected when private keys are replaced by their public form. Rows written with
        // public keys leave the column empty and print as they were written.
        const std::string pub = row.pub.empty() ? row.desc : row.pub;

        // Expected scripts at the chosen position.
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(row.pos, keys, scripts, out));
        EXPECT_EQ(Hexes(scripts), row.scripts);

        // Text forms.
        EXPECT_EQ(desc->ToString(), pub + "#" + row.checksum);
        EXPECT_EQ(desc->ToString(true), AddChecksum(row.compat.empty() ? pub : row.compat));
        std::string normalized;
        // Needs the provider from parsing: for a row with hardened steps, the key after the last
        // one can be derived just from the private key.
        ASSERT_TRUE(desc->ToNormalizedString(keys, normalized));
        EXPECT_EQ(normalized, AddChecksum(row.normalized.empty() ? pub : row.normalized));
        std::string priv;
        // In this table private keys occur as extended ones, so searching for the prefix is enough
        // to know what a row has.
        const bool has_priv = row.desc.find("xprv") != std::string::npos;
        EXPECT_EQ(desc->ToPrivateString(keys, priv), has_priv);
        // raw() has no key to print and leaves the output empty. The other kinds fill in a text
        // even when the call returns false for lack of a private key.
        if (row.desc.starts_with("raw(") || row.desc.starts_with("addr(")) {
            EXPECT_EQ(priv, "");
        } else {
            EXPECT_EQ(priv, AddChecksum(row.desc));
        }
        EXPECT_EQ(desc->HavePrivateKeys(keys), has_priv);

        // The checksum is accepted, and required when asked for.
        FlatSigningProvider keys2;
        std::string error;
        EXPECT_EQ(ParseDescriptor(pub + "#" + row.checksum, keys2, error, true).size(), 1u) << error;
        // The same text without its sum must be refused when the last argument demands one.
        EXPECT_TRUE(ParseDescriptor(pub, keys2, error, true).empty());
        EXPECT_EQ(error, "Missing checksum");

        // Reparsing the public text gives the same scripts and text.
        auto again = ParseOne(desc->ToString(), keys2);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->ToString(), desc->ToString());
        // keys2 was filled from public text and has no private key, so rows with hardened steps
        // cannot be expanded from it.
        if (!has_priv) {
            std::vector<CScript> scripts2;
            FlatSigningProvider out2;
            ASSERT_TRUE(again->Expand(row.pos, keys2, scripts2, out2));
            EXPECT_EQ(scripts2, scripts);
        }
        // The identifier must be the same whether the descriptor was read from private or public
        // text, as a descriptor stored under it could otherwise not be found again.
        EXPECT_EQ(DescriptorID(*desc), DescriptorID(*again));
    }
}

TEST_F(DescriptorTest, PropertiesOfKinds)
{
    struct Case {
        std::string desc;
        std::optional<OutputType> type;
        bool range;
        bool solvable;
        bool single;
        // Empty where there is no single answer: combo() stands for several scripts, and raw()
        // says nothing about how its script is spent.
        std::optional<int64_t> script_size;
        // In weight units. A signature counts 73 (length byte and 72 bytes) and a compressed key
        // 34, so wpkh() needs 107 in the witness and pkh() four times that in the script
        // signature.
        std::optional<int64_t> weight; // MaxSatisfactionWeight(true)
        // Number of items needed to spend. A 2-of-3 in wsh() takes four: the empty dummy, two
        // signatures and the script. Wrapping it in sh() adds the push of the redeem script.
        std::optional<int64_t> elems;
    };
    // sh(multi(1,K1)) has a redeem script of 1 + 34 + 1 + 1 = 37 bytes. Its push takes 38, the
    // dummy 1 and the signature 73, together 112 bytes at four units each. For taproot the key
    // path is assumed, 65 signature bytes and a length byte, even when there is a script leaf.
    const std::vector<Case> cases = {
        {"pk(" + K1 + ")", std::nullopt, false, true, true, 35, 4 * 73, 1},
        {"pkh(" + K1 + ")", OutputType::LEGACY, false, true, true, 25, 4 * (74 + 33), 2},
        {"wpkh(" + K1 + ")", OutputType::BECH32, false, true, true, 22, 107, 2},
        {"combo(" + K1 + ")", std::nullopt, false, true, false, std::nullopt, std::nullopt, std::nullopt},
        {"sh(wpkh(" + K1 + "))", OutputType::P2SH_SEGWIT, false, true, true, 23, 107 + 4 * 23, 3},
        {"sh(multi(1," + K1 + "))", OutputType::LEGACY, false, true, true, 23, 4 * (74 + 37 + 1), 3},
        {"sh(wsh(multi(2," + K1 + "," + K2 + "," + K3 + ")))", OutputType::P2SH_SEGWIT, false, true, true, 23,
         (105 + 1 + 1 + 2 * 73) + 4 * 35, 5},
        {"wsh(multi(2," + K1 + "," + K2 + "," + K3 + "))", OutputType::BECH32, false, true, true, 34, 105 + 1 + 147, 4},
        {"wpkh(" + XPUB3 + "/2/*)", OutputType::BECH32, true, true, true, 22, 107, 2},
        {"rawtr(" + K1 + ")", OutputType::BECH32M, false, true, true, 34, 66, 1},
        {"tr(" + K1 + ",pk(" + K2 + "))", OutputType::BECH32M, false, true, true, 34, 66, 1},
        {"raw(0014" + std::string(40, '1') + ")", OutputType::BECH32, false, false, true, 22, std::nullopt, std::nullopt},
        {"raw(deadbeef)", std::nullopt, false, false, true, 4, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        FlatSigningProvider keys;
        auto desc = ParseOne(c.desc, keys);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->GetOutputType(), c.type);
        EXPECT_EQ(desc->IsRange(), c.range);
        EXPECT_EQ(desc->IsSolvable(), c.solvable);
        EXPECT_EQ(desc->IsSingleType(), c.single);
        EXPECT_EQ(desc->ScriptSize(), c.script_size);
        EXPECT_EQ(desc->MaxSatisfactionWeight(true), c.weight);
        EXPECT_EQ(desc->MaxSatisfactionElems(), c.elems);
    }
    // multi with 17 keys pushes its key count in two bytes.
    std::string m17 = "wsh(multi(1";
    for (int i = 0; i < 17; ++i) m17 += "," + K1;
    m17 += "))";
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptor(m17, keys, error);
    ASSERT_EQ(descs.size(), 1u) << error;
    // 1 + P(17) + P(1) + 17 * 34 = 582 bytes of script, a 3-byte length, one signature.
    EXPECT_EQ(descs[0]->MaxSatisfactionWeight(true), 582 + 3 + 1 + 73);
    // Key counting and the largest key-expression index walk the whole tree.
    auto tr = ParseOne("tr(" + K1 + ",{pk(" + K2 + "),multi_a(1," + K3 + "," + K1 + ")})", keys);
    // The internal key, the pk() key and two multi_a() keys make four. Their indexes are 0 to 3 in
    // the order they are written.
    EXPECT_EQ(tr->GetKeyCount(), 4u);
    EXPECT_EQ(tr->GetMaxKeyExpr(), 3u);
    std::set<CPubKey> pubs;
    std::set<CExtPubKey> xpubs;
    // Constant keys and extended keys go into separate sets. The extended key is reported as
    // written, not derived at some position.
    ParseOne("wsh(multi(1," + K1 + "," + XPUB3 + "/2/*))", keys)->GetPubKeys(pubs, xpubs);
    EXPECT_EQ(pubs.size(), 1u);
    EXPECT_EQ(xpubs.size(), 1u);
    // Keys that only a private key derives are compared by what they are.
    EXPECT_TRUE(ParseOne("wsh(and_v(v:pk(" + XPUB0 + "/0h/*),pk(" + XPUB0 + "/1h/*)))", keys));
    std::string dup_error;
    // Both keys sit behind a hardened step of a public key, so they cannot be derived for
    // comparison. 0h and 0' are the same step in different notation, and the pair must count as a
    // duplicate.
    EXPECT_TRUE(ParseDescriptor("wsh(and_v(v:pk(" + XPUB0 + "/0h/*),pk(" + XPUB0 + "/0'/*)))", keys, dup_error).empty());
    EXPECT_EQ(dup_error, "and_v(v:pk(" + XPUB0 + "/0h/*),pk(" + XPUB0 + "/0'/*)) is not sane: contains duplicate public keys");
    // Unsafe relative timelocks warn.
    auto warn = ParseOne("wsh(and_v(v:pk(" + K1 + "),older(65536)))", keys);
    // The lock looks at the low 16 bits for its length. 65536 is 0x10000, whose low 16 bits are 0,
    // so it would not hold the coins back at all. The descriptor is still accepted with this
    // warning.
    EXPECT_EQ(warn->Warnings(), std::vector<std::string>{"height-based relative locktime: older(65536) > 65535 blocks is unsafe"});
}

// The estimate bounds a maximum-size dummy spend exactly: script signature
// bytes weigh four units, witness items one each (with their length bytes).
TEST_F(DescriptorTest, MaxSatisfactionWeightMatchesADummySignedSpend)
{
    // Builds a 1-of-n by cycling through three keys. Up to n = 16 the script takes 3 + 34 * n
    // bytes, so 1, 3, 8 and 15 keys give 37, 105, 275 and 513.
    const auto multi = [](int n) {
        std::string text = "multi(1";
        for (int i = 0; i < n; ++i) text += "," + std::vector<std::string>{K1, K2, K3}[i % 3];
        return text + ")";
    };
    struct Case {
        std::string desc;
        // 0 for descriptors whose script signature pushes no redeem script; the size check is
        // skipped for them.
        size_t redeem_size; // of the script pushed by the script signature
    };
    // The sizes lie on both sides of the points where a push needs more bytes of its own: one up
    // to 75, two up to 255, three above. 513 is the largest such multisig below the 520-byte limit
    // on pushed items.
    const std::vector<Case> cases = {
        {"sh(" + multi(1) + ")", 37},                  // one-byte push
        {"sh(" + multi(2) + ")", 71},
        {"sh(" + multi(3) + ")", 105},                 // OP_PUSHDATA1
        {"sh(" + multi(7) + ")", 241},
        {"sh(" + multi(8) + ")", 275},                 // OP_PUSHDATA2
        {"sh(" + multi(15) + ")", 513},
        {"sh(pkh(" + K1 + "))", 25},
        {"sh(wpkh(" + K1 + "))", 22},
        {"sh(wsh(" + multi(3) + "))", 34},
        {"wsh(" + multi(8) + ")", 0},
        {"pkh(" + K1 + ")", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        FlatSigningProvider keys;
        auto desc = ParseOne(c.desc, keys);
        ASSERT_TRUE(desc);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expansion also fills out with the redeem and witness scripts and public keys that the
        // signing step looks up.
        ASSERT_TRUE(desc->Expand(0, keys, scripts, out));
        SignatureData sigdata;
        // The dummy creator produces signatures of the largest size without a private key, so the
        // result is the heaviest spend the estimate has to cover.
        ASSERT_TRUE(ProduceSignature(out, MAXIMUM_DUMMY_CREATOR, scripts.at(0), sigdata));
        if (c.redeem_size) {
            std::vector<unsigned char> pushed;
            CScript::const_iterator pc{sigdata.scriptSig.begin()};
            OpcodeType op;
            // Walks over the pushes until the end. The redeem script comes last in a script
            // signature, so its bytes are what remains in pushed.
            while (sigdata.scriptSig.GetOp(pc, op, pushed) && pc != sigdata.scriptSig.end()) {}
            EXPECT_EQ(pushed.size(), c.redeem_size);
        }
        // The length prefix of the script signature and the witness item count are not added,
        // because MaxSatisfactionWeight leaves them out as well. The equality below depends on
        // both sides counting the same parts.
        int64_t weight = static_cast<int64_t>(sigdata.scriptSig.size()) * 4;
        for (const auto& item : sigdata.scriptWitness.stack) weight += GetSizeOfCompactSize(item.size()) + item.size();
        EXPECT_EQ(desc->MaxSatisfactionWeight(true), weight);
    }
}

TEST_F(DescriptorTest, MultipathAndHardenedMarkers)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptor("wpkh(" + XPUB3 + "/<2;3>/*)", keys, error);
    // <2;3> stands for two descriptors that differ in that one step, returned in the order the
    // values are written.
    ASSERT_EQ(descs.size(), 2u) << error;
    EXPECT_EQ(descs[0]->ToString(), AddChecksum("wpkh(" + XPUB3 + "/2/*)"));
    EXPECT_EQ(descs[1]->ToString(), AddChecksum("wpkh(" + XPUB3 + "/3/*)"));
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(descs[0]->Expand(1000000000, keys, scripts, out));
    // Position 1000000000 below XPUB3/2 is the end of the long path, so the script must pay to PF.
    EXPECT_EQ(HexStr(scripts.at(0)), HexStr(GetScriptForDestination(WitnessV0KeyHash(CPubKey(testlib::FromHex(PF))))));
    // The alternatives share their key index, since they stand in the same place of the
    // expression. Counting through both would give the second one index 1.
    EXPECT_EQ(descs[0]->GetMaxKeyExpr(), 0u);
    EXPECT_EQ(descs[1]->GetMaxKeyExpr(), 0u);

    // A constant key is copied into every alternative.
    descs = ParseDescriptor("wsh(multi(1," + XPUB3 + "/<0;1>/*," + K1 + "))", keys, error);
    ASSERT_EQ(descs.size(), 2u) << error;
    EXPECT_EQ(descs[1]->ToString(), AddChecksum("wsh(multi(1," + XPUB3 + "/1/*," + K1 + "))"));

    // The last hardened marker parsed decides how the expression prints.
    auto d = ParseOne("pkh(" + XPRV0 + "/0h/1'/2)", keys);
    std::string priv;
    EXPECT_TRUE(d->ToPrivateString(keys, priv));
    // The marker style belongs to the whole key and not to a single step. 0h was read first, but
    // 1' came later, so both print with an apostrophe.
    EXPECT_EQ(priv, AddChecksum("pkh(" + XPRV0 + "/0'/1'/2)"));
    d = ParseOne("pkh([d34db33f/44h]" + XPUB0 + "/0/*')", keys);
    // The marker on the wildcard counts too, and it changes even the 44h in the key origin.
    EXPECT_EQ(d->ToString(), AddChecksum("pkh([d34db33f/44']" + XPUB0 + "/0/*')"));
    EXPECT_EQ(d->ToString(true), AddChecksum("pkh([d34db33f/44']" + XPUB0 + "/0/*')"));

    // A negative position is no derivation index.
    d = ParseOne("wpkh(" + XPUB3 + "/2/*)", keys);
    EXPECT_FALSE(d->Expand(-1, keys, scripts, out));
}

// Pins the exact message for each malformed text, so a change of wording or of the order of checks
// shows up here.
TEST_F(DescriptorTest, ParseErrors)
{
    const std::string X = XPUB3;
    const std::string U = "0439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281";
    // K1 without its first byte. 32-byte keys are accepted in taproot expressions, but not in pk()
    // at top level.
    const std::string XO = K1.substr(2);
    std::string many = "pk(" + K1 + ")";
    std::string nest = "tr(" + K1 + ",";
    // One brace more than the 128 levels allowed. The braces are left open, because the depth is
    // checked as each one is read and parsing stops before a closing one is missed.
    for (int i = 0; i < 129; ++i) nest += "{";
    nest += "pk(" + K1 + ")";
    struct Case {
        std::string text;
        std::string error;
    };
    // The name in front of a message is the function that was reading the key, so an uncompressed
    // key in wsh(pk()) is reported by pk(). Hardened values are quoted with their top bit: <0h;0h>
    // names 2147483648. Where several things are wrong the first one found is reported, as for a
    // multisig threshold that is not a number.
    const std::vector<Case> cases = {
        // Key paths.
        {"wpkh(" + X + "/*/0)", "wpkh(): Key path value '*' is not a valid uint32"},
        {"wpkh(" + X + "/2147483648)", "wpkh(): Key path value 2147483648 is out of range"},
        {"wpkh(" + X + "//0)", "wpkh(): Key path value '' is not a valid uint32"},
        {"wpkh(" + X + "/1H)", "wpkh(): Key path value '1H' is not a valid uint32"},
        {"wpkh(" + X + "/<0>/*)", "wpkh(): Multipath key path specifiers must have at least two items"},
        {"wpkh(" + X + "/<>/*)", "wpkh(): Multipath key path specifiers must have at least two items"},
        {"wpkh(" + X + "/<0;1>/<2;3>)", "wpkh(): Multiple multipath key path specifiers found"},
        {"wpkh(" + X + "/<1;1>/*)", "wpkh(): Duplicated key path value 1 in multipath specifier"},
        {"wpkh(" + X + "/<0h;0h>/*)", "wpkh(): Duplicated key path value 2147483648 in multipath specifier"},
        {"wpkh([d34db33f/<0;1>]" + X + ")",
         "wpkh(): Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        // Keys.
        {"wpkh()", "wpkh(): No key provided"},
        {"wpkh( " + K1 + ")", "wpkh(): Key ' " + K1 + "' is invalid due to whitespace"},
        {"wpkh(" + X + "/0 )", "wpkh(): Key path value '0 ' is not a valid uint32"},
        {"pk(06" + U.substr(2) + ")", "pk(): Hybrid public keys are not allowed"},
        {"wpkh(" + U + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"wsh(pk(" + U + "))", "pk(): Uncompressed keys are not allowed"},
        {"tr(" + U + ")", "tr(): Uncompressed keys are not allowed"},
        {"pk(" + XO + ")", "pk(): Pubkey '" + XO + "' is invalid"},
        {"pk(" + K1 + "/0)", "pk(): key '" + K1 + "' is not valid"},
        {"pk([d34db33f]" + K1 + "]" + K1 + ")", "pk(): Multiple ']' characters found for a single pubkey"},
        {"pk(]" + K1 + ")", "pk(): Key origin start '[ character expected but not found, got ']' instead"},
        {"pk(d34db33f]" + K1 + ")", "pk(): Key origin start '[ character expected but not found, got 'd' instead"},
        {"pk([d34db3]" + K1 + ")", "pk(): Fingerprint is not 4 bytes (6 characters instead of 8 characters)"},
        {"pk([d34db33g]" + K1 + ")", "pk(): Fingerprint 'd34db33g' is not hex"},
        {"pk([d34db33f])", "pk(): No key provided"},
        // Private keys are never echoed.
        {"pk( " + XPRV0 + ")", "pk(): Key ' <private key>' is invalid due to whitespace"},
        {"wpkh(" + XPRV0, "'wpkh(<private key>' is not a valid descriptor function"},
        {"foo(" + XPRV0 + ")", "'foo(<private key>)' is not a valid descriptor function"},
        {"pk(" + XPRV0 + "," + XPRV0 + ")", "pk(): key '<private key>,<private key>' is not valid"},
        {"multi(" + XPRV0 + "," + K1 + ")", "Multi threshold '<private key>' is not valid"},
        {"pk(" + X + "/" + XPRV0 + ")", "pk(): Key path value '<private key>' is not a valid uint32"},
        // Script expressions.
        {"sh(combo(" + K1 + "))", "Can only have combo() at top level"},
        {"tr(" + K1 + ",multi(1," + K2 + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"wsh(multi_a(1," + K1 + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(wpkh(" + K1 + "))", "Can only have wpkh() at top level or inside sh()"},
        {"wsh(sh(pk(" + K1 + ")))", "Can only have sh() at top level"},
        {"wsh(wsh(pk(" + K1 + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(addr(vtr1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq))", "Can only have addr() at top level"},
        {"sh(tr(" + K1 + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + K1 + "))", "Can only have rawtr at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        {"multi(-1," + K1 + ")", "Multi threshold '-1' is not valid"},
        {"multi()", "Multi threshold '' is not valid"},
        {"multi(1;" + K1 + ")", "Multi threshold '1;" + K1 + "' is not valid"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"tr(" + K1 + ",multi_a(1))", "Cannot have 0 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"multi(0," + K1 + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(3," + K1 + "," + K2 + ")",
         "Multisig threshold cannot be larger than the number of keys; threshold is 3 but only 2 keys specified"},
        {"multi(2," + K1 + "," + K2 + "," + K3 + "," + K1 + ")",
         "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"multi(1,[d34db33f" + K1 + ")", "Multi: key '[d34db33f" + K1 + "' is not valid"},
        {"wsh(multi(1," + X + "/<0;1>/*," + X + "/<0;1;2>/*))", "multi(): Multipath derivation paths have mismatched lengths"},
        {"addr(vtr1notanaddress)", "Address is not valid"},
        {"raw()", "Raw script is not hex"},
        {"raw(0g)", "Raw script is not hex"},
        {"rawtr(" + K1 + "," + K2 + ")", "rawtr(): only one key expected."},
        {"tr(" + K1 + "}{)", "tr: expected ',', got '}'"},
        {nest, "tr() supports at most 128 nesting levels"},
        {"tr(" + K1 + ",{pk(" + K2 + "),pk(" + K3 + "))", "tr(): expected '}' after script expression"},
        {"tr(" + K1 + ",{pk(" + K2 + "))", "tr(): expected ',' after script expression"},
        {"tr(" + K1 + ",pk(" + K2 + "),pk(" + K3 + "))", "tr(): expected ')' after script expression"},
        {"tr(" + K2 + ",{pk(" + X + "/<0;1>/*),pk(" + X + "/<0;1;2>/*)})",
         "tr(): Multipath subscripts have mismatched lengths"},
        {"tr(" + X + "/<0;1;2>/*,pk(" + X + "/<0;1>/*))", "tr(): Multipath subscripts have mismatched lengths"},
        {"tr(" + X + "/<0;1>/*,pk(" + X + "/<0;1;2>/*))",
         "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        {"sh(" + K1 + ")", "A function is needed within P2SH"},
        {"wsh(" + K1 + ")", "A function is needed within P2WSH"},
        {"foo(" + K1 + ")", "'foo(" + K1 + ")' is not a valid descriptor function"},
        // Miniscript.
        {"and_v(v:pk(" + K1 + "),older(144))", "Miniscript expressions can only be used in wsh or tr."},
        {"wsh(pk_k(" + K1 + "))", "pk_k(" + K1 + ") is not sane"},
        {"wsh(older(144))", "older(144) is not sane: witnesses without signature exist"},
        {"wsh(and_v(v:pk(" + K1 + "),pk(" + K1 + ")))",
         "and_v(v:pk(" + K1 + "),pk(" + K1 + ")) is not sane: contains duplicate public keys"},
        {"wsh(or_b(pk(" + K1 + "),pk(" + K2 + ")))", "or_b(pk(" + K1 + "),pk(" + K2 + ")) is invalid"},
        {"wsh(and_v(v:pk(" + K1 + "),and_v(v:after(10),after(500000001))))",
         "and_v(v:after(10),after(500000001)) is not sane: contains mixes of timelocks expressed in blocks and seconds"},
        {"wsh(and_v(v:pk(" + U + "),older(1)))", "Uncompressed keys are not allowed"},
        {"wsh(and_v(v:pk(" + X + "/<0;1>/*),pk(" + XPUB4 + "/<0;1;2>/*)))",
         "Miniscript: Multipath derivation paths have mismatched lengths"},
        // musig() key expressions.
        {"wsh(pk(musig(" + K1 + "," + K2 + ")))", "pk(): musig() is only allowed in tr() and rawtr()"},
        {"tr(musig(" + K1 + ",(" + K2 + ")))", "tr(): Too many ')' in musig() expression"},
        {"tr(musig(" + K1 + "," + K2 + ")x)", "tr(): Invalid musig() expression"},
        {"tr(musig())", "tr(): musig(): Must contain key expressions"},
        {"tr(musig(," + K1 + "))", "tr(): musig(): No key provided"},
        {"tr(musig(" + K1.substr(2) + "," + K2 + "))", "tr(): musig(): Pubkey '" + K1.substr(2) + "' is invalid"},
        {"tr(musig(musig(" + K1 + "," + K2 + "))", "tr(): musig(): musig() is only allowed in tr() and rawtr()"},
        {"tr(musig(" + K1 + "," + K2 + ")/0/*)", "tr(): musig(): derivation requires all participants to be xpubs or xprvs"},
        {"tr(musig(" + X + "/*," + XPUB4 + ")/0)",
         "tr(): musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"tr(musig(" + X + "," + XPUB4 + ")/0/*h)", "tr(): musig(): Cannot have hardened child derivation"},
        {"tr(musig(" + X + "," + XPUB4 + ")/0h/*)", "tr(): musig(): cannot have hardened derivation steps"},
        {"tr(musig(" + X + "," + XPUB4 + ")/x)", "tr(): musig(): Key path value 'x' is not a valid uint32"},
        {"tr(musig(" + X + "/<0;1>/*," + XPUB4 + ")/<2;3>)",
         "tr(): musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"tr(musig(" + X + "/<0;1>," + XPUB4 + ")/<2;3>)",
         "tr(): musig(): Cannot have multipath participant keys if musig() is also multipath"},
        {"tr(musig(" + X + "/<0;1>/*," + XPUB4 + "/<0;1;2>/*))", "tr(): musig(): Multipath derivation paths have mismatched lengths"},
        // Text left over is a failure with a message.
        {"sh(pk(" + K1 + "),pk(" + K2 + "))", "sh(): only one script expected"},
        {"pk(" + K1 + "),pk(" + K2 + ")", "Unexpected text after the descriptor expression"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.error) << c.text;
    }
}

// A private key written anywhere inside a run of base58 characters, under
// any network's version bytes, is hidden in every error text; public keys,
// extended public keys and addresses are still shown.
TEST_F(DescriptorTest, ErrorTextsHideEveryPrivateKeyInsideARun)
{
    CKey key;
    // The last argument marks the key as compressed, so its text form carries an extra byte that
    // the next form lacks.
    key.Set(testlib::FromHex("e8f32e723decf4051aedabfc3d8f41c0a6d5ff7b2f2e2b3a58f5e2c4d3b1a2f0"), true);
    const std::string wif{EncodeSecret(key)};
    // A different version byte and the bare 32 key bytes, without the compression byte. This gives
    // a second text form that the selected chain itself would not produce.
    std::vector<unsigned char> payload{0xef};
    payload.insert(payload.end(), key.begin(), key.end());
    const std::string wif_uncompressed_test{EncodeBase58Check(payload)};
    std::vector<unsigned char> xprv;
    ASSERT_TRUE(DecodeBase58Check(XPRV0, xprv, 100));
    const std::vector<unsigned char> tprv_version{0x04, 0x35, 0x83, 0x94};
    // Swaps the four version bytes and encodes again. The checksum is computed anew, so the result
    // is well formed and not just a damaged text.
    std::copy(tprv_version.begin(), tprv_version.end(), xprv.begin());
    const std::string tprv{EncodeBase58Check(xprv)};
    const std::vector<std::string> secrets{wif, wif_uncompressed_test, XPRV0, tprv};
    const std::string address{"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"};

    // Each error path that quotes the text it failed on.
    const std::vector<std::string> shapes = {
        "pk(@)",                 // key '...' is not valid
        "pk( @)",                // Key '...' is invalid due to whitespace
        "pk(" + XPUB3 + "/@)",   // Key path value '...' is not a valid uint32
        "wpkh([d34db33f/<@>]" + K1 + ")", // multipath where it is not allowed
        "multi(@," + K1 + ")",   // Multi threshold '...' is not valid
        "foo(@)",                // '...' is not a valid descriptor function
        "wsh(@)x",
        "tr(musig(@," + K1 + "))",
    };
    // The key alone, after base58 characters, before them, and between.
    const std::vector<std::pair<std::string, std::string>> wraps = {
        {"x", ""}, {"1", ""}, {"", "z"}, {"11", "1"}, {"abc", "xyz"}, {"x", "," + K1}};
    // Eight shapes, four keys and six surroundings give 192 texts. The surroundings matter because
    // base58 characters next to a key merge with it into one longer run, in which the key no
    // longer starts or ends at the run's border.
    for (const auto& shape : shapes) {
        for (const auto& secret : secrets) {
            for (const auto& [before, after] : wraps) {
                std::string text{shape};
                // '@' stands for the key in a shape and occurs there once.
                text.replace(text.find('@'), 1, before + secret + after);
                SCOPED_TRACE(text);
                FlatSigningProvider keys;
                std::string error;
                EXPECT_TRUE(ParseDescriptor(text, keys, error).empty());
                EXPECT_FALSE(error.empty());
                // Looks for all four keys and not just the inserted one, so a message that turned
                // one form into another would fail too.
                for (const auto& s : secrets) EXPECT_EQ(error.find(s), std::string::npos) << error;
                // No piece of the key is left beside the marker.
                EXPECT_EQ(error.find(secret.substr(1, 20)), std::string::npos) << error;
                // Looks for the last 20 characters by themselves. A replacement that is one
                // character off at either end would leave a long piece of the key without leaving
                // the whole of it.
                EXPECT_EQ(error.find(secret.substr(secret.size() - 20)), std::string::npos) << error;
            }
        }
    }
    // The other side of the rule: characters beside a key stay, two keys in one run are replaced
    // separately, and public keys and addresses remain readable, so the messages keep their use.
    const struct {
        std::string text;
        std::string error;
    } exact[] = {
        {"pk(x" + wif + ")", "pk(): key 'x<private key>' is not valid"},
        {"foo(" + XPRV0 + "z" + wif + ")", "'foo(<private key>z<private key>)' is not a valid descriptor function"},
        {"foo(1" + tprv + "1)", "'foo(1<private key>1)' is not a valid descriptor function"},
        {"foo(x" + K1 + ")", "'foo(x" + K1 + ")' is not a valid descriptor function"},
        {"foo(" + XPUB3 + "," + address + ")", "'foo(" + XPUB3 + "," + address + ")' is not a valid descriptor function"},
        {"pk(x" + XPUB3 + ")", "pk(): key 'x" + XPUB3 + "' is not valid"},
        {"pk(" + address + ")", "pk(): key '" + address + "' is not valid"},
        {"multi(" + address + "," + K1 + ")", "Multi threshold '" + address + "' is not valid"},
    };
    for (const auto& c : exact) {
        FlatSigningProvider keys;
        std::string error;
        EXPECT_TRUE(ParseDescriptor(c.text, keys, error).empty());
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Checks which entries an expansion writes to the cache and that these alone are enough to expand
// again. Too few would break wallets without private keys, and too many would be stored for
// nothing.
TEST_F(DescriptorTest, CacheHoldsExactlyTheDerivationEntries)
{
    FlatSigningProvider keys;
    const CExtPubKey xpub3 = DecodeExtPubKey(XPUB3);
    const CExtPubKey xpub4 = DecodeExtPubKey(XPUB4);

    // Public-only path: one parent entry, the key after the fixed path.
    auto d = ParseOne("wpkh(" + XPUB3 + "/2/*)", keys);
    DescriptorCache cache;
    std::vector<CScript> full;
    FlatSigningProvider out;
    // Passing a cache makes Expand record the extended keys it derived.
    ASSERT_TRUE(d->Expand(5, keys, full, out, &cache));
    EXPECT_EQ(cache.GetCachedParentExtPubKeys().size(), 1u);
    // The entry is filed under the key expression's index, 0 here. It is XPUB3 after step 2, the
    // node directly above the wildcard.
    EXPECT_TRUE(cache.GetCachedParentExtPubKeys().at(0) == xpub4);
    // Children of a normal wildcard can be worked out from the parent at any time, so they are not
    // stored one by one.
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKeys().empty());
    EXPECT_TRUE(cache.GetCachedLastHardenedExtPubKeys().empty());
    // Position 5 filled the cache, yet the others must work too, because the parent serves all
    // normal positions.
    for (int pos : {0, 5, 6, 1000000000}) {
        std::vector<CScript> a, b;
        FlatSigningProvider oa, ob;
        ASSERT_TRUE(d->Expand(pos, keys, a, oa));
        ASSERT_TRUE(d->ExpandFromCache(pos, cache, b, ob));
        EXPECT_EQ(a, b) << pos;
        EXPECT_EQ(oa.pubkeys, ob.pubkeys);
    }
    // The key origin records the full path from the root.
    ASSERT_EQ(out.origins.size(), 1u);
    // The fixed step 2 comes first, then the position 5. XPUB3 was given without an origin, so the
    // path starts at XPUB3 itself.
    EXPECT_EQ(out.origins.begin()->second.second.path, (std::vector<uint32_t>{2, 5}));

    // Hardened fixed steps: parent and last hardened entries.
    d = ParseOne("pkh(" + XPRV0 + "/0h/1/2h/2/*)", keys);
    DescriptorCache cache2;
    ASSERT_TRUE(d->Expand(1000000000, keys, full, out, &cache2));
    EXPECT_EQ(cache2.GetCachedParentExtPubKeys().size(), 1u);
    EXPECT_TRUE(cache2.GetCachedParentExtPubKeys().at(0) == xpub4);
    EXPECT_EQ(cache2.GetCachedLastHardenedExtPubKeys().size(), 1u);
    // The key at m/0h/1/2h is kept besides the parent, because the normalized text starts from it
    // and it cannot be found from public data.
    EXPECT_TRUE(cache2.GetCachedLastHardenedExtPubKeys().at(0) == xpub3);
    EXPECT_TRUE(cache2.GetCachedDerivedExtPubKeys().empty());
    // Without the private key, the cache alone expands it and normalizes it.
    auto pub_only = ParseOne("pkh(" + XPUB0 + "/0h/1/2h/2/*)", keys);
    std::vector<CScript> from_cache;
    FlatSigningProvider oc;
    ASSERT_TRUE(pub_only->ExpandFromCache(1000000000, cache2, from_cache, oc));
    EXPECT_EQ(from_cache, full);
    EXPECT_EQ(HexStr(from_cache.at(0)), HexStr(GetScriptForDestination(PKHash(CPubKey(testlib::FromHex(PF))))));
    // A marker value that shows whether a failed call writes to its output.
    std::string norm = "untouched";
    // Without a private key or a cache the hardened steps cannot be passed, so the call must fail.
    EXPECT_FALSE(pub_only->ToNormalizedString(EMPTY_PROVIDER, norm));
    EXPECT_EQ(norm, "untouched");
    ASSERT_TRUE(pub_only->ToNormalizedString(EMPTY_PROVIDER, norm, &cache2));
    // The hardened part moves into the origin, behind the fingerprint of XPUB0, and the text
    // continues from XPUB3 with normal steps. Such a text can be expanded without private keys.
    EXPECT_EQ(norm, AddChecksum("pkh([3442193e/0h/1/2h]" + XPUB3 + "/2/*)"));

    // Hardened wildcard: one derived entry per position and nothing else.
    d = ParseOne("wpkh(" + XPRV0 + "/0h/*h)", keys);
    DescriptorCache cache3;
    ASSERT_TRUE(d->Expand(3, keys, full, out, &cache3));
    ASSERT_TRUE(d->Expand(4, keys, full, out, &cache3));
    // With a hardened wildcard a public parent is of no use, since its hardened children cannot be
    // derived from it. Storing it would suggest otherwise.
    EXPECT_TRUE(cache3.GetCachedParentExtPubKeys().empty());
    EXPECT_TRUE(cache3.GetCachedLastHardenedExtPubKeys().empty());
    ASSERT_EQ(cache3.GetCachedDerivedExtPubKeys().size(), 1u);
    // The outer map goes by key expression and the inner one by position, here 3 and 4.
    EXPECT_EQ(cache3.GetCachedDerivedExtPubKeys().at(0).size(), 2u);
    ASSERT_TRUE(d->ExpandFromCache(4, cache3, from_cache, oc));
    EXPECT_EQ(from_cache, full);
    // Position 5 was not expanded with this cache, so there is nothing to take it from. The
    // neighbours at 3 and 4 do not help.
    EXPECT_FALSE(d->ExpandFromCache(5, cache3, from_cache, oc));
    EXPECT_FALSE(d->ExpandFromCache(0, DescriptorCache{}, from_cache, oc));
    // Constant keys need no cache.
    EXPECT_TRUE(ParseOne("pk(" + K1 + ")", keys)->ExpandFromCache(0, DescriptorCache{}, from_cache, oc));

    // Later key expressions use their own index.
    d = ParseOne("wsh(multi(1," + K1 + "," + XPUB3 + "/2/*))", keys);
    DescriptorCache cache4;
    ASSERT_TRUE(d->Expand(0, keys, full, out, &cache4));
    // K1 takes index 0 but is constant and stores nothing, so the one entry is found under index
    // 1.
    EXPECT_EQ(cache4.GetCachedParentExtPubKeys().count(1), 1u);
    EXPECT_EQ(cache4.GetCachedParentExtPubKeys().size(), 1u);
}

// Merging brings another cache's entries into this one and returns those that were new, which is
// what a caller still has to save.
TEST_F(DescriptorTest, CacheMergeAndDiff)
{
    const CExtPubKey a = DecodeExtPubKey(XPUB3);
    const CExtPubKey b = DecodeExtPubKey(XPUB4);
    DescriptorCache mine;
    DescriptorCache other;
    // One entry of each kind, filed under different key indexes so that a mix-up between the kinds
    // would show. Derived entries need a position as well.
    other.CacheParentExtPubKey(0, a);
    other.CacheDerivedExtPubKey(1, 7, b);
    other.CacheLastHardenedExtPubKey(2, a);
    DescriptorCache diff = mine.MergeAndDiff(other);
    EXPECT_EQ(diff.GetCachedParentExtPubKeys().size(), 1u);
    EXPECT_EQ(diff.GetCachedDerivedExtPubKeys().at(1).size(), 1u);
    EXPECT_EQ(diff.GetCachedLastHardenedExtPubKeys().size(), 1u);
    // The same entries a second time are not new, so the difference is empty and nothing
    // conflicts.
    EXPECT_TRUE(mine.MergeAndDiff(other).GetCachedParentExtPubKeys().empty());
    EXPECT_TRUE(mine.MergeAndDiff(DescriptorCache{}).GetCachedDerivedExtPubKeys().empty());
    CExtPubKey got;
    // A lookup needs both numbers to match: first the position is wrong, then the key index.
    EXPECT_FALSE(mine.GetCachedDerivedExtPubKey(1, 8, got));
    EXPECT_FALSE(mine.GetCachedDerivedExtPubKey(5, 7, got));
    EXPECT_TRUE(mine.GetCachedDerivedExtPubKey(1, 7, got));

    // Version bytes take no part in equality.
    DescriptorCache same;
    CExtPubKey a2 = a;
    a2.version[0] ^= 1;
    same.CacheParentExtPubKey(0, a2);
    // No exception and no new entry: the key with changed version bytes is taken as the one
    // already held.
    EXPECT_TRUE(mine.MergeAndDiff(same).GetCachedParentExtPubKeys().empty());

    const std::vector<std::pair<int, std::string>> conflicts = {
        {0, "MergeAndDiff: New cached parent xpub does not match already cached parent xpub"},
        {1, "MergeAndDiff: New cached derived xpub does not match already cached derived xpub"},
        {2, "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub"},
    };
    for (const auto& [kind, message] : conflicts) {
        DescriptorCache bad;
        // Each kind gets the other of the two keys under a place that is already filled. For the
        // derived kind the cache holds b, so there a is the conflicting one.
        if (kind == 0) bad.CacheParentExtPubKey(0, b);
        if (kind == 1) bad.CacheDerivedExtPubKey(1, 7, a);
        if (kind == 2) bad.CacheLastHardenedExtPubKey(2, b);
        bad.CacheParentExtPubKey(9, a); // new, but a conflict in an earlier kind stops the merge
        // Entry 9 carries the same key in each round, so if a round had added it, the next would
        // meet an equal entry and not an extra conflict.
        try {
            mine.MergeAndDiff(bad);
            // Reached when nothing was thrown. Without this line a merge that silently accepts the
            // conflict would pass.
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Turns a descriptor into its script and back. The inferred text must equal the first one, and the
// inferred descriptor must produce the same script.
TEST_F(DescriptorTest, InferenceRoundTrips)
{
    const std::string XA = "d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d";
    const std::string XB = "d85a959b0290bf19bb89ed43c916be835475d013da4b362117393e25a48229b8";
    const std::string XC = "187791b6f712a8ea41c8ecdd0ee77fab3e85263b37e1ec18a3651926b3a6cf27";
    const std::vector<std::string> texts = {
        "pk(" + K1 + ")",
        "pkh(" + K1 + ")",
        "wpkh(" + K1 + ")",
        "sh(wpkh(" + K1 + "))",
        "multi(2," + K2 + "," + K1 + ")",
        "sh(multi(1," + K1 + "," + K2 + "))",
        "wsh(multi(1," + K1 + "," + K2 + "," + K3 + "))",
        "sh(wsh(pkh(" + K1 + ")))",
        "wsh(and_v(v:pk(" + K1 + "),older(144)))",
        "wsh(or_d(pk(" + K1 + "),and_v(v:pkh(" + K2 + "),after(100))))",
        "rawtr(" + XA + ")",
        "tr(" + XA + ")",
        "tr(" + XC + ",pk(" + XB + "))",
        // Inference lists the leaves in the order their tree is rebuilt.
        "tr(" + XC + ",{{multi_a(1," + XA + "," + XB + "),and_v(v:pk(" + XA + "),older(7))},pk(" + XB + ")})",
        "tr(" + XC + ",or_d(pk(" + XB + "),and_v(v:pkh(" + K2 + "),after(100))))",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        auto desc = ParseOne(text, keys);
        ASSERT_TRUE(desc);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc->Expand(0, keys, scripts, out));
        ASSERT_EQ(scripts.size(), 1u);
        // Without the origins, the inferred keys are plain keys again.
        out.origins.clear();
        // The script alone holds hashes in most of these cases. The scripts, public keys and
        // taproot data collected in out let the inference see behind them.
        auto inferred = InferDescriptor(scripts[0], out);
        EXPECT_EQ(inferred->ToString(), desc->ToString());
        std::vector<CScript> again;
        FlatSigningProvider out2;
        // Inferred descriptors hold constant keys, so an empty provider is enough to expand them.
        ASSERT_TRUE(inferred->Expand(0, EMPTY_PROVIDER, again, out2));
        EXPECT_EQ(again, scripts);
    }

    FlatSigningProvider keys;
    // Known origins come back.
    auto d = ParseOne("wpkh([d34db33f/84h/0h/0h]" + XPUB3 + "/2/*)", keys);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(d->Expand(1000000000, keys, scripts, out));
    // The steps taken below XPUB3, 2 and the position, are added after the given origin, and the
    // extended key is replaced by the final key.
    EXPECT_EQ(InferDescriptor(scripts[0], out)->ToString(),
              AddChecksum("wpkh([d34db33f/84h/0h/0h/2/1000000000]" + PF + ")"));
    // sortedmulti comes back as multi in script order.
    d = ParseOne("sortedmulti(1," + K2 + "," + K1 + ")", keys);
    ASSERT_TRUE(d->Expand(0, keys, scripts, out));
    // Sorting happens before the script is made, and K1 sorts before K2, so the script no longer
    // tells that sorting was asked for. An empty provider is enough, because a bare multisig shows
    // its keys.
    EXPECT_EQ(InferDescriptor(scripts[0], FlatSigningProvider{})->ToString(), AddChecksum("multi(1," + K1 + "," + K2 + ")"));
}

// Checks what is returned when a script cannot be explained in full: the address if the script has
// one, and raw() if it has none.
TEST_F(DescriptorTest, InferenceFallbacks)
{
    const CPubKey k1(testlib::FromHex(K1));
    const FlatSigningProvider empty;
    // Unknown key: the address.
    const CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(k1));
    // The script holds just the key's hash, and the provider does not know the key, so naming the
    // address is the most that can be said.
    EXPECT_EQ(InferDescriptor(p2wpkh, empty)->ToString(), AddChecksum("addr(" + EncodeDestination(WitnessV0KeyHash(k1)) + ")"));
    // No destination: raw().
    const CScript odd = CScript() << OP_1 << OP_DROP;
    EXPECT_EQ(InferDescriptor(odd, empty)->ToString(), AddChecksum("raw(" + HexStr(odd) + ")"));
    // Taproot without spend data: rawtr() of a point, addr() of a non-point.
    const std::string XA = "d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d";
    const CScript p2tr = CScript() << OP_1 << testlib::FromHex(XA);
    // The output key is visible in the script, so it can be named even when nothing is known about
    // a key or tree behind it.
    EXPECT_EQ(InferDescriptor(p2tr, empty)->ToString(), AddChecksum("rawtr(" + XA + ")"));
    std::vector<unsigned char> not_point(32, 0);
    const CScript bad_tr = CScript() << OP_1 << not_point;
    // The script still has the form of a taproot output and therefore an address, which is why the
    // result is not raw().
    EXPECT_TRUE(InferDescriptor(bad_tr, empty)->ToString().starts_with("addr("));
    // A witness script with an uncompressed key is refused inside wsh().
    const std::string U = "0439a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c23cbe7ded0e7ce6a594896b8f62888fdbc5c8821305e2ea42bf01e37300116281";
    FlatSigningProvider with_script;
    const CScript ms = GetScriptForMultisig(1, {CPubKey(testlib::FromHex(U))});
    // The script is filed under its 160-bit hash. The same entry serves both lookups below: the
    // sh() output holds this hash directly, and for wsh() it is obtained by hashing the 32-byte
    // program once more.
    with_script.scripts.emplace(CScriptID(ms), ms);
    const CScript p2wsh = GetScriptForDestination(WitnessV0ScriptHash(ms));
    EXPECT_TRUE(InferDescriptor(p2wsh, with_script)->ToString().starts_with("addr("));
    // ... but explained inside sh().
    const CScript p2sh = GetScriptForDestination(ScriptHash(ms));
    // Legacy scripts may use uncompressed keys, so the same multisig is described in full here.
    EXPECT_EQ(InferDescriptor(p2sh, with_script)->ToString(), AddChecksum("sh(multi(1," + U + "))"));
    // A witness script without a signature is no miniscript descriptor.
    CScript nosig;
    // This is older(144) by itself. Anyone could spend it after the delay, and a descriptor parsed
    // from that text is refused too, so the address is reported.
    nosig.PushInt64(144);
    nosig << OP_CHECKSEQUENCEVERIFY;
    FlatSigningProvider nosig_p;
    nosig_p.scripts.emplace(CScriptID(nosig), nosig);
    EXPECT_TRUE(InferDescriptor(GetScriptForDestination(WitnessV0ScriptHash(nosig)), nosig_p)->ToString().starts_with("addr("));
}

// Checks how private keys leave a descriptor: in its private text, through the question whether
// all of them are known, and through private expansion.
TEST_F(DescriptorTest, PrivateTextsAndKeys)
{
    CKey key1;
    key1.Set(testlib::FromHex("e8f32e723decf4051aedabfc3d8f41c0a6d5ff7b2f2e2b3a58f5e2c4d3b1a2f0"), true);
    ASSERT_TRUE(key1.IsValid());
    const std::string wif = EncodeSecret(key1);
    const std::string pub1 = HexStr(key1.GetPubKey());
    FlatSigningProvider keys;
    auto d = ParseOne("wsh(multi(1," + wif + "," + K2 + "))", keys);
    // Parsing put the private key into the provider. K2 was written as a public key and adds none.
    EXPECT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(d->ToString(), AddChecksum("wsh(multi(1," + pub1 + "," + K2 + "))"));
    std::string priv;
    // One known private key is enough for success, and K2 is printed in public form.
    // HavePrivateKeys below is stricter and wants the keys of all expressions.
    EXPECT_TRUE(d->ToPrivateString(keys, priv));
    EXPECT_EQ(priv, AddChecksum("wsh(multi(1," + wif + "," + K2 + "))"));
    EXPECT_FALSE(d->HavePrivateKeys(keys)); // K2's key is missing
    EXPECT_FALSE(d->ToPrivateString(EMPTY_PROVIDER, priv));
    // Although the call returned false, the output now holds the public text. Callers must look at
    // the return value, not at whether the text is empty.
    EXPECT_EQ(priv, d->ToString());
    FlatSigningProvider got;
    d->ExpandPrivate(0, keys, got);
    // Private expansion delivers the keys that the provider can supply and passes over K2 without
    // failing.
    EXPECT_EQ(got.keys.size(), 1u);

    // An x-only key finds its private key under either parity.
    d = ParseOne("tr(" + wif + ")", keys);
    // Dropping two hex digits removes the byte that tells the parity, which taproot keys do not
    // carry.
    EXPECT_EQ(d->ToString(), AddChecksum("tr(" + pub1.substr(2) + ")"));
    EXPECT_TRUE(d->ToPrivateString(keys, priv));
    // The private key is filed under a hash of the full public key, so the lookup from the x-only
    // form has to try both possible first bytes.
    EXPECT_EQ(priv, AddChecksum("tr(" + wif + ")"));
    EXPECT_TRUE(d->HavePrivateKeys(keys));
}

// The private key of an extended-key expression at a position, against
// the BIP32 chain: hardened and normal steps, in the path and in the range.
TEST_F(DescriptorTest, PrivateKeysFollowTheDerivationPath)
{
    struct Case {
        std::string path;
        int pos;
        std::string ext_prv;
    };
    const std::vector<Case> cases = {
        {"", 0, XPRV0},
        {"/0h/1/2h/2/1000000000", 0, "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"},
        {"/0h/1/2h/2/*", 1000000000, "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"},
        {"/0h/1/*h", 2, "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7UiM"},
        {"/0h/*", 1, "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FlatSigningProvider keys;
        auto d = ParseOne("wpkh(" + XPRV0 + c.path + ")", keys);
        ASSERT_TRUE(d);
        const CKey want = DecodeExtKey(c.ext_prv).key;
        // Alone, and from a path cache that served another position first.
        PrivatePathCache paths;
        FlatSigningProvider other;
        // Fills the path cache from the position after the wanted one. If the cache kept a
        // finished key instead of the node above the wildcard, the cached round below would return
        // this position's key.
        d->ExpandPrivateWithPaths(c.pos + 1, keys, other, paths);
        for (const bool cached : {false, true}) {
            FlatSigningProvider got;
            if (cached) {
                d->ExpandPrivateWithPaths(c.pos, keys, got, paths);
            } else {
                d->ExpandPrivate(c.pos, keys, got);
            }
            ASSERT_EQ(got.keys.size(), 1u);
            // Keys are filed by the hash of their public key, so a right key under a wrong
            // identifier is caught as well.
            EXPECT_EQ(got.keys.begin()->first, want.GetPubKey().GetID());
            EXPECT_TRUE(got.keys.begin()->second == want);
        }
    }

    // One cache over several keys and positions: each key keeps its own
    // path, and no position's key leaks into the next.
    FlatSigningProvider keys;
    // The three keys cover a normal wildcard, a hardened wildcard and a fixed path, all from the
    // same root key. A cache that went by the root alone would mix them up.
    auto d = ParseOne("wsh(multi(1," + XPRV0 + "/0h/1/*," + XPRV0 + "/0h/*h," + XPRV0 + "/2/1))", keys);
    ASSERT_TRUE(d);
    PrivatePathCache paths;
    // Goes up and back down, so positions are asked for both before and after others have used the
    // cache.
    for (const int pos : {0, 1, 2, 1, 0}) {
        FlatSigningProvider want, got;
        // The expansion without a cache is the reference for the cached one.
        d->ExpandPrivate(pos, keys, want);
        d->ExpandPrivateWithPaths(pos, keys, got, paths);
        ASSERT_EQ(want.keys.size(), 3u);
        EXPECT_EQ(got.keys, want.keys) << pos;
    }
    // One entry for each key expression, however many positions were served, so the cache does not
    // grow with the range.
    EXPECT_EQ(paths.m_ends.size(), 3u);
}

// Rebuilds each expected key from its parts, by sorting, aggregating, deriving and tweaking, and
// compares it with what the descriptor gives.
TEST_F(DescriptorTest, MuSigKeyExpressions)
{
    const CPubKey k1(testlib::FromHex(K1)), k2(testlib::FromHex(K2)), k3(testlib::FromHex(K3));
    std::vector<CPubKey> sorted = {k1, k2, k3};
    // Aggregation depends on the order of the keys. Sorting first makes the result the same for
    // all ways of writing the participants.
    std::sort(sorted.begin(), sorted.end());
    const auto agg = MuSig2AggregatePubkeys(sorted);
    ASSERT_TRUE(agg);
    const XOnlyPubKey agg_x{*agg};
    // A null argument means there is no script tree, so the output key commits to the internal key
    // alone.
    const auto output = agg_x.CreateTapTweak(nullptr);
    ASSERT_TRUE(output);

    // Constant participants: the plain aggregate of the sorted keys, whatever the written order.
    FlatSigningProvider keys;
    for (const std::string& text : {"tr(musig(" + K1 + "," + K2 + "," + K3 + "))", "tr(musig(" + K3 + "," + K1 + "," + K2 + "))"}) {
        auto d = ParseOne(text, keys);
        ASSERT_TRUE(d);
        // The text keeps the order in which the participants were written, even though the scripts
        // of both texts are equal.
        EXPECT_EQ(d->ToString(), AddChecksum(text));
        EXPECT_FALSE(d->IsRange());
        // The three participants and the aggregate itself each take an index, so the count is 4
        // and the highest index 3.
        EXPECT_EQ(d->GetKeyCount(), 4u);
        EXPECT_EQ(d->GetMaxKeyExpr(), 3u);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(d->Expand(0, keys, scripts, out));
        EXPECT_EQ(scripts.at(0), GetScriptForDestination(WitnessV1Taproot(output->first)));
        ASSERT_EQ(out.musig2_participants.count(*agg), 1u);
        // Signers look up the participants by the aggregate key, and the list must be in the order
        // used for aggregating.
        EXPECT_EQ(out.musig2_participants.at(*agg), sorted);
    }

    // Extended participants with a path after the aggregate: the BIP328 xpub derived at 0, then 7.
    const CExtPubKey x0 = DecodeExtPubKey(XPUB0), x3 = DecodeExtPubKey(XPUB3);
    // No path is written behind the participants, so the public keys of the two extended keys are
    // aggregated as they are.
    std::vector<CPubKey> xs = {x0.pubkey, x3.pubkey};
    std::sort(xs.begin(), xs.end());
    const auto xagg = MuSig2AggregatePubkeys(xs);
    ASSERT_TRUE(xagg);
    CExtPubKey at0, at7;
    // The aggregate has no chain code of its own. It is wrapped in an extended key with a fixed
    // one, from which normal steps can be derived as usual.
    ASSERT_TRUE(CreateMuSig2SyntheticXpub(*xagg).Derive(at0, 0));
    ASSERT_TRUE(at0.Derive(at7, 7));
    auto d = ParseOne("tr(musig(" + XPUB0 + "," + XPUB3 + ")/0/*)", keys);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->IsRange());
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(d->Expand(7, keys, scripts, out, &cache));
    const auto out7 = XOnlyPubKey{at7.pubkey}.CreateTapTweak(nullptr);
    EXPECT_EQ(scripts.at(0), GetScriptForDestination(WitnessV1Taproot(out7->first)));
    const auto parents = cache.GetCachedParentExtPubKeys();
    // Index 0 and 1 are the participants and 2 is the aggregate. For the aggregate the entry is
    // the node after the fixed step 0, directly above the wildcard.
    EXPECT_EQ(parents.size(), 3u);
    EXPECT_TRUE(parents.at(2) == at0);
    EXPECT_TRUE(parents.at(0) == x0);
    std::vector<CScript> cached;
    FlatSigningProvider oc;
    // Parses the text anew, so that the scripts come from the cache and not from anything the
    // first descriptor may have kept.
    ASSERT_TRUE(ParseOne("tr(musig(" + XPUB0 + "," + XPUB3 + ")/0/*)", keys)->ExpandFromCache(7, cache, cached, oc));
    EXPECT_EQ(cached, scripts);
    EXPECT_EQ(out.musig2_participants.count(*xagg), 1u);

    // Multipath after the aggregate.
    std::string error;
    auto multi = ParseDescriptor("tr(musig(" + XPUB0 + "," + XPUB3 + ")/<0;1>/*)", keys, error);
    ASSERT_EQ(multi.size(), 2u) << error;
    EXPECT_EQ(multi[1]->ToString(), AddChecksum("tr(musig(" + XPUB0 + "," + XPUB3 + ")/1/*)"));

    // Ranged participants: aggregated anew at each position.
    d = ParseOne("tr(musig(" + XPUB3 + "/0/*," + XPUB4 + "/*))", keys);
    ASSERT_TRUE(d);
    CExtPubKey a, a3, b3;
    // Follows the two participants to position 3 by hand: XPUB3 by way of step 0, XPUB4 directly.
    ASSERT_TRUE(x3.Derive(a, 0));
    ASSERT_TRUE(a.Derive(a3, 3));
    ASSERT_TRUE(DecodeExtPubKey(XPUB4).Derive(b3, 3));
    std::vector<CPubKey> r = {a3.pubkey, b3.pubkey};
    // The order has to be worked out for the derived keys, since it can differ from one position
    // to the next.
    std::sort(r.begin(), r.end());
    const auto ragg = MuSig2AggregatePubkeys(r);
    ASSERT_TRUE(ragg);
    FlatSigningProvider rout;
    ASSERT_TRUE(d->Expand(3, keys, scripts, rout));
    EXPECT_EQ(scripts.at(0), GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey{*ragg}.CreateTapTweak(nullptr)->first)));
    EXPECT_EQ(rout.musig2_participants.at(*ragg), r);

    // Private text with one participant's key.
    d = ParseOne("tr(musig(" + XPRV0 + "," + XPUB3 + "))", keys);
    std::string priv;
    // One participant's private key is enough for a private text. The other stays public, and the
    // public text below shows both as public.
    EXPECT_TRUE(d->ToPrivateString(keys, priv));
    EXPECT_EQ(priv, AddChecksum("tr(musig(" + XPRV0 + "," + XPUB3 + "))"));
    EXPECT_EQ(d->ToString(), AddChecksum("tr(musig(" + XPUB0 + "," + XPUB3 + "))"));
}
