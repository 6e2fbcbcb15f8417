/*
 * Checks how a numbered series of data files is named, opened, grown in chunks and cut to size. A
 * FlatFilePos selects the file and the offset in it; Allocate extends the file ahead of use, and
 * Flush with its second argument true trims it to the offset given. The tests that touch the disk
 * work in a temporary directory of their own.
 */
#include <flatfile.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

TEST(FlatFileTests, NamesAndPositions)
{
    // The number is padded to five digits but not cut off at five, and the offset has no part in
    // the name.
    const FlatFileSeq seq{"/d", "blk", 16};
    EXPECT_EQ(seq.FileName(FlatFilePos{7, 99}), fs::path{"/d/blk00007.dat"});
    EXPECT_EQ(seq.FileName(FlatFilePos{123456, 0}), fs::path{"/d/blk123456.dat"});
    EXPECT_TRUE(FlatFilePos{}.IsNull());
    EXPECT_EQ(FlatFilePos(3, 1024).ToString(), "FlatFilePos(nFile=3, nPos=1024)");
    EXPECT_THROW(FlatFileSeq("/d", "blk", 0), std::invalid_argument);
    // This block would pass silently if nothing were thrown; the check above rules that out.
    try {
        FlatFileSeq("/d", "blk", 0);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST(FlatFileTests, OpenCreatesWritableAndRefusesMissingReadOnly)
{
    testlib::TempDir dir;
    const FlatFileSeq seq{dir.path() / "blocks", "rev", 1 << 20};
    testlib::LogCapture log;
    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_EQ(log.Take(), "");
    EXPECT_EQ(seq.Open(FlatFilePos{0, 0}, true), nullptr);
    EXPECT_NE(log.Take().find("Unable to open file " + fs::PathToUtf8(dir.path() / "blocks" / "rev00000.dat")), std::string::npos);
    // Nothing has created the blocks directory yet, so a writable open must make it too. Offset 5
    // lies past the end of the new, empty file.
    FILE* f{seq.Open(FlatFilePos{0, 5})};
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 5);
    fclose(f);
    EXPECT_TRUE(fs::exists(dir.path() / "blocks" / "rev00000.dat"));
}

TEST(FlatFileTests, AllocateInWholeChunksAndFinalize)
{
    testlib::TempDir dir;
    constexpr size_t CHUNK{16777216};
    const FlatFileSeq seq{dir.path(), "blk", CHUNK};
    const fs::path file{seq.FileName(FlatFilePos{0, 0})};
    // Starts out true so that the check below proves a successful call clears it.
    bool out_of_space{true};
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, 0}, 100, out_of_space), CHUNK);
    EXPECT_FALSE(out_of_space);
    EXPECT_EQ(fs::file_size(file), CHUNK);
    // Fits into what is already there: the file is not touched.
    fs::remove(file);
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, 100}, 100, out_of_space), 0u);
    EXPECT_FALSE(fs::exists(file));
    // On a chunk boundary a whole new chunk is added.
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, CHUNK}, 1, out_of_space), CHUNK);
    EXPECT_EQ(fs::file_size(file), 2 * CHUNK);
    // Flush keeps the length; finalize cuts it to the used size.
    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 5000}));
    EXPECT_EQ(fs::file_size(file), 2 * CHUNK);
    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 5000}, true));
    EXPECT_EQ(fs::file_size(file), 5000u);
    // A missing file is created by a flush.
    EXPECT_TRUE(seq.Flush(FlatFilePos{4, 77}, true));
    EXPECT_EQ(fs::file_size(seq.FileName(FlatFilePos{4, 0})), 77u);
}

TEST(FlatFileTests, AllocateShortOfSpaceSetsTheFlag)
{
    testlib::TempDir dir;
    // A chunk larger than any disk.
    const FlatFileSeq seq{dir.path(), "blk", size_t{1} << 62};
    bool out_of_space{false};
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, 0}, 1, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    // A refused allocation must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(seq.FileName(FlatFilePos{0, 0})));
}

} // namespace
