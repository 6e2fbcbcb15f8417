// The GUI's amount texts and CSV export, as the transaction history uses them
// per visible cell: formatting with the unit, parsing, and writing a large
// model. Each row sits beside a ref_ row doing the same work by hand.
#include <qt/csvmodelwriter.h>
#include <qt/veltrixunits.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QString>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// CsvModel indexes Amounts() by row number, so this must not fall below CSV_ROWS.
constexpr size_t N_AMOUNTS{100000};

// Amounts of every size, from a few tovins to the money maximum.
const std::vector<CAmount>& Amounts()
{
    static const std::vector<CAmount> amounts{[] {
        // A fixed seed gives the same amounts in every run, which keeps results comparable.
        std::mt19937_64 rng{65};
        std::vector<CAmount> v;
        v.reserve(N_AMOUNTS);
        for (size_t i{0}; i < N_AMOUNTS; ++i) {
            // Draws the number of digits first, 1 to 16, and then a value below that power of ten,
            // so small amounts turn up as often as large ones; a plain draw over the whole range
            // would yield almost nothing but large ones. With digits = 3 the value is 0 to 999.
            // The largest bound, 10^16, fits CAmount before std::min caps it at MAX_MONEY.
            const int digits{static_cast<int>(rng() % 16) + 1};
            CAmount bound{1};
            for (int d{0}; d < digits; ++d) bound *= 10;
            v.push_back(static_cast<CAmount>(rng() % static_cast<uint64_t>(std::min(bound, MAX_MONEY))));
        }
        return v;
    }()};
    return amounts;
}

void FormatWithUnit(benchmark::State& state)
{
    for (auto _ : state) {
        for (const CAmount a : Amounts()) {
            QString s{VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, a)};
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_AMOUNTS));
}
BENCHMARK(FormatWithUnit)->Unit(benchmark::kMillisecond);

// The same texts with to_chars, grouped in the buffer, one conversion.
QString RefFormat(CAmount a)
{
    char whole[32];
    // to_chars writes no terminator, so the length comes from the returned pointer. The function
    // expects a >= 0, as Amounts() supplies; a negative remainder would put a second minus sign
    // among the decimals.
    char* end{std::to_chars(whole, whole + sizeof(whole), a / 100000000).ptr};
    const int len{static_cast<int>(end - whole)};
    // Room enough for any 64-bit amount: at most 11 whole digits, three separators of 3 bytes, the
    // point, 8 decimals and 4 bytes of unit make 33.
    char buf[64];
    int n{0};
    for (int i{0}; i < len; ++i) {
        // Separates groups of three counted from the right, but leaves four digits whole: 1234
        // stays as it is, while 12345 gets a separator at i = 2, where three digits remain.
        if (len > 4 && i > 0 && (len - i) % 3 == 0) {
            // The three UTF-8 bytes of U+2009, the thin space that ref_Parse strips.
            buf[n++] = '\xe2';
            buf[n++] = '\x80';
            buf[n++] = '\x89';
        }
        buf[n++] = whole[i];
    }
    buf[n++] = '.';
    char frac[16];
    char* fend{std::to_chars(frac, frac + sizeof(frac), a % 100000000).ptr};
    const int flen{static_cast<int>(fend - frac)};
    // Restores the leading zeros that to_chars leaves out: a remainder of 5 has flen 1, so seven
    // zeros go first and the decimals read 00000005.
    for (int i{flen}; i < 8; ++i) buf[n++] = '0';
    for (int i{0}; i < flen; ++i) buf[n++] = frac[i];
    for (const char c : {' ', 'V', 'T', 'R'}) buf[n++] = c;
    return QString::fromUtf8(buf, n);
}

void ref_FormatWithUnit(benchmark::State& state)
{
    for (auto _ : state) {
        for (const CAmount a : Amounts()) {
            QString s{RefFormat(a)};
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_AMOUNTS));
}
BENCHMARK(ref_FormatWithUnit)->Unit(benchmark::kMillisecond);

const std::vector<QString>& Texts()
{
    static const std::vector<QString> texts{[] {
        std::vector<QString> v;
        v.reserve(N_AMOUNTS);
        // Uses format and not formatWithUnit, so the texts carry no unit suffix for the parsers to
        // deal with.
        for (const CAmount a : Amounts()) v.push_back(VeltrixUnits::format(VeltrixUnit::VTR, a));
        return v;
    }()};
    return texts;
}

void Parse(benchmark::State& state)
{
    // Checked once, outside the timing: every text comes back.
    for (size_t i{0}; i < N_AMOUNTS; ++i) {
        // Starts at -1, which no amount equals, so a parse that reports success without storing a
        // value is caught. This loop also builds Texts() and Amounts() before the timed one needs
        // them.
        CAmount v{-1};
        if (!VeltrixUnits::parse(VeltrixUnit::VTR, Texts()[i], &v) || v != Amounts()[i]) std::abort();
    }
    for (auto _ : state) {
        for (const QString& t : Texts()) {
            CAmount v{0};
            benchmark::DoNotOptimize(VeltrixUnits::parse(VeltrixUnit::VTR, t, &v));
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_AMOUNTS));
}
BENCHMARK(Parse)->Unit(benchmark::kMillisecond);

// Removing the two space characters (and the point, so that the digits
// convert) and QString::toLongLong.
void ref_Parse(benchmark::State& state)
{
    for (auto _ : state) {
        for (const QString& t : Texts()) {
            // QString shares its data until it is changed, so t stays intact for the next pass and
            // the real copy is made within the remove calls.
            QString s{t};
            s.remove(QChar{' '});
            s.remove(QChar{0x2009});
            // With eight decimals, dropping the point leaves the amount in its smallest unit:
            // 1.50000000 becomes 150000000.
            s.remove(QChar{'.'});
            bool ok{false};
            benchmark::DoNotOptimize(s.toLongLong(&ok));
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N_AMOUNTS));
}
BENCHMARK(ref_Parse)->Unit(benchmark::kMillisecond);

constexpr int CSV_ROWS{100000};
constexpr int CSV_COLS{7};

QStandardItemModel& CsvModel()
{
    // Filled on the first call and kept for the rest of the process, so both CSV rows work on the
    // same cells.
    static QStandardItemModel* model{[] {
        auto* m{new QStandardItemModel(CSV_ROWS, CSV_COLS)};
        const char* types[]{"Received with", "Sent to", "Mined", "Payment to yourself"};
        for (int r{0}; r < CSV_ROWS; ++r) {
            const CAmount a{Amounts()[static_cast<size_t>(r)]};
            // The values follow from r alone, so the file's content is repeatable. Row 7, for
            // example, is "true", "Payment to yourself", "label 7", a negative amount and d889,
            // which is 7 * 7919 in hex. Each fifth row has an empty label, so empty cells are
            // written as well.
            const QString cells[CSV_COLS]{
                r % 3 ? "true" : "false",
                QString{"2026-12-%1T10:%2:00"}.arg(1 + r % 28).arg(r % 60, 2, 10, QChar{'0'}),
                types[r % 4],
                r % 5 ? QString{"label %1"}.arg(r) : QString{},
                QString{"vtr1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5pr%1"}.arg(r),
                VeltrixUnits::format(VeltrixUnit::VTR, r % 2 ? -a : a, false, VeltrixUnits::SeparatorStyle::Never),
                QString::number(r * 7919, 16),
            };
            for (int c{0}; c < CSV_COLS; ++c) m->setData(m->index(r, c), cells[c], Qt::EditRole);
        }
        return m;
    }()};
    return *model;
}

// The process id keeps two benchmark processes running at once from writing to the same file.
QString CsvPath() { return QDir::temp().filePath(QString{"veltrix_bench_%1.csv"}.arg(QCoreApplication::applicationPid())); }

void CsvWrite(benchmark::State& state)
{
    const QStandardItemModel& model{CsvModel()};
    const QString path{CsvPath()};
    for (auto _ : state) {
        // A new writer per pass, so the model and columns must be set again each time; that setup
        // is timed with the write.
        CSVModelWriter writer{path};
        writer.setModel(&model);
        for (int c{0}; c < CSV_COLS; ++c) writer.addColumn(QString{"Column %1"}.arg(c), c, Qt::EditRole);
        if (!writer.write()) std::abort();
    }
    QFile::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CSV_ROWS));
}
BENCHMARK(CsvWrite)->Unit(benchmark::kMillisecond);

// The same cell texts, taken out beforehand, written quoted through one
// QTextStream.
void ref_CsvWrite(benchmark::State& state)
{
    const QStandardItemModel& model{CsvModel()};
    std::vector<QString> cells;
    cells.reserve(CSV_ROWS * CSV_COLS);
    for (int r{0}; r < CSV_ROWS; ++r) {
        // Stored row by row, the order in which the timed loop reads them back with a single
        // running index.
        for (int c{0}; c < CSV_COLS; ++c) cells.push_back(model.index(r, c).data(Qt::EditRole).toString());
    }
    const QString path{CsvPath()};
    for (auto _ : state) {
        QFile file{path};
        // WriteOnly truncates, so each pass writes the whole file anew and doesn't add to the last
        // one.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) std::abort();
        QTextStream out{&file};
        for (int c{0}; c < CSV_COLS; ++c) out << (c ? ",\"" : "\"") << QString{"Column %1"}.arg(c) << "\"";
        out << "\n";
        size_t i{0};
        for (int r{0}; r < CSV_ROWS; ++r) {
            for (int c{0}; c < CSV_COLS; ++c) {
                QString v{cells[i++]};
                // A quote inside a quoted CSV field is written twice: a"b comes out as "a""b".
                v.replace('"', "\"\"");
                out << (c ? ",\"" : "\"") << v << "\"";
            }
            out << "\n";
        }
        // The stream holds text in its own buffer, so it must be flushed while the file is still
        // open; after close() the rest could no longer be written.
        out.flush();
        file.close();
    }
    QFile::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CSV_ROWS));
}
BENCHMARK(ref_CsvWrite)->Unit(benchmark::kMillisecond);

} // namespace
