// CSV export: the exact bytes, quoting, the formula guard on cells, file
// errors, and a reader of RFC 4180 quoting that gets every cell back.
#include "guitest.h"

#include <lib/tempdir.h>
#include <qt/csvmodelwriter.h>

#include <QFile>
#include <QStandardItemModel>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Table = std::vector<std::vector<std::string>>;

// Binary mode keeps line ends as they are on disk, which the byte comparisons below rely on. A
// file that can't be opened yields an empty string, so it shows up as a mismatch and not as an
// error here.
std::string ReadFile(const fs::path& path)
{
    std::ifstream f{path, std::ios::binary};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// RFC 4180: fields in double quotes, "" for a quote inside, CRLF or LF ends
// a record; commas and line breaks inside quotes belong to the field.
Table ReadCsv(const std::string& text)
{
    // The parser goes byte by byte. quoted holds between an opening quote and its closing one;
    // in_field records that the current line has started a field, even one with no characters.
    Table rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted{false};
    bool in_field{false};
    for (size_t i{0}; i < text.size(); ++i) {
        const char c{text[i]};
        if (quoted) {
            // A quote followed by another is a literal one, and the extra step skips its twin:
            // "a""b" in the file gives a"b. The length check comes first so that a quote as the
            // last byte closes the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Without this flag a line holding only "" would look like a blank line and lose its
            // single empty cell.
            in_field = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            in_field = true;
        } else if (c == '\n') {
            // A blank line gives a row with no fields, while "" alone gives a row with one empty
            // field.
            if (in_field || !row.empty()) row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            in_field = false;
        } else {
            // Stray text is reported and dropped, and parsing goes on, so that one bad byte
            // doesn't hide later ones.
            ADD_FAILURE() << "character outside quotes: " << c;
        }
    }
    // The input has to end outside quotes and right after a line end; a last record without one is
    // not returned.
    EXPECT_FALSE(quoted);
    EXPECT_TRUE(row.empty() && field.empty()) << "last line without its end";
    return rows;
}

std::unique_ptr<QStandardItemModel> Model(const std::vector<std::vector<QString>>& cells)
{
    // The first row sets the column count, so the rows should be equally long: cells beyond that
    // width have no valid index and would not be stored.
    auto model{std::make_unique<QStandardItemModel>(static_cast<int>(cells.size()),
                                                    cells.empty() ? 0 : static_cast<int>(cells[0].size()))};
    for (size_t r{0}; r < cells.size(); ++r) {
        for (size_t c{0}; c < cells[r].size(); ++c) {
            model->setData(model->index(static_cast<int>(r), static_cast<int>(c)), cells[r][c], Qt::EditRole);
        }
    }
    return model;
}

// Each test gets its own fixture object and so its own directory, which lets tests reuse file
// names freely.
class CsvTests : public testing::Test
{
protected:
    void SetUp() override { guitest::App(); }
    QString File(const char* name) const { return QString::fromStdString(fs::PathToUtf8(dir.path() / name)); }
    testlib::TempDir dir;
};

// Column 2 holds data but is never added to the writer, so "skipped" must not reach the file.
TEST_F(CsvTests, ExactBytesAndQuoting)
{
    QStandardItemModel model{2, 3};
    model.setData(model.index(0, 0), "a");
    model.setData(model.index(0, 1), 1.5);
    model.setData(model.index(0, 2), "skipped");
    model.setData(model.index(1, 0), "say \"hi\", then\nleave");
    // Row 1, column 1 stays empty; another role than the written one is ignored.
    model.setData(model.index(1, 1), "tip", Qt::ToolTipRole);

    const QString path{File("out.csv")};
    CSVModelWriter writer{path};
    writer.setModel(&model);
    writer.addColumn("Label", 0);
    writer.addColumn("Amount (VTR)", 1, Qt::EditRole);
    ASSERT_TRUE(writer.write());
    EXPECT_EQ(ReadFile(dir.path() / "out.csv"), "\"Label\",\"Amount (VTR)\"\n"
                                                "\"a\",\"1.5\"\n"
                                                "\"say \"\"hi\"\", then\nleave\",\"\"\n");

    // Writing again replaces the file; a tooltip column reads that role.
    CSVModelWriter tips{path};
    // Row 0 has no tooltip and still gets its line, as an empty quoted cell; row 1 gives "tip".
    tips.setModel(&model);
    tips.addColumn("Tip", 1, Qt::ToolTipRole);
    ASSERT_TRUE(tips.write());
    EXPECT_EQ(ReadFile(dir.path() / "out.csv"), "\"Tip\"\n\"\"\n\"tip\"\n");
}

// A writer with columns but no model writes just its header. With a model but no columns each
// record is a bare line end: one for the header and three for the rows, four in all.
TEST_F(CsvTests, NoModelOrNoColumns)
{
    CSVModelWriter header_only{File("h.csv")};
    header_only.addColumn("A", 0);
    header_only.addColumn("B", 1);
    ASSERT_TRUE(header_only.write());
    EXPECT_EQ(ReadFile(dir.path() / "h.csv"), "\"A\",\"B\"\n");

    const auto model{Model({{"x"}, {"y"}, {"z"}})};
    CSVModelWriter empty{File("e.csv")};
    empty.setModel(model.get());
    ASSERT_TRUE(empty.write());
    EXPECT_EQ(ReadFile(dir.path() / "e.csv"), "\n\n\n\n");
}

// One target lacks its parent directory and the other is itself a directory. Both writes have to
// report failure, and neither may create the parent or leave something in the folder.
TEST_F(CsvTests, UnwritablePathsCreateNothing)
{
    ASSERT_TRUE(fs::create_directory(dir.path() / "folder"));
    const auto model{Model({{"x"}})};
    for (const fs::path& p : {dir.path() / "missing" / "out.csv", dir.path() / "folder"}) {
        CSVModelWriter writer{QString::fromStdString(fs::PathToUtf8(p))};
        writer.setModel(model.get());
        writer.addColumn("A", 0);
        EXPECT_FALSE(writer.write()) << fs::PathToUtf8(p);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

// A leading =, +, - or @ gets an apostrophe in front unless the whole cell is a number: -0.5 and
// +1 pass unchanged, -1+2 and a lone - do not. The same signs further inside, as in a=b, don't
// matter.
TEST_F(CsvTests, FormulaCellsAreDefused)
{
    struct Case {
        const char* cell;
        const char* read_back;
    };
    const Case cases[]{
        {"=1+1", "'=1+1"}, {"+x", "'+x"},       {"-x", "'-x"},   {"-1+2", "'-1+2"}, {"@x", "'@x"},
        {"-", "'-"},       {"=\"a\"", "'=\"a\""}, {"-0.5", "-0.5"}, {"-0.50000000", "-0.50000000"},
        {"+1", "+1"},      {"a=b", "a=b"},     {"x-", "x-"},    {"", ""},          {"1.5", "1.5"},
    };
    std::vector<std::vector<QString>> cells;
    for (const Case& c : cases) cells.push_back({QString::fromUtf8(c.cell)});
    const auto model{Model(cells)};
    CSVModelWriter writer{File("f.csv")};
    writer.setModel(model.get());
    // The guard names the cell: a header counts too.
    writer.addColumn("=HYPERLINK(\"x\")", 0);
    ASSERT_TRUE(writer.write());
    const Table rows{ReadCsv(ReadFile(dir.path() / "f.csv"))};
    // Asserted before indexing: the header is row 0, so case i is found at row i + 1.
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"'=HYPERLINK(\"x\")"}));
    for (size_t i{0}; i < std::size(cases); ++i) {
        EXPECT_EQ(rows[i + 1], (std::vector<std::string>{cases[i].read_back})) << cases[i].cell;
    }
}

TEST_F(CsvTests, EveryCellReadsBack)
{
    // The second row holds the hard cells: empty, a lone quote, a lone comma and bare line breaks,
    // which must survive inside quotes. The escaped bytes are UTF-8 and check text beyond ASCII.
    const std::vector<std::vector<QString>> cells{
        {"2026-12-29T10:00", "Received with", "say \"x\"", "a,b", "-1.50000000", "line\nbreak", QString::fromUtf8("\xc3\xa9\xe2\x82\xbf")},
        {"", "\"", ",", "\n", "+", "@home", "\r\n"},
    };
    const auto model{Model(cells)};
    CSVModelWriter writer{File("all.csv")};
    writer.setModel(model.get());
    const QStringList titles{"Date", "Type", "Label", "Address", "Amount", "Note", "Text"};
    for (int c{0}; c < titles.size(); ++c) writer.addColumn(titles[c], c);
    ASSERT_TRUE(writer.write());
    const Table rows{ReadCsv(ReadFile(dir.path() / "all.csv"))};
    ASSERT_EQ(rows.size(), 3U);
    for (int c{0}; c < titles.size(); ++c) EXPECT_EQ(rows[0][c], titles[c].toStdString());
    for (size_t r{0}; r < cells.size(); ++r) {
        ASSERT_EQ(rows[r + 1].size(), cells[r].size());
        for (size_t c{0}; c < cells[r].size(); ++c) {
            const std::string cell{cells[r][c].toStdString()};
            // These two are the cells that start with a guarded sign and aren't numbers;
            // -1.50000000 is a number and comes back without an apostrophe.
            const bool guarded{cell == "+" || cell == "@home"};
            EXPECT_EQ(rows[r + 1][c], guarded ? "'" + cell : cell) << r << "," << c;
        }
    }
}

} // namespace
