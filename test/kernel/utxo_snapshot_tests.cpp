/*
 * Stores a block hash in a snapshot chainstate directory, reads it back, and checks what the
 * lookup, the reader and the writer do when the directory or its file is missing or malformed.
 * Everything happens on disk in temporary directories. The failure test builds up one directory
 * step by step, from absent to empty to a file too long to a file too short, so its blocks depend
 * on their order. Log text is captured around the single call that has to produce it.
 */
#include <node/utxo_snapshot.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ios>
#include <string>

using node::FindSnapshotChainstateDir;
using node::ReadSnapshotBaseBlockhash;
using node::WriteSnapshotBaseBlockhash;

namespace {

// Bytes 0xa0 to 0xbf, all different, so a reversed or shifted copy cannot compare equal.
uint256 SomeHash()
{
    uint256 h;
    for (int i{0}; i < 32; ++i) h.data()[i] = uint8_t(0xa0 + i);
    return h;
}

uint256 Other()
{
    uint256 h;
    h.data()[0] = 1;
    return h;
}

} // namespace

// Written, the file is exactly the 32 stored bytes and reads back the same;
// the directory is found by name.
TEST(UtxoSnapshotTests, BaseBlockhashRoundTrip)
{
    testlib::TempDir dir;
    EXPECT_FALSE(FindSnapshotChainstateDir(dir.path()));
    const fs::path snapdir{dir.path() / "chainstate_snapshot"};
    ASSERT_EQ(node::SnapshotChainstateDir(dir.path()), snapdir);
    fs::create_directories(snapdir);
    ASSERT_EQ(FindSnapshotChainstateDir(dir.path()), snapdir);

    ASSERT_TRUE(WriteSnapshotBaseBlockhash(snapdir, SomeHash()));
    const std::string bytes{testlib::ReadText(snapdir / "base_blockhash")};
    ASSERT_EQ(bytes.size(), 32U);
    EXPECT_EQ(std::memcmp(bytes.data(), SomeHash().data(), 32), 0);
    EXPECT_EQ(ReadSnapshotBaseBlockhash(snapdir), SomeHash());

    // Rewriting truncates.
    ASSERT_TRUE(WriteSnapshotBaseBlockhash(snapdir, Other()));
    // A writer that appended would leave 64 bytes here.
    EXPECT_EQ(testlib::ReadText(snapdir / "base_blockhash").size(), 32U);
    EXPECT_EQ(ReadSnapshotBaseBlockhash(snapdir), Other());
}

// Every expected failure is no value with its warning; only a short file
// throws. A plain file under the directory name still counts as found.
TEST(UtxoSnapshotTests, MissingMalformedAndTrailing)
{
    testlib::TempDir dir;
    const fs::path snapdir{dir.path() / "chainstate_snapshot"};
    {
        testlib::LogCapture log;
        EXPECT_FALSE(ReadSnapshotBaseBlockhash(snapdir));
        EXPECT_NE(log.Take().find("[snapshot] cannot read base blockhash: no chainstate dir exists at path " + fs::PathToUtf8(snapdir)), std::string::npos);
    }
    {
        testlib::LogCapture log;
        // The writer does not create the missing directory, so opening the file fails.
        EXPECT_FALSE(WriteSnapshotBaseBlockhash(snapdir, SomeHash()));
        EXPECT_NE(log.Take().find("[snapshot] failed to open base blockhash file for writing: "), std::string::npos);
    }
    fs::create_directories(snapdir);
    const fs::path file{snapdir / "base_blockhash"};
    {
        testlib::LogCapture log;
        EXPECT_FALSE(ReadSnapshotBaseBlockhash(snapdir));
        EXPECT_NE(log.Take().find("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path " +
                                  fs::PathToUtf8(file) + ". Try deleting " + fs::PathToUtf8(snapdir) + " and calling loadtxoutset again?"),
                  std::string::npos);
    }
    {
        // 40 bytes: the 32 of the hash, then 8 too many. The hash is still returned and the
        // surplus only logs a warning.
        std::string forty(reinterpret_cast<const char*>(SomeHash().data()), 32);
        forty += std::string(8, 'x');
        testlib::WriteText(file, forty);
        testlib::LogCapture log;
        EXPECT_EQ(ReadSnapshotBaseBlockhash(snapdir), SomeHash());
        EXPECT_NE(log.Take().find("[snapshot] unexpected trailing data in " + fs::PathToUtf8(file)), std::string::npos);
    }
    // 10 bytes cannot fill the 32 of a hash, so the read runs out and throws instead of returning
    // no value.
    testlib::WriteText(file, std::string(10, 'y'));
    EXPECT_THROW(ReadSnapshotBaseBlockhash(snapdir), std::ios_base::failure);

    testlib::TempDir other;
    testlib::WriteText(other.path() / "chainstate_snapshot", "not a directory");
    EXPECT_EQ(FindSnapshotChainstateDir(other.path()), other.path() / "chainstate_snapshot");
}
