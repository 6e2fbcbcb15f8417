/*
 * Exports a table in one pass: write opens the file and sends the titles, then the cells, through
 * writeValue, which does the quoting. setModel and addColumn only record what to export, so they
 * come before write, and columns appear in the order they were added.
 */
#include <qt/csvmodelwriter.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QTextStream>

namespace {

// An optional sign, digits, and at most one "." with digits after it: what a
// spreadsheet reads as a number, not as a formula.
bool IsPlainNumber(const QString& value)
{
    // "-12.5" passes; "-" alone has no digit and "+1+2" has a second sign, so both count as text.
    qsizetype i{0};
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) ++i;
    bool digits{false};
    bool point{false};
    for (; i < value.size(); ++i) {
        const QChar c{value[i]};
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

void writeValue(QTextStream& f, const QString& value)
{
    f << QChar{'"'};
    // A spreadsheet runs a cell that begins like a formula.
    if (!value.isEmpty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@') &&
        !IsPlainNumber(value)) {
        f << QChar{'\''};
    }
    // The text a"b is written as "a""b". The replacement works on a copy, since value is const.
    if (value.contains(QChar{'"'})) {
        f << QString{value}.replace(QChar{'"'}, QLatin1String{"\"\""});
    } else {
        f << value;
    }
    f << QChar{'"'};
}

void writeSep(QTextStream& f) { f << QChar{','}; }

void writeNewline(QTextStream& f) { f << QChar{'\n'}; }

} // namespace

CSVModelWriter::CSVModelWriter(const QString& _filename, QObject* parent) : QObject(parent), filename(_filename) {}

void CSVModelWriter::setModel(const QAbstractItemModel* _model) { model = _model; }

void CSVModelWriter::addColumn(const QString& title, int column, int role) { columns.append({title, column, role}); }

bool CSVModelWriter::write()
{
    QFile file(filename);
    // Opening for writing empties an existing file, so its old content is gone even if a later
    // step fails.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);

    // Without a model only the title line is written.
    const int numRows{model ? model->rowCount() : 0};

    for (qsizetype i{0}; i < columns.size(); ++i) {
        if (i != 0) writeSep(out);
        writeValue(out, columns[i].title);
    }
    writeNewline(out);

    for (int j{0}; j < numRows; ++j) {
        for (qsizetype i{0}; i < columns.size(); ++i) {
            if (i != 0) writeSep(out);
            const QVariant data{model->index(j, columns[i].column).data(columns[i].role)};
            writeValue(out, data.toString());
        }
        writeNewline(out);
    }

    // The stream buffers text itself, so it is flushed while the file is still open. Closing can
    // write too, hence the error is read last.
    out.flush();
    file.close();
    return file.error() == QFile::NoError;
}
