/*
 * Builds the parameter set of each network: consensus rules, genesis block, message magic, port,
 * address prefixes and sync figures. A static factory constructs the network's subclass, whose
 * constructor fills the fields inherited from CChainParams, and returns the base part as a const
 * object. Each constructor rebuilds its genesis block through CreateGenesisBlock and asserts the
 * block hash and Merkle root against literals, so an accidental change to any input shows up at
 * construction. Signet and regtest also take options that replace some defaults. The functions at
 * the end search the snapshot table or match a message magic to a network.
 */
#include <kernel/chainparams.h>

#include <chainparamsseeds.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace {

// FromHex yields an empty optional for malformed text, so a mistyped literal fails the Assert when
// the parameters are constructed, not at compile time.
uint256 HashFromHex(std::string_view hex) { return *Assert(uint256::FromHex(hex)); }

// Genesis coinbase text and payee of main, test, signet and regtest.
constexpr std::string_view GENESIS_TIMESTAMP{"Zedozir Urer"};
// These 65 bytes (04, then two 32-byte halves) have the layout of an uncompressed public key. They
// go into the coinbase output, so changing one digit changes the Merkle root and the genesis hash
// of every network that uses them.
constexpr std::string_view GENESIS_PUBKEY{
    "046EACE0F08B350158F234AA9C95A8152835DD2C8E663C2AB0DDE1AD138918EC61"
    "3EAAAFECB9AFAEB83C016349B515C4BBD909F634C1E532C24AD7138AEABEAED9"};
// Merkle root of that coinbase with a 20-coin reward.
constexpr std::string_view GENESIS_MERKLE_ROOT{"655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189"};

// Used when SigNetOptions carries no challenge. Its bytes are also hashed into the message magic,
// so editing them moves the default signet to another magic.
constexpr std::string_view SIGNET_DEFAULT_CHALLENGE{
    "512103AD5E0EDAD18CB1F0FC0D28A3D4F1F3E445640337489ABB10404F2D1E086BE430"
    "210359EF5021964FE22D6F8E05B2463C9540CE96883FE3B278760F048F5189F2E6C452AE"};

// The work of one block at the genesis difficulty.
constexpr std::string_view GENESIS_BLOCK_WORK{"0000000000000000000000000000000000000000000000000000000000100010"};

// Overwrites all six fields. The deployment never times out and has no minimum activation height
// unless a caller changes those fields afterwards, as the regtest overrides do. The threshold is a
// count of blocks within one period, not a percentage.
void SetDeployment(Consensus::BIP9Deployment& dep, int bit, int64_t start, int period, int threshold)
{
    dep.bit = bit;
    dep.nStartTime = start;
    dep.nTimeout = Consensus::BIP9Deployment::TIMEOUT_NEVER;
    dep.min_activation_height = 0;
    dep.period = period;
    dep.threshold = threshold;
}

} // namespace

// Assembles a block with a single coinbase transaction. The text ends up in the input script and
// the reward and payee in the output, so those three decide the Merkle root, while time, nonce and
// bits affect only the header.
CBlock CreateGenesisBlock(const std::string& timestamp, const CScript& output_script, uint32_t nTime, uint32_t nNonce,
                          uint32_t nBits, CAmount reward)
{
    // Script-number encodings of 486604799 and of 4, pushed as data.
    static constexpr unsigned char BITS_PUSH[]{0xff, 0xff, 0x00, 0x1d};
    // The number 4 needs one byte, while 486604799 is 0x1d00ffff, which stored lowest byte first
    // gives ff ff 00 1d.
    static constexpr unsigned char FOUR_PUSH[]{0x04};

    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.nLockTime = 0;
    coinbase.vin.resize(1); // null outpoint, final sequence
    // Passing spans makes CScript write a length and then the raw bytes. Streaming the integer 4
    // would emit the one-byte opcode OP_4 instead of 01 04, giving another transaction id and so
    // another genesis hash.
    coinbase.vin[0].scriptSig = CScript() << std::span<const unsigned char>{BITS_PUSH}
                                          << std::span<const unsigned char>{FOUR_PUSH}
                                          << std::span{reinterpret_cast<const unsigned char*>(timestamp.data()), timestamp.size()};
    coinbase.vout.emplace_back(reward, output_script);

    CBlock genesis;
    genesis.nVersion = 1;
    genesis.nTime = nTime;
    genesis.nBits = nBits;
    genesis.nNonce = nNonce;
    // The coinbase is moved from here and must not be read afterwards.
    genesis.vtx.push_back(std::make_shared<const CTransaction>(std::move(coinbase)));
    // Has to follow the push_back, since the root is computed from vtx. With one transaction the
    // root is simply that transaction's id.
    genesis.hashMerkleRoot = BlockMerkleRoot(genesis);
    return genesis;
}

// Supplies the shared text and payee. Callers that pass the same reward therefore get the same
// Merkle root whatever their time, nonce and bits, which is why one GENESIS_MERKLE_ROOT serves
// four networks.
CBlock CreateGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, CAmount reward)
{
    // A pay-to-pubkey script: the key itself is pushed, not its hash.
    const CScript output_script = CScript() << ParseHex(GENESIS_PUBKEY) << OP_CHECKSIG;
    return CreateGenesisBlock(std::string{GENESIS_TIMESTAMP}, output_script, nTime, nNonce, nBits, reward);
}

namespace {

// The constructors below only fill the fields; the factories keep the
// CChainParams part.

class CMainParams : public CChainParams
{
public:
    // The order inside matters in two places: the genesis block must exist before its hash is
    // stored, and that hash must be stored before hashDefaultAssumeValid copies it.
    CMainParams()
    {
        // At 600 seconds a block, 210000 blocks take 126,000,000 seconds, or about four years.
        consensus.nHalvingInterval = 210000;
        consensus.nBip34Height = 0;
        consensus.nBip65Height = 0;
        consensus.nBip66Height = 0;
        consensus.nCsvHeight = 0;
        consensus.nSegwitHeight = 0;
        consensus.nMinVersionBitsWarningHeight = 0;
        // 90% of 2016 is 1814.4, rounded up to 1815 blocks. Taproot below uses 95%, which is
        // 1915.2 and rounds up to 1916.
        SetDeployment(consensus.deployments[Consensus::TESTDUMMY], 28, Consensus::BIP9Deployment::START_NEVER_ACTIVE, 2016, 1815);
        SetDeployment(consensus.deployments[Consensus::TAPROOT], 2, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, 2016, 1916);
        consensus.powLimit = HashFromHex("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        consensus.nPowTargetSpacing = 600;
        // Equals twelve blocks at the 600-second spacing; the half-life below has the same length.
        consensus.nRetargetTimespan = 7200;
        consensus.nAsertAnchorHeight = 5570;
        consensus.nAsertAnchorBits = 0x1a431b9b;
        consensus.nAsertHalfLife = 7200;
        // This is the work of the genesis block alone. Its bits 0x1e0ffff0 stand for the target
        // 0x0ffff0 * 2^216, and 2^256 divided by that gives 1048592, which is 0x100010.
        consensus.nMinimumChainWork = HashFromHex(GENESIS_BLOCK_WORK);

        messageStart = {0xcc, 0xdb, 0x5c, 0x5f};
        nDefaultP2PPort = 25174;
        nPruneStartHeight = 100000;
        nAssumedBlockchainSizeGb = 5;
        nAssumedChainStateSizeGb = 5;

        // Time, nonce and bits belong together: the nonce gives a hash below the target only with
        // exactly these header fields. After a change to any of them a new nonce must be searched
        // for and the hash literal below replaced.
        genesis = CreateGenesisBlock(1765708687, 907421, 0x1e0ffff0, 20 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashFromHex("00000172652ee93369a48d18e09c2c68893fd879021aa157625449b89a7da363"));
        Assert(genesis.hashMerkleRoot == HashFromHex(GENESIS_MERKLE_ROOT));
        // Pointing at the genesis block means that no later block is assumed valid by default.
        consensus.hashDefaultAssumeValid = consensus.hashGenesisBlock;

        dnsSeeds.emplace_back(SEED_LITERAL_MAIN);
        base58Prefixes[PUBKEY_ADDRESS] = {76};
        base58Prefixes[SCRIPT_ADDRESS] = {75};
        base58Prefixes[SECRET_KEY] = {203};
        base58Prefixes[EXT_PUBLIC_KEY] = {0x04, 0x88, 0xB2, 0x1E};
        base58Prefixes[EXT_SECRET_KEY] = {0x04, 0x88, 0xAD, 0xE4};
        // Bech32 puts the separator 1 after this part, so addresses start with "vtr1".
        bech32Hrp = "vtr";
        chainType = ChainType::MAIN;
        fConsistencyChecksByDefault = false;
        fMockableChain = false;
        // The first value repeats the genesis time passed to CreateGenesisBlock above; keep the
        // two equal when that time changes.
        chainTxStats = {1765708687, 0, 0};
        headersSync = {641, 15218};
    }
};

// Prefixes shared by test, signet, regtest and (except the first three)
// testnet4.
void SetTestPrefixes(std::vector<unsigned char> (&prefixes)[CChainParams::MAX_BASE58_TYPES])
{
    // The parameter is a reference to the whole array, so its length is part of the type and only
    // an array of exactly MAX_BASE58_TYPES entries can be passed.
    prefixes[CChainParams::PUBKEY_ADDRESS] = {66};
    prefixes[CChainParams::SCRIPT_ADDRESS] = {65};
    prefixes[CChainParams::SECRET_KEY] = {193};
    prefixes[CChainParams::EXT_PUBLIC_KEY] = {0x04, 0x35, 0x87, 0xCF};
    prefixes[CChainParams::EXT_SECRET_KEY] = {0x04, 0x35, 0x83, 0x94};
}

// Has the same coinbase as main, hence the same Merkle root, but its own time and nonce and so its
// own genesis hash. Unlike main it allows minimum-difficulty blocks.
class CTestNetParams : public CChainParams
{
public:
    CTestNetParams()
    {
        consensus.nHalvingInterval = 210000;
        consensus.nBip34Height = 0;
        consensus.nBip65Height = 0;
        consensus.nBip66Height = 0;
        consensus.nCsvHeight = 0;
        consensus.nSegwitHeight = 0;
        consensus.nMinVersionBitsWarningHeight = 0;
        SetDeployment(consensus.deployments[Consensus::TESTDUMMY], 28, Consensus::BIP9Deployment::START_NEVER_ACTIVE, 2016, 1916);
        SetDeployment(consensus.deployments[Consensus::TAPROOT], 2, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, 2016, 1916);
        consensus.powLimit = HashFromHex("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        consensus.nPowTargetSpacing = 600;
        consensus.nRetargetTimespan = 7200;
        // The largest int is a height no real chain reaches, so the anchor is never met and its
        // bits can stay 0.
        consensus.nAsertAnchorHeight = std::numeric_limits<int>::max();
        consensus.nAsertAnchorBits = 0;
        consensus.nAsertHalfLife = 3600;
        consensus.nMinimumChainWork = HashFromHex(GENESIS_BLOCK_WORK);

        messageStart = {0x09, 0xec, 0x4a, 0xe2};
        nDefaultP2PPort = 35174;
        nPruneStartHeight = 1000;
        nAssumedBlockchainSizeGb = 42;
        nAssumedChainStateSizeGb = 3;

        genesis = CreateGenesisBlock(1765708692, 731634, 0x1e0ffff0, 20 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashFromHex("00000f3e48387ab934400da36af2e821254ed615026e92d254abf8dfe20fccb0"));
        Assert(genesis.hashMerkleRoot == HashFromHex(GENESIS_MERKLE_ROOT));
        consensus.hashDefaultAssumeValid = consensus.hashGenesisBlock;

        SetTestPrefixes(base58Prefixes);
        bech32Hrp = "tvtr";
        chainType = ChainType::TESTNET;
        fConsistencyChecksByDefault = false;
        fMockableChain = false;
        chainTxStats = {1765708692, 0, 0};
        headersSync = {0, 0};
    }
};

// The one network here with its own coinbase text, payee and 50-coin reward, so its Merkle root is
// checked against a separate literal. It is also the only one that fills the snapshot table and
// the fixed seed bytes.
class CTestNet4Params : public CChainParams
{
public:
    CTestNet4Params()
    {
        consensus.nHalvingInterval = 210000;
        // Height 1 is the first block after genesis, so the genesis block itself lies below these
        // activation heights.
        consensus.nBip34Height = 1;
        consensus.nBip65Height = 1;
        consensus.nBip66Height = 1;
        consensus.nCsvHeight = 1;
        consensus.nSegwitHeight = 1;
        consensus.nMinVersionBitsWarningHeight = 0;
        // 1512 is exactly 75% of the 2016-block period.
        SetDeployment(consensus.deployments[Consensus::TESTDUMMY], 28, Consensus::BIP9Deployment::START_NEVER_ACTIVE, 2016, 1512);
        SetDeployment(consensus.deployments[Consensus::TAPROOT], 2, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, 2016, 1512);
        consensus.powLimit = HashFromHex("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = true;
        consensus.fNoRetargeting = false;
        consensus.nPowTargetSpacing = 600;
        // 2016 blocks of 600 seconds, or two weeks, the same number of blocks as the deployment
        // period above.
        consensus.nRetargetTimespan = 1209600;
        consensus.nAsertAnchorHeight = std::numeric_limits<int>::max();
        consensus.nAsertAnchorBits = 0;
        consensus.nAsertHalfLife = 172800;
        consensus.nMinimumChainWork = HashFromHex("0000000000000000000000000000000000000000000009a0fe15d0177d086304");
        consensus.hashDefaultAssumeValid = HashFromHex("0000000002368b1e4ee27e2e85676ae6f9f9e69579b29093e9a82c170bf7cf8a");

        messageStart = {0x1c, 0x16, 0x3f, 0x28};
        nDefaultP2PPort = 48333;
        nPruneStartHeight = 1000;
        nAssumedBlockchainSizeGb = 31;
        nAssumedChainStateSizeGb = 2;

        // The text is 76 bytes long, one more than a direct push can hold, so CScript writes
        // OP_PUSHDATA1 ahead of the length. Dropping or adding a character changes the coinbase
        // and fails the asserts below.
        const std::string timestamp{"03/May/2024 000000000000000000001ebd58c244970b3aa9d783bb001011fbe8ea8e98e00e"};
        const std::vector<unsigned char> zero_key(33, 0);
        const CScript output_script = CScript() << zero_key << OP_CHECKSIG;
        // The bits 0x1d00ffff stand for the target 0xffff * 2^208, which lies just under the
        // powLimit set above.
        genesis = CreateGenesisBlock(timestamp, output_script, 1714777860, 393743547, 0x1d00ffff, 50 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashFromHex("00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043"));
        Assert(genesis.hashMerkleRoot == HashFromHex("7aa0a7ae1e223414cb807e40cd57e667b718e42aaf9306db9102fe28912b7b4e"));

        dnsSeeds.assign(std::begin(SEED_NAMES_TESTNET4), std::end(SEED_NAMES_TESTNET4));
        fixedSeedBytes.assign(std::begin(chainparams_seed_testnet4), std::end(chainparams_seed_testnet4));
        // Must run before the three assignments that follow, which replace the address and secret
        // key prefixes. In the opposite order the shared values would overwrite them. The two
        // extended key prefixes stay as shared.
        SetTestPrefixes(base58Prefixes);
        base58Prefixes[PUBKEY_ADDRESS] = {111};
        base58Prefixes[SCRIPT_ADDRESS] = {196};
        base58Prefixes[SECRET_KEY] = {239};
        bech32Hrp = "tb";
        chainType = ChainType::TESTNET4;
        fConsistencyChecksByDefault = false;
        fMockableChain = false;
        // Each entry ties a block's height and hash to the hash expected for its serialized UTXO
        // set and to a transaction count. Heights and block hashes must both be unique, because
        // the lookups return the first match. The order here is also the order
        // GetAvailableSnapshotHeights reports.
        assumeutxoData = {
            {.height = 90000,
             .hash_serialized = HashFromHex("784fb5e98241de66fdd429f4392155c9e7db5c017148e66e8fdbc95746f8b9b5"),
             .m_chain_tx_count = 11347043,
             .blockhash = HashFromHex("0000000002ebe8bcda020e0dd6ccfbdfac531d2f6a81457191b99fc2df2dbe3b")},
            {.height = 120000,
             .hash_serialized = HashFromHex("10b05d05ad468d0971162e1b222a4aa66caca89da2bb2a93f8f37fb29c4794b0"),
             .m_chain_tx_count = 14141057,
             .blockhash = HashFromHex("000000000bd2317e51b3c5794981c35ba894ce27d3e772d5c39ecd9cbce01dc8")},
        };
        chainTxStats = {1772013387, 14191421, 0.01848579579528412};
        headersSync = {606, 16092};
    }
};

// The challenge, custom or default, decides the message magic, the minimum work and the size and
// transaction figures. The remaining consensus values, the port and the address prefixes are the
// same for every signet.
class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        std::vector<uint8_t> challenge;
        if (options.challenge) {
            challenge = *options.challenge;
            LogInfo("Signet with challenge %s", HexStr(challenge));
            // Nothing is known about a custom chain's length, so the minimum is zero and any
            // amount of work meets it.
            consensus.nMinimumChainWork = uint256{};
            nAssumedBlockchainSizeGb = 0;
            nAssumedChainStateSizeGb = 0;
            chainTxStats = {0, 0, 0};
        } else {
            challenge = ParseHex(SIGNET_DEFAULT_CHALLENGE);
            consensus.nMinimumChainWork = HashFromHex(GENESIS_BLOCK_WORK);
            nAssumedBlockchainSizeGb = 1;
            nAssumedChainStateSizeGb = 0;
            chainTxStats = {1765708697, 0, 0};
        }

        consensus.nHalvingInterval = 210000;
        consensus.nBip34Height = 1;
        consensus.nBip65Height = 1;
        consensus.nBip66Height = 1;
        consensus.nCsvHeight = 1;
        consensus.nSegwitHeight = 1;
        consensus.nMinVersionBitsWarningHeight = 0;
        SetDeployment(consensus.deployments[Consensus::TESTDUMMY], 28, Consensus::BIP9Deployment::START_NEVER_ACTIVE, 2016, 1916);
        SetDeployment(consensus.deployments[Consensus::TAPROOT], 2, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, 2016, 1916);
        // Exactly the target of the genesis bits 0x1e0377ae: the mantissa 0x0377ae shifted left by
        // 8 * (0x1e - 3) = 216 bits. Change the two together.
        consensus.powLimit = HashFromHex("00000377ae000000000000000000000000000000000000000000000000000000");
        consensus.fAllowMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        consensus.nPowTargetSpacing = 600;
        consensus.nRetargetTimespan = 7200;
        consensus.nAsertAnchorHeight = std::numeric_limits<int>::max();
        consensus.nAsertAnchorBits = 0;
        consensus.nAsertHalfLife = 172800;
        consensus.fSignetBlocks = true;
        consensus.signet_challenge = challenge;

        // A signet's magic commits to its challenge, so signets with
        // different challenges never connect to each other.
        HashWriter h{};
        // Serializing a vector writes its length before its bytes, so the length is hashed as
        // well. Anyone recomputing the magic elsewhere has to include it.
        h << challenge;
        const uint256 hash = h.GetHash();
        // Takes the leading bytes in storage order. The printed form of a uint256 is reversed, so
        // these are the last digits of the hash as displayed, read pairwise from the end.
        std::copy_n(hash.begin(), messageStart.size(), messageStart.begin());
        nDefaultP2PPort = 63030;
        nPruneStartHeight = 1000;

        // The genesis block does not depend on the challenge.
        genesis = CreateGenesisBlock(1765708697, 672211, 0x1e0377ae, 20 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashFromHex("0000016934528b89c45c609f339fc0888819eb9767440a58f3bd04367d3ae2af"));
        Assert(genesis.hashMerkleRoot == HashFromHex(GENESIS_MERKLE_ROOT));
        // With a custom challenge the field keeps its default value, as this code knows no block
        // of that chain beyond genesis.
        if (!options.challenge) consensus.hashDefaultAssumeValid = consensus.hashGenesisBlock;

        // The assignment replaces the whole list, so it has to come before the literal is
        // appended. The literal is therefore present with or without seeds in the options.
        if (options.seeds) dnsSeeds = *options.seeds;
        dnsSeeds.emplace_back(SEED_LITERAL_SIGNET);
        SetTestPrefixes(base58Prefixes);
        bech32Hrp = "tvtr";
        chainType = ChainType::SIGNET;
        fConsistencyChecksByDefault = false;
        fMockableChain = false;
        headersSync = {0, 0};
    }
};

// Sets defaults first and then applies the options on top, so a default moved below the two loops
// would silently undo an override.
class CRegTestParams : public CChainParams
{
public:
    explicit CRegTestParams(const RegTestOptions& opts)
    {
        consensus.nHalvingInterval = 150;
        consensus.nBip34Height = 1;
        consensus.nBip65Height = 1;
        consensus.nBip66Height = 1;
        consensus.nCsvHeight = 1;
        consensus.nSegwitHeight = 0;
        consensus.nMinVersionBitsWarningHeight = 0;
        // A start time of 0 lies before every block time here. With 108 of 144 blocks the
        // threshold is 75%, reached in far fewer blocks than on the other networks.
        SetDeployment(consensus.deployments[Consensus::TESTDUMMY], 28, 0, 144, 108);
        SetDeployment(consensus.deployments[Consensus::TAPROOT], 2, Consensus::BIP9Deployment::START_ALWAYS_ACTIVE, 144, 108);
        consensus.powLimit = HashFromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = opts.enforce_bip94;
        consensus.fNoRetargeting = true;
        consensus.nPowTargetSpacing = 600;
        consensus.nRetargetTimespan = 7200;
        consensus.nAsertAnchorHeight = 200;
        consensus.nAsertAnchorBits = 0x1e0fffff;
        consensus.nAsertHalfLife = 7200;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashDefaultAssumeValid = uint256{};

        // Later entries win if a deployment is listed twice. A value without a case changes
        // nothing.
        for (const auto& [dep, height] : opts.buried_heights) {
            switch (dep) {
            case Consensus::BIP34:
                consensus.nBip34Height = height;
                break;
            case Consensus::CLTV:
                consensus.nBip65Height = height;
                break;
            case Consensus::DERSIG:
                consensus.nBip66Height = height;
                break;
            case Consensus::CSV:
                consensus.nCsvHeight = height;
                break;
            case Consensus::SEGWIT:
                consensus.nSegwitHeight = height;
                break;
            }
        }
        // Replaces only the start, timeout and minimum activation height; the bit, period and
        // threshold given to SetDeployment remain.
        for (const auto& [pos, over] : opts.deployment_overrides) {
            // Checked before pos is used as an index, which keeps the access inside the
            // deployments array.
            Assert(Consensus::ValidDeployment(pos));
            Consensus::BIP9Deployment& dep = consensus.deployments[pos];
            dep.nStartTime = over.start;
            dep.nTimeout = over.timeout;
            dep.min_activation_height = over.min_activation_height;
        }

        messageStart = {0x02, 0x5c, 0x13, 0x14};
        nDefaultP2PPort = 18444;
        nPruneStartHeight = opts.fast_prune ? 100 : 1000;
        nAssumedBlockchainSizeGb = 0;
        nAssumedChainStateSizeGb = 0;

        // The bits 0x207fffff stand for a target of 0x7fffff * 2^232, close to half of all hash
        // values. About two tries find a block on average, and here nonce 0 already fits.
        genesis = CreateGenesisBlock(1765708692, 0, 0x207fffff, 20 * COIN);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashFromHex("25a2799edc3b7986466b73642bea4fb89080db289e54f8edd11b5d3d78ea6f97"));
        Assert(genesis.hashMerkleRoot == HashFromHex(GENESIS_MERKLE_ROOT));

        dnsSeeds.emplace_back(SEED_NAME_REGTEST);
        SetTestPrefixes(base58Prefixes);
        bech32Hrp = "rvtr";
        chainType = ChainType::REGTEST;
        fConsistencyChecksByDefault = true;
        fMockableChain = true;
        chainTxStats = {0, 0, 0};
        headersSync = {0, 0};
    }
};

} // namespace

// Copying the subclass object into a CChainParams slices it. That loses nothing while the
// subclasses add no members or overrides of their own; anything added there would vanish. Each
// call runs the constructor again, including the genesis hashing and its asserts.
std::unique_ptr<const CChainParams> CChainParams::Main() { return std::make_unique<const CChainParams>(CMainParams{}); }
std::unique_ptr<const CChainParams> CChainParams::TestNet() { return std::make_unique<const CChainParams>(CTestNetParams{}); }
std::unique_ptr<const CChainParams> CChainParams::TestNet4() { return std::make_unique<const CChainParams>(CTestNet4Params{}); }
std::unique_ptr<const CChainParams> CChainParams::SigNet(const SigNetOptions& options)
{
    return std::make_unique<const CChainParams>(SigNetParams{options});
}
// The options are only read during construction and need not outlive the call.
std::unique_ptr<const CChainParams> CChainParams::RegTest(const RegTestOptions& options)
{
    return std::make_unique<const CChainParams>(CRegTestParams{options});
}

// Requires an exact height: on testnet4, 90000 finds the first entry, while 90001 gives nullopt
// rather than the nearest lower snapshot. The result is a copy, independent of this object's
// lifetime.
std::optional<AssumeutxoData> CChainParams::GetAssumeutxoForHeight(int height) const
{
    for (const AssumeutxoData& data : assumeutxoData) {
        if (data.height == height) return data;
    }
    return std::nullopt;
}

// The same linear search keyed by the base block's hash, for callers that know the block but not
// its height.
std::optional<AssumeutxoData> CChainParams::GetAssumeutxoForBlockhash(const uint256& blockhash) const
{
    for (const AssumeutxoData& data : assumeutxoData) {
        if (data.blockhash == blockhash) return data;
    }
    return std::nullopt;
}

// Lists heights in table order without sorting, so they ascend only as long as the table does.
std::vector<int> CChainParams::GetAvailableSnapshotHeights() const
{
    std::vector<int> heights;
    heights.reserve(assumeutxoData.size());
    for (const AssumeutxoData& data : assumeutxoData) heights.push_back(data.height);
    return heights;
}

std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message)
{
    // Built anew on every call, so each lookup constructs four complete parameter sets. The pairs
    // hold the magic by value because the temporary parameter objects are gone once this
    // declaration ends. Signet is built without options, so only the default challenge's magic can
    // match, not that of a custom signet.
    const std::pair<ChainType, MessageStartChars> candidates[] = {
        {ChainType::MAIN, CChainParams::Main()->GetMessageStart()},
        {ChainType::TESTNET, CChainParams::TestNet()->GetMessageStart()},
        {ChainType::REGTEST, CChainParams::RegTest({})->GetMessageStart()},
        {ChainType::SIGNET, CChainParams::SigNet({})->GetMessageStart()},
    };
    // All bytes of the magic must be equal; a message that matches no candidate falls through to
    // nullopt.
    for (const auto& [chain, magic] : candidates) {
        if (magic == message) return chain;
    }
    return std::nullopt;
}
