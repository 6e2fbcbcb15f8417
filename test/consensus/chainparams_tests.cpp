/*
 * Pins the parameters of five chains (MAIN, TESTNET, SIGNET, REGTEST and TESTNET4) to literal
 * values, so that changing a tested constant fails a test. The tests build fresh parameter objects
 * through the CChainParams factories, directly or by way of Make(), and compare getters and
 * consensus fields with expectations written out here. The genesis test goes further and rehashes
 * the coinbase and the header. SIGNET and REGTEST are also built with options, and the result is
 * compared with the default object to show what an option changes and what it must leave alone.
 */
#include <kernel/chainparams.h>

#include <consensus/params.h>
#include <lib/hex.h>
#include <lib/logcapture.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The parsed optional is dereferenced without a check, so hex has to be a valid 64-digit literal.
// Digits are in display order, most significant byte first, which is why most block hashes here
// begin with zeros.
uint256 H(std::string_view hex) { return *uint256::FromHex(hex); }

// Gives the bytes in stream order, with nothing reversed, unlike the display order that H() reads.
// For a transaction the caller passes a wrapper such as TX_SER_WITH_WITNESS, which selects the
// format.
template <typename T>
std::string SerHex(const T& obj)
{
    DataStream ds;
    ds << obj;
    return testlib::ToHex(ds);
}

// Coinbases and genesis hashes built byte by byte with Python's hashlib,
// independently of this code base.
constexpr std::string_view kStdCoinbaseHex{
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1404ffff001d01040c5a65646f"
    "7a69722055726572ffffffff0100943577000000004341046eace0f08b350158f234aa9c95a8152835dd2c8e663c2ab0dde1ad138918"
    "ec613eaaafecb9afaeb83c016349b515c4bbd909f634c1e532c24ad7138aeabeaed9ac00000000"};
// The 76-byte text needs OP_PUSHDATA1 (4c 4c).
constexpr std::string_view kTestnet4CoinbaseHex{
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff5504ffff001d01044c4c30332f"
    "4d61792f323032342030303030303030303030303030303030303030303165626435386332343439373062336161396437383362623030"
    "313031316662653865613865393865303065ffffffff0100f2052a010000002321000000000000000000000000000000000000000000"
    "000000000000000000000000ac00000000"};
// Shared by the four chains that use kStdCoinbaseHex. In a block with a single transaction the
// merkle root is that transaction's hash, so equal coinbases give equal roots whatever the time,
// nonce and bits.
constexpr std::string_view kStdRoot{"655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189"};

// One expected genesis block. The factory is held as a callable so that the parameters are built
// inside the test loop, under its trace. The views refer to string literals and stay valid for the
// whole run.
struct GenesisCase {
    ChainType chain;
    std::function<std::unique_ptr<const CChainParams>()> make;
    // bits is the compact target. For 0x1e0ffff0 the target is 0x0ffff0 followed by 27 zero bytes,
    // 30 bytes in all, so a valid hash starts with at least five zero digits, as 00000172... does
    // for MAIN.
    uint32_t time, nonce, bits;
    std::string_view coinbase_hex;
    std::string_view root;
    std::string_view hash;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// can be kept. The lambdas give the factories one signature: SigNet and RegTest take options, and
// {} asks for their defaults.
const std::vector<GenesisCase>& GenesisCases()
{
    static const std::vector<GenesisCase> cases{
        {ChainType::MAIN, [] { return CChainParams::Main(); }, 1765708687, 907421, 0x1e0ffff0, kStdCoinbaseHex, kStdRoot,
         "00000172652ee93369a48d18e09c2c68893fd879021aa157625449b89a7da363"},
        {ChainType::TESTNET, [] { return CChainParams::TestNet(); }, 1765708692, 731634, 0x1e0ffff0, kStdCoinbaseHex, kStdRoot,
         "00000f3e48387ab934400da36af2e821254ed615026e92d254abf8dfe20fccb0"},
        {ChainType::SIGNET, [] { return CChainParams::SigNet({}); }, 1765708697, 672211, 0x1e0377ae, kStdCoinbaseHex, kStdRoot,
         "0000016934528b89c45c609f339fc0888819eb9767440a58f3bd04367d3ae2af"},
        {ChainType::REGTEST, [] { return CChainParams::RegTest({}); }, 1765708692, 0, 0x207fffff, kStdCoinbaseHex, kStdRoot,
         "25a2799edc3b7986466b73642bea4fb89080db289e54f8edd11b5d3d78ea6f97"},
        {ChainType::TESTNET4, [] { return CChainParams::TestNet4(); }, 1714777860, 393743547, 0x1d00ffff, kTestnet4CoinbaseHex,
         "7aa0a7ae1e223414cb807e40cd57e667b718e42aaf9306db9102fe28912b7b4e",
         "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043"},
    };
    return cases;
}

// Works from the inside out: coinbase bytes, header fields, transaction hash, merkle root, block
// hash. When several checks fail, the earliest one shows where the difference starts, since a
// changed coinbase also changes the root and the block hash.
TEST(ChainParamsTests, GenesisBlocksHashFromTheirCoinbase)
{
    for (const GenesisCase& c : GenesisCases()) {
        SCOPED_TRACE(ChainTypeToString(c.chain));
        const auto params = c.make();
        const CBlock& genesis = params->GetGenesisBlock();
        // Must stop the test on failure because vtx[0] is read next. Exactly one transaction is
        // also what makes the transaction hash equal the root.
        ASSERT_EQ(genesis.vtx.size(), 1U);
        // The witness format adds marker and flag bytes only when a witness is present, so a match
        // with the plain hex also shows that the coinbase carries none.
        EXPECT_EQ(SerHex(TX_SER_WITH_WITNESS(*genesis.vtx[0])), c.coinbase_hex);
        EXPECT_EQ(genesis.nVersion, 1);
        EXPECT_TRUE(genesis.hashPrevBlock.IsNull());
        EXPECT_EQ(genesis.nTime, c.time);
        EXPECT_EQ(genesis.nNonce, c.nonce);
        EXPECT_EQ(genesis.nBits, c.bits);
        // Recomputed here from the block, not read from the constants.
        EXPECT_EQ(genesis.vtx[0]->GetHash().ToUint256(), H(c.root));
        // The header stores its own copy of the root, and GetHash() covers only the header.
        // Without this pair of checks, a coinbase that disagrees with the header would leave the
        // block hash unchanged.
        EXPECT_EQ(genesis.hashMerkleRoot, H(c.root));
        EXPECT_EQ(genesis.GetHash(), H(c.hash));
        // The consensus parameters hold the hash in a field of their own, which has to follow any
        // change to the block.
        EXPECT_EQ(params->GetConsensus().hashGenesisBlock, H(c.hash));
        EXPECT_EQ(params->GetNetworkType(), c.chain);
        EXPECT_EQ(params->GetChainTypeString(), ChainTypeToString(c.chain));
        // Every chain in the table except MAIN counts as a test chain, REGTEST included.
        EXPECT_EQ(params->IsTestChain(), c.chain != ChainType::MAIN);
    }
}

// Uses MAIN's time, nonce and bits without building a chain object, so the hash has to equal the
// one in MAIN's row. The reward of 20 * COIN is 2000000000, which appears in kStdCoinbaseHex as
// the little-endian bytes 0094357700000000.
TEST(ChainParamsTests, CreateGenesisBlockFreeForm)
{
    // The short form is the long one with the shared text and payee.
    const CBlock a = CreateGenesisBlock(1765708687, 907421, 0x1e0ffff0, 20 * COIN);
    EXPECT_EQ(a.GetHash(), H("00000172652ee93369a48d18e09c2c68893fd879021aa157625449b89a7da363"));
    // A different reward changes the coinbase and hence the root.
    const CBlock b = CreateGenesisBlock(1765708687, 907421, 0x1e0ffff0, 50 * COIN);
    EXPECT_NE(b.hashMerkleRoot, a.hashMerkleRoot);
    EXPECT_EQ(b.vtx[0]->vout[0].nValue, 50 * COIN);
}

// What sets one network apart on the wire and in address text, together with the retarget and
// deployment numbers that vary by chain.
struct NetworkCase {
    ChainType chain;
    MessageStartChars magic;
    uint16_t port;
    std::string_view hrp;
    // Vectors because prefix lengths differ: one byte for addresses and secret keys, four bytes
    // for extended keys.
    std::vector<unsigned char> pubkey, script, secret, ext_pub, ext_sec;
    int64_t retarget_interval;
    // The threshold counts signalling blocks within one period. 1815 of 2016 is 90 percent rounded
    // up, 1916 is 95 percent rounded up, and both 108 of 144 and 1512 of 2016 are exactly 75
    // percent.
    int testdummy_period, testdummy_threshold;
    // Expected from two getters, IsMockableChain() and GetConsistencyChecksByDefault(); only
    // REGTEST sets it.
    bool mockable;
};

// Builds a chain with default options. The switch has no default label, so a compiler that warns
// about unhandled enumerators will point here when ChainType gains a value.
std::unique_ptr<const CChainParams> Make(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN:
        return CChainParams::Main();
    case ChainType::TESTNET:
        return CChainParams::TestNet();
    case ChainType::SIGNET:
        return CChainParams::SigNet({});
    case ChainType::REGTEST:
        return CChainParams::RegTest({});
    case ChainType::TESTNET4:
        return CChainParams::TestNet4();
    }
    // Reached only by a value without a case above. Callers dereference the result unchecked, so a
    // new chain needs its case before it is added to a table.
    return nullptr;
}

TEST(ChainParamsTests, NetworkIdentity)
{
    // Shared by the four test chains: an extended key's prefix separates MAIN from the rest but
    // does not tell the test chains apart.
    const std::vector<unsigned char> tpub{0x04, 0x35, 0x87, 0xCF}, tprv{0x04, 0x35, 0x83, 0x94};
    const NetworkCase cases[] = {
        {ChainType::MAIN, {0xcc, 0xdb, 0x5c, 0x5f}, 25174, "vtr", {76}, {75}, {203}, {0x04, 0x88, 0xB2, 0x1E}, {0x04, 0x88, 0xAD, 0xE4}, 12, 2016, 1815, false},
        {ChainType::TESTNET, {0x09, 0xec, 0x4a, 0xe2}, 35174, "tvtr", {66}, {65}, {193}, tpub, tprv, 12, 2016, 1916, false},
        {ChainType::SIGNET, {0x0a, 0x03, 0xcf, 0x40}, 63030, "tvtr", {66}, {65}, {193}, tpub, tprv, 12, 2016, 1916, false},
        {ChainType::REGTEST, {0x02, 0x5c, 0x13, 0x14}, 18444, "rvtr", {66}, {65}, {193}, tpub, tprv, 12, 144, 108, true},
        {ChainType::TESTNET4, {0x1c, 0x16, 0x3f, 0x28}, 48333, "tb", {111}, {196}, {239}, tpub, tprv, 2016, 2016, 1512, false},
    };
    for (const NetworkCase& c : cases) {
        SCOPED_TRACE(ChainTypeToString(c.chain));
        const auto params = Make(c.chain);
        EXPECT_EQ(params->GetMessageStart(), c.magic);
        EXPECT_EQ(params->GetDefaultP2PPort(), c.port);
        EXPECT_EQ(params->GetBech32Hrp(), c.hrp);
        EXPECT_EQ(params->GetBase58Prefix(CChainParams::PUBKEY_ADDRESS), c.pubkey);
        EXPECT_EQ(params->GetBase58Prefix(CChainParams::SCRIPT_ADDRESS), c.script);
        EXPECT_EQ(params->GetBase58Prefix(CChainParams::SECRET_KEY), c.secret);
        EXPECT_EQ(params->GetBase58Prefix(CChainParams::EXT_PUBLIC_KEY), c.ext_pub);
        EXPECT_EQ(params->GetBase58Prefix(CChainParams::EXT_SECRET_KEY), c.ext_sec);
        const Consensus::Params& cp = params->GetConsensus();
        EXPECT_EQ(cp.RetargetInterval(), c.retarget_interval);
        const Consensus::BIP9Deployment& dummy = cp.deployments[Consensus::TESTDUMMY];
        EXPECT_EQ(dummy.bit, 28);
        // TESTDUMMY has no timeout on any chain by default; the regtest options can give it one,
        // as RegTestOptions shows.
        EXPECT_EQ(dummy.nTimeout, Consensus::BIP9Deployment::TIMEOUT_NEVER);
        EXPECT_EQ(dummy.period, c.testdummy_period);
        EXPECT_EQ(dummy.threshold, c.testdummy_threshold);
        const Consensus::BIP9Deployment& taproot = cp.deployments[Consensus::TAPROOT];
        EXPECT_EQ(taproot.bit, 2);
        // An always-active deployment needs no signalling, so its period and threshold have no
        // bearing on activation and are not compared.
        EXPECT_EQ(taproot.nStartTime, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE);
        EXPECT_EQ(params->IsMockableChain(), c.mockable);
        EXPECT_EQ(params->GetConsistencyChecksByDefault(), c.mockable);
    }
}

TEST(ChainParamsTests, AssumedValidAndMinimumWork)
{
    // Work is about 2^256 divided by the target. With bits 0x1e0ffff0 that is 2^40 / 0x0ffff0, or
    // 1048592 rounded down, which is 0x100010. SIGNET is held to the same number although its own
    // genesis bits are 0x1e0377ae.
    const uint256 one_block_work = H("0000000000000000000000000000000000000000000000000000000000100010");
    for (ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET}) {
        const auto params = Make(chain);
        // With the genesis hash as the assumed-valid block, no later block is covered by the
        // assumption.
        EXPECT_EQ(params->GetConsensus().hashDefaultAssumeValid, params->GetGenesisBlock().GetHash()) << ChainTypeToString(chain);
        EXPECT_EQ(params->GetConsensus().nMinimumChainWork, one_block_work) << ChainTypeToString(chain);
    }
    const auto regtest = CChainParams::RegTest({});
    // REGTEST chains are made locally, so there is neither a known block nor a minimum amount of
    // work to expect.
    EXPECT_TRUE(regtest->GetConsensus().hashDefaultAssumeValid.IsNull());
    EXPECT_TRUE(regtest->GetConsensus().nMinimumChainWork.IsNull());
    const auto testnet4 = CChainParams::TestNet4();
    EXPECT_EQ(testnet4->GetConsensus().hashDefaultAssumeValid, H("0000000002368b1e4ee27e2e85676ae6f9f9e69579b29093e9a82c170bf7cf8a"));
}

TEST(ChainParamsTests, SignetChallengeDecidesMagic)
{
    const auto def = CChainParams::SigNet({});
    const Consensus::Params& dc = def->GetConsensus();
    EXPECT_TRUE(dc.fSignetBlocks);
    // The script is 51, a 33-byte key, a second 33-byte key, 52, ae: a multisig that needs one
    // signature out of two keys.
    EXPECT_EQ(testlib::ToHex(dc.signet_challenge.data(), dc.signet_challenge.size()),
              "512103ad5e0edad18cb1f0fc0d28a3d4f1f3e445640337489abb10404f2d1e086be430210359ef5021964fe22d6f8e05b2463c95"
              "40ce96883fe3b278760f048f5189f2e6c452ae");
    EXPECT_EQ(def->GetAssumedBlockchainSizeGb(), 1U);
    // The same number as SIGNET's genesis time in GenesisCases().
    EXPECT_EQ(def->GetChainTxStats().nSampleTime, 1765708697);

    // Has to exist before SigNet(opts) runs, because the message is logged while the parameters
    // are being built.
    testlib::LogCapture log;
    CChainParams::SigNetOptions opts;
    // Serialized with its length in front, this script becomes 01 51, the input of the magic hash
    // checked below.
    opts.challenge = std::vector<uint8_t>{0x51}; // OP_TRUE
    const auto custom = CChainParams::SigNet(opts);
    EXPECT_NE(log.Take().find("Signet with challenge 51"), std::string::npos);

    // First 4 bytes of SHA256d(0x01 0x51), from hashlib.
    EXPECT_EQ(custom->GetMessageStart(), (MessageStartChars{0x54, 0xd2, 0x6f, 0xbd}));
    const Consensus::Params& cc = custom->GetConsensus();
    EXPECT_EQ(cc.signet_challenge, std::vector<uint8_t>{0x51});
    // A custom challenge defines another chain, so the default signet's minimum work,
    // assumed-valid block, size hints and transaction statistics must not carry over. Each is
    // expected to be null or zero.
    EXPECT_TRUE(cc.nMinimumChainWork.IsNull());
    EXPECT_TRUE(cc.hashDefaultAssumeValid.IsNull());
    EXPECT_EQ(custom->GetAssumedBlockchainSizeGb(), 0U);
    EXPECT_EQ(custom->GetAssumedChainStateSizeGb(), 0U);
    EXPECT_EQ(custom->GetChainTxStats().nSampleTime, 0);
    EXPECT_EQ(custom->GetChainTxStats().nTxCount, 0);
    EXPECT_EQ(custom->GetChainTxStats().dTxPerSecond, 0.0);
    // Same genesis whatever the challenge.
    EXPECT_EQ(cc.hashGenesisBlock, dc.hashGenesisBlock);
    // Only the default signet's magic maps to SIGNET; a custom one is reported as no known
    // network.
    EXPECT_EQ(GetNetworkForMagic(custom->GetMessageStart()), std::nullopt);

    // Even the empty challenge is a challenge of its own.
    opts.challenge = std::vector<uint8_t>{};
    // An empty vector must stay distinct from an unset option. If the two were treated alike, the
    // default script would be used and the magics would be equal.
    EXPECT_NE(CChainParams::SigNet(opts)->GetMessageStart(), def->GetMessageStart());
}

// Seeds from the options keep their given order and their port text, and the built-in seed stays
// at the end. b.example is listed before a.example, so a sorted result would fail.
TEST(ChainParamsTests, SignetSeedsPrecedeTheBuiltInOne)
{
    const auto plain = CChainParams::SigNet({});
    // Guards the [0] on the next line. The seed is then read from the object instead of being
    // spelled out, so the test does not depend on the host name.
    ASSERT_EQ(plain->GetDnsSeeds().size(), 1U);
    const std::string builtin = plain->GetDnsSeeds()[0];

    CChainParams::SigNetOptions opts;
    opts.seeds = std::vector<std::string>{"b.example:1234", "a.example"};
    const auto seeded = CChainParams::SigNet(opts);
    EXPECT_EQ(seeded->GetDnsSeeds(), (std::vector<std::string>{"b.example:1234", "a.example", builtin}));
}

// Changes several options at once and checks both the fields that must move and those that must
// keep their defaults. b and c refer to consensus data of base and changed, so both objects have
// to stay alive throughout.
TEST(ChainParamsTests, RegTestOptions)
{
    const auto base = CChainParams::RegTest({});
    const Consensus::Params& b = base->GetConsensus();
    EXPECT_EQ(base->GetPruneStartHeight(), 1000U);
    EXPECT_FALSE(b.fEnforceBip94);

    CChainParams::RegTestOptions opts;
    opts.buried_heights[Consensus::SEGWIT] = 500;
    // An override carries only the start, timeout and minimum activation height. Bit, period and
    // threshold must survive it, hence the checks for 28, 144 and 108 below.
    opts.deployment_overrides[Consensus::TESTDUMMY] = {.start = 7, .timeout = 99, .min_activation_height = 288};
    opts.fast_prune = true;
    opts.enforce_bip94 = true;
    const auto changed = CChainParams::RegTest(opts);
    const Consensus::Params& c = changed->GetConsensus();
    EXPECT_EQ(c.nSegwitHeight, 500);
    EXPECT_EQ(c.DeploymentHeight(Consensus::SEGWIT), 500);
    // SEGWIT was the only height overridden, so the other four must equal those of the default
    // object.
    for (auto dep : {Consensus::BIP34, Consensus::CLTV, Consensus::DERSIG, Consensus::CSV}) {
        EXPECT_EQ(c.DeploymentHeight(dep), b.DeploymentHeight(dep)) << dep;
    }
    const Consensus::BIP9Deployment& dummy = c.deployments[Consensus::TESTDUMMY];
    EXPECT_EQ(dummy.nStartTime, 7);
    EXPECT_EQ(dummy.nTimeout, 99);
    EXPECT_EQ(dummy.min_activation_height, 288);
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(dummy.period, 144);
    EXPECT_EQ(dummy.threshold, 108);
    EXPECT_EQ(c.deployments[Consensus::TAPROOT].nStartTime, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE);
    // fast_prune lowers the start height from the default 1000 to 100.
    EXPECT_EQ(changed->GetPruneStartHeight(), 100U);
    EXPECT_TRUE(c.fEnforceBip94);
    // Options never touch the genesis block.
    EXPECT_EQ(c.hashGenesisBlock, b.hashGenesisBlock);

    // Each buried value reaches its own height field.
    for (auto dep : {Consensus::BIP34, Consensus::CLTV, Consensus::DERSIG, Consensus::CSV, Consensus::SEGWIT}) {
        // A new options object in each round, so that no override from an earlier deployment
        // lingers.
        CChainParams::RegTestOptions one;
        one.buried_heights[dep] = 1234;
        const auto p = CChainParams::RegTest(one);
        for (auto other : {Consensus::BIP34, Consensus::CLTV, Consensus::DERSIG, Consensus::CSV, Consensus::SEGWIT}) {
            // Checks all five heights after changing one. If two deployments had their fields
            // swapped, dep would keep its default and the other would read 1234, giving two
            // failures that name the pair.
            EXPECT_EQ(p->GetConsensus().DeploymentHeight(other), other == dep ? 1234 : b.DeploymentHeight(other)) << dep << " " << other;
        }
    }
}

// A result of nullopt does not prove that the magic is foreign: TESTNET4's own magic gives it too.
// The last row is MAIN's magic with a final byte of 5e instead of 5f, so comparing only the first
// three bytes would fail.
TEST(ChainParamsTests, NetworkForMagic)
{
    struct Case {
        MessageStartChars magic;
        std::optional<ChainType> chain;
    };
    const Case cases[] = {
        {{0xcc, 0xdb, 0x5c, 0x5f}, ChainType::MAIN},
        {{0x09, 0xec, 0x4a, 0xe2}, ChainType::TESTNET},
        {{0x02, 0x5c, 0x13, 0x14}, ChainType::REGTEST},
        {{0x0a, 0x03, 0xcf, 0x40}, ChainType::SIGNET},
        {{0x1c, 0x16, 0x3f, 0x28}, std::nullopt}, // testnet4 is never named
        {{0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {{0xcc, 0xdb, 0x5c, 0x5e}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetNetworkForMagic(c.magic), c.chain) << testlib::ToHex(c.magic.data(), c.magic.size());
    }
}

// Looks up one snapshot by height and the other by block hash, so both entries and both lookups
// are covered.
TEST(ChainParamsTests, Snapshots)
{
    const auto testnet4 = CChainParams::TestNet4();
    EXPECT_EQ(testnet4->GetAvailableSnapshotHeights(), (std::vector<int>{90000, 120000}));
    const auto at_height = testnet4->GetAssumeutxoForHeight(120000);
    // The optional is dereferenced below, so a missing entry has to end the test here.
    ASSERT_TRUE(at_height.has_value());
    EXPECT_EQ(at_height->blockhash, H("000000000bd2317e51b3c5794981c35ba894ce27d3e772d5c39ecd9cbce01dc8"));
    EXPECT_EQ(at_height->hash_serialized, H("10b05d05ad468d0971162e1b222a4aa66caca89da2bb2a93f8f37fb29c4794b0"));
    EXPECT_EQ(at_height->m_chain_tx_count, 14141057U);
    const auto by_hash = testnet4->GetAssumeutxoForBlockhash(H("0000000002ebe8bcda020e0dd6ccfbdfac531d2f6a81457191b99fc2df2dbe3b"));
    ASSERT_TRUE(by_hash.has_value());
    EXPECT_EQ(by_hash->height, 90000);
    EXPECT_EQ(by_hash->m_chain_tx_count, 11347043U);
    // Lookup is exact: 90001 is not rounded down to the snapshot at 90000, and a null hash matches
    // nothing.
    EXPECT_FALSE(testnet4->GetAssumeutxoForHeight(90001).has_value());
    EXPECT_FALSE(testnet4->GetAssumeutxoForBlockhash(uint256{}).has_value());

    for (ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST}) {
        const auto params = Make(chain);
        EXPECT_TRUE(params->GetAvailableSnapshotHeights().empty()) << ChainTypeToString(chain);
        // 90000 is a height that TESTNET4 does have, which shows that snapshots are kept per
        // chain.
        EXPECT_FALSE(params->GetAssumeutxoForHeight(90000).has_value()) << ChainTypeToString(chain);
    }
}

// The fixed seeds are configuration data; whatever they are, every entry
// must parse: BIP155 id, CompactSize length of that id's size, address, port.
TEST(ChainParamsTests, FixedSeedsAreWellFormed)
{
    for (ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        SCOPED_TRACE(ChainTypeToString(chain));
        const auto params = Make(chain);
        const std::vector<uint8_t>& bytes = params->GetFixedSeedBytes();
        // Only TESTNET4 has seed bytes. For the others the loop below does not run.
        EXPECT_EQ(bytes.empty(), chain != ChainType::TESTNET4);
        SpanReader reader{bytes};
        int entries = 0;
        while (!reader.empty()) {
            uint8_t id;
            reader >> id;
            const uint64_t len = ReadCompactSize(reader);
            // IPv4, IPv6, Tor v3, I2P, CJDNS.
            const std::optional<uint64_t> expected_len = id == 1 ? 4 : id == 2 ? 16 : id == 4 ? 32 : id == 5 ? 32 : id == 6 ? 16 : std::optional<uint64_t>{};
            // Without a known size the entry cannot be judged, so an id outside the list, such as
            // 3, ends the test.
            ASSERT_TRUE(expected_len.has_value()) << "network id " << int{id};
            ASSERT_EQ(len, *expected_len);
            // Checked before skipping, so that a truncated entry is reported as a failure here
            // instead of as an exception from the reader. The 2 is the port; a complete IPv4 entry
            // takes 1 + 1 + 4 + 2 = 8 bytes.
            ASSERT_GE(reader.size(), len + 2);
            reader.ignore(len);
            uint8_t port_hi, port_lo;
            reader >> port_hi >> port_lo;
            // The port is stored high byte first. For TESTNET4 the bytes bc cd give 188 * 256 +
            // 205 = 48333. The shift binds tighter than the |, so no parentheses are needed.
            EXPECT_EQ(port_hi << 8 | port_lo, params->GetDefaultP2PPort());
            ++entries;
        }
        if (chain == ChainType::TESTNET4) {
            EXPECT_GT(entries, 0);
        }
    }
}

TEST(ChainParamsTests, NodeHints)
{
    struct Case {
        ChainType chain;
        uint64_t prune, chain_gb, state_gb;
        size_t commitment_period, buffer;
        // Only the number of seeds is pinned, not their names. TESTNET has none.
        size_t dns_seeds;
    };
    const Case cases[] = {
        {ChainType::MAIN, 100000, 5, 5, 641, 15218, 1},
        {ChainType::TESTNET, 1000, 42, 3, 0, 0, 0},
        {ChainType::SIGNET, 1000, 1, 0, 0, 0, 1},
        {ChainType::REGTEST, 1000, 0, 0, 0, 0, 1},
        {ChainType::TESTNET4, 1000, 31, 2, 606, 16092, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ChainTypeToString(c.chain));
        const auto params = Make(c.chain);
        EXPECT_EQ(params->GetPruneStartHeight(), c.prune);
        EXPECT_EQ(params->GetAssumedBlockchainSizeGb(), c.chain_gb);
        EXPECT_EQ(params->GetAssumedChainStateSizeGb(), c.state_gb);
        EXPECT_EQ(params->GetHeadersSyncParams().commitment_period, c.commitment_period);
        EXPECT_EQ(params->GetHeadersSyncParams().redownload_buffer_length, c.buffer);
        EXPECT_EQ(params->GetDnsSeeds().size(), c.dns_seeds);
    }
    // Held by value because the parameter object is a temporary that is destroyed at the end of
    // this statement.
    const ChainTxStats stats = CChainParams::TestNet4()->GetChainTxStats();
    EXPECT_EQ(stats.nSampleTime, 1772013387);
    EXPECT_EQ(stats.nTxCount, 14191421);
    // Compared with a tolerance of a few units in the last place, unlike the exact 0.0 for the
    // custom signet. The rate is about 1597 transactions a day.
    EXPECT_DOUBLE_EQ(stats.dTxPerSecond, 0.01848579579528412);
}

} // namespace
