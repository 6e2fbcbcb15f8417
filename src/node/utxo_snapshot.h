// The directory of a chain state created from a UTXO snapshot:
// "chainstate_snapshot" under the data directory, holding the coins
// database and "base_blockhash", the 32 bytes of the snapshot's base block
// hash (stored byte order, nothing else). The directory's existence says a
// snapshot chain state is there; the file says where it starts.
//
// These functions touch only the file system and take no lock; callers hold
// cs_main while they create, find or rename chain states.
#ifndef VELTRIX_NODE_UTXO_SNAPSHOT_H
#define VELTRIX_NODE_UTXO_SNAPSHOT_H

#include <coins.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <array>
#include <cstdint>
#include <ios>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace node {

// "utxo" and 0xff: the first bytes of every UTXO snapshot file.
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};

// The header of a UTXO snapshot file: magic, version (u16, always 2 when
// written), the network's message start, the base block hash and the
// number of coins that follow. Reading checks magic, version and network
// and throws std::ios_base::failure with a message for the user.
class SnapshotMetadata
{
    static constexpr uint16_t VERSION{2};

public:
    const std::set<uint16_t> m_supported_versions{VERSION};
    MessageStartChars m_network_magic;
    uint256 m_base_blockhash;
    uint64_t m_coins_count{0};

    explicit SnapshotMetadata(const MessageStartChars& network_magic) : m_network_magic{network_magic} {}
    SnapshotMetadata(const MessageStartChars& network_magic, const uint256& base_blockhash, uint64_t coins_count)
        : m_network_magic{network_magic}, m_base_blockhash{base_blockhash}, m_coins_count{coins_count} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES << VERSION << m_network_magic << m_base_blockhash << m_coins_count;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
        s >> magic;
        if (magic != SNAPSHOT_MAGIC_BYTES) {
            throw std::ios_base::failure("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format.");
        }
        uint16_t version;
        s >> version;
        if (!m_supported_versions.contains(version)) {
            throw std::ios_base::failure(tinyformat::format("Version of snapshot %s does not match any of the supported versions.", version));
        }
        MessageStartChars message;
        s >> message;
        if (message != m_network_magic) {
            const auto file_chain{GetNetworkForMagic(message)};
            if (!file_chain) {
                throw std::ios_base::failure("This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption.");
            }
            const auto node_chain{GetNetworkForMagic(m_network_magic)};
            throw std::ios_base::failure(tinyformat::format("The network of the snapshot (%s) does not match the network of this node (%s).",
                                                            ChainTypeToString(*file_chain), node_chain ? ChainTypeToString(*node_chain) : "unknown"));
        }
        s >> m_base_blockhash >> m_coins_count;
    }
};

// The coin section that follows the header: one group per transaction id,
// the 32-byte id, the CompactSize number of its coins, then per coin the
// CompactSize output index and the coin's own serialization. The writer of
// dumptxoutset and the loader both go through these, so the two cannot
// drift apart.
using SnapshotCoinGroup = std::vector<std::pair<uint32_t, Coin>>;

template <typename Stream>
void WriteSnapshotCoinGroup(Stream& s, const Txid& txid, const SnapshotCoinGroup& coins)
{
    s << txid;
    WriteCompactSize(s, coins.size());
    for (const auto& [n, coin] : coins) {
        WriteCompactSize(s, n);
        s << coin;
    }
}

// Reads a group's transaction id and returns its coin count. Stream errors
// throw std::ios_base::failure.
template <typename Stream>
uint64_t ReadSnapshotGroupHeader(Stream& s, Txid& txid)
{
    s >> txid;
    return ReadCompactSize(s);
}

// Reads one coin of the group of txid.
template <typename Stream>
void ReadSnapshotCoin(Stream& s, const Txid& txid, COutPoint& outpoint, Coin& coin)
{
    // The range check of ReadCompactSize keeps the index far below 2^32.
    outpoint = COutPoint{txid, static_cast<uint32_t>(ReadCompactSize(s))};
    s >> coin;
}

inline constexpr std::string_view SNAPSHOT_DIR_SUFFIX{"_snapshot"};
inline constexpr std::string_view BASE_BLOCKHASH_FILENAME{"base_blockhash"};

// The coins database directory of a snapshot chain state, under datadir.
fs::path SnapshotChainstateDir(const fs::path& datadir);

// Writes base_blockhash into the existing chain-state directory (the coins
// database is opened first, which creates it). False, after an error log,
// when the file cannot be opened, made durable or closed.
bool WriteSnapshotBaseBlockhash(const fs::path& chainstate_dir, const uint256& base_blockhash);

// The hash stored in chainstate_dir, or nothing (with a warning) when the
// directory or the file is missing or cannot be opened. Trailing bytes are
// tolerated with a warning; a file shorter than 32 bytes throws
// std::ios_base::failure.
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chainstate_dir);

// The snapshot directory when anything of that name exists in datadir.
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& datadir);

} // namespace node

#endif // VELTRIX_NODE_UTXO_SNAPSHOT_H
