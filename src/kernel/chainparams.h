// The parameters of the five networks: main, test, signet, regtest and
// testnet4.
//
// A CChainParams describes one network whole: its consensus rules (first
// member, handed to consensus code by reference), genesis block, P2P magic
// and port, address prefixes, seeds, pruning and disk-size hints, known UTXO
// snapshots and progress statistics. One factory per network builds it; the
// constructor asserts the genesis block's hashes, so a wrong constant stops
// the program before it can join a network. Signet and regtest take options
// (validated by their reader, accepted here as given).
//
// Immutable once built: read from any thread without locking.
#ifndef VELTRIX_KERNEL_CHAINPARAMS_H
#define VELTRIX_KERNEL_CHAINPARAMS_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The 4 bytes that start every P2P message and every UTXO snapshot file.
using MessageStartChars = std::array<uint8_t, 4>;

// A known UTXO snapshot that may be loaded instead of syncing to its block.
struct AssumeutxoData {
    int height;
    // Hash of the serialized UTXO set at the block ("hash_serialized_3").
    uint256 hash_serialized;
    // Transactions up to and including the block.
    uint64_t m_chain_tx_count;
    uint256 blockhash;
};

// A reference point for estimating sync progress.
struct ChainTxStats {
    int64_t nSampleTime;  // Unix time
    int64_t nTxCount;     // transactions up to that time
    double dTxPerSecond;  // expected rate after it
};

// Low-work headers pre-synchronisation: one commitment bit per
// commitment_period headers (must be positive for it to run), and the number
// of redownloaded headers held back before release.
struct HeadersSyncParams {
    size_t commitment_period;
    size_t redownload_buffer_length;
};

// Builds a genesis block: a version-1 coinbase spending the null outpoint
// whose scriptSig pushes 486604799, 4 and the timestamp text, paying the
// reward to the output script, under a version-1 header with no parent.
CBlock CreateGenesisBlock(const std::string& timestamp, const CScript& output_script, uint32_t nTime, uint32_t nNonce,
                          uint32_t nBits, CAmount reward);
// The same with the text and output script the first four networks share.
CBlock CreateGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, CAmount reward);

class CChainParams
{
public:
    enum Base58PrefixKind {
        PUBKEY_ADDRESS,
        SCRIPT_ADDRESS,
        SECRET_KEY,
        EXT_PUBLIC_KEY,
        EXT_SECRET_KEY,

        MAX_BASE58_TYPES
    };

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& GetMessageStart() const { return messageStart; }
    uint16_t GetDefaultP2PPort() const { return nDefaultP2PPort; }
    const CBlock& GetGenesisBlock() const { return genesis; }
    // Automatic pruning does nothing while the tip is at or below this height.
    uint64_t GetPruneStartHeight() const { return nPruneStartHeight; }
    // Expected block-file size in GiB.
    uint64_t GetAssumedBlockchainSizeGb() const { return nAssumedBlockchainSizeGb; }
    uint64_t GetAssumedChainStateSizeGb() const { return nAssumedChainStateSizeGb; }
    const std::vector<std::string>& GetDnsSeeds() const { return dnsSeeds; }
    // Fallback peers back to back: BIP155 network id, CompactSize address
    // length, address bytes, big-endian port.
    const std::vector<uint8_t>& GetFixedSeedBytes() const { return fixedSeedBytes; }
    const std::vector<unsigned char>& GetBase58Prefix(Base58PrefixKind kind) const
    {
        Assert(kind < MAX_BASE58_TYPES);
        return base58Prefixes[kind];
    }
    const std::string& GetBech32Hrp() const { return bech32Hrp; }
    ChainType GetNetworkType() const { return chainType; }
    std::string GetChainTypeString() const { return ChainTypeToString(chainType); }
    bool IsTestChain() const { return chainType != ChainType::MAIN; }
    // setmocktime and mockscheduler are allowed.
    bool IsMockableChain() const { return fMockableChain; }
    // -checkblockindex and -checkmempool default.
    bool GetConsistencyChecksByDefault() const { return fConsistencyChecksByDefault; }
    const ChainTxStats& GetChainTxStats() const { return chainTxStats; }
    const HeadersSyncParams& GetHeadersSyncParams() const { return headersSync; }

    // The first known snapshot at that height or block, if any.
    std::optional<AssumeutxoData> GetAssumeutxoForHeight(int height) const;
    std::optional<AssumeutxoData> GetAssumeutxoForBlockhash(const uint256& blockhash) const;
    // Heights of the known snapshots, in table order.
    std::vector<int> GetAvailableSnapshotHeights() const;

    struct SigNetOptions {
        std::optional<std::vector<uint8_t>> challenge{};
        std::optional<std::vector<std::string>> seeds{};
    };

    struct DeploymentOverride {
        int64_t start;
        int64_t timeout;
        int min_activation_height;
    };

    struct RegTestOptions {
        std::unordered_map<Consensus::DeploymentPosition, DeploymentOverride> deployment_overrides{};
        std::unordered_map<Consensus::BuriedDeployment, int> buried_heights{};
        bool fast_prune{false};
        bool enforce_bip94{false};
    };

    static std::unique_ptr<const CChainParams> Main();
    static std::unique_ptr<const CChainParams> TestNet();
    static std::unique_ptr<const CChainParams> TestNet4();
    static std::unique_ptr<const CChainParams> SigNet(const SigNetOptions& options);
    static std::unique_ptr<const CChainParams> RegTest(const RegTestOptions& options);

protected:
    // Only the network constructors fill one.
    CChainParams() = default;

    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t nDefaultP2PPort{0};
    uint64_t nPruneStartHeight{0};
    uint64_t nAssumedBlockchainSizeGb{0};
    uint64_t nAssumedChainStateSizeGb{0};
    std::vector<std::string> dnsSeeds;
    std::vector<unsigned char> base58Prefixes[MAX_BASE58_TYPES];
    std::string bech32Hrp;
    ChainType chainType{ChainType::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixedSeedBytes;
    bool fConsistencyChecksByDefault{false};
    bool fMockableChain{false};
    std::vector<AssumeutxoData> assumeutxoData;
    ChainTxStats chainTxStats{};
    HeadersSyncParams headersSync{};
};

// The network among main, test, regtest and signet (default options) whose
// magic this is. Testnet4 and custom signets are never recognised.
std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message);

#endif // VELTRIX_KERNEL_CHAINPARAMS_H
