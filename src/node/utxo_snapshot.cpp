/*
 * Locates, writes and reads the marker that ties a snapshot chain state to its base block. Writer
 * and reader share the file name constant and the plain uint256 serialization, and the finder
 * reuses the path builder, so a change to either side must keep the other in step. Failures to
 * open come back as false or an empty optional rather than as exceptions.
 */
#include <node/utxo_snapshot.h>

#include <logging.h>
#include <streams.h>
#include <tinyformat.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace node {

fs::path SnapshotChainstateDir(const fs::path& datadir)
{
    return datadir / fs::PathFromUtf8(tinyformat::format("chainstate%s", SNAPSHOT_DIR_SUFFIX));
}

bool WriteSnapshotBaseBlockhash(const fs::path& chainstate_dir, const uint256& base_blockhash)
{
    const fs::path write_to{chainstate_dir / fs::PathFromUtf8(BASE_BLOCKHASH_FILENAME)};
    AutoFile afile{fsbridge::fopen(write_to, "wb")};
    if (afile.IsNull()) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s\n", fs::PathToUtf8(write_to));
        return false;
    }
    afile << base_blockhash;
    // Without this a power loss could leave the directory with an empty
    // file, and the snapshot chain state could not be found again.
    if (!afile.Commit() || afile.fclose() != 0) {
        // Reached when either step fails; a failed Commit skips the fclose call. The file is not
        // removed, so a false result can leave one behind.
        LogError("[snapshot] failed to close base blockhash file %s after writing\n", fs::PathToUtf8(write_to));
        return false;
    }
    return true;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir)
{
    std::error_code ec;
    // With an error code, exists does not throw; a path that cannot be examined counts as missing.
    if (!fs::exists(chaindir, ec)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s\n", fs::PathToUtf8(chaindir));
        return std::nullopt;
    }
    const fs::path read_from{chaindir / fs::PathFromUtf8(BASE_BLOCKHASH_FILENAME)};
    if (!fs::exists(read_from, ec)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
                   "Try deleting %s and calling loadtxoutset again?\n",
                   fs::PathToUtf8(read_from), fs::PathToUtf8(chaindir));
        return std::nullopt;
    }
    AutoFile afile{fsbridge::fopen(read_from, "rb")};
    if (afile.IsNull()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s\n", fs::PathToUtf8(read_from));
        return std::nullopt;
    }
    uint256 base_blockhash;
    afile >> base_blockhash;
    // Compares the offset after the hash with the end of the file: a 40-byte file gives 32 against
    // 40 and is warned about, yet its first 32 bytes are still returned.
    const int64_t position{afile.tell()};
    afile.seek(0, SEEK_END);
    if (position != afile.tell()) {
        LogWarning("[snapshot] unexpected trailing data in %s\n", fs::PathToUtf8(read_from));
    }
    return base_blockhash;
}

std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& datadir)
{
    const fs::path possible_dir{SnapshotChainstateDir(datadir)};
    std::error_code ec;
    if (fs::exists(possible_dir, ec)) return possible_dir;
    return std::nullopt;
}

} // namespace node
