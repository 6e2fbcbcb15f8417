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

#include <uint256.h>
#include <util/fs.h>

#include <optional>
#include <string_view>

namespace node {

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
