// Writes chosen columns of an item model's top-level rows to a CSV file: a
// header line of titles, then one line per row; every field in double quotes
// with inner quotes doubled. A cell that a spreadsheet would run as a
// formula gets a leading single quote. GUI thread only.
#ifndef VELTRIX_QT_CSVMODELWRITER_H
#define VELTRIX_QT_CSVMODELWRITER_H

#include <QList>
#include <QObject>
#include <QString>

class QAbstractItemModel;

class CSVModelWriter : public QObject
{
    Q_OBJECT

public:
    explicit CSVModelWriter(const QString& filename, QObject* parent = nullptr);

    // Not owned; the caller keeps it alive until write returns.
    void setModel(const QAbstractItemModel* model);
    void addColumn(const QString& title, int column, int role = Qt::EditRole);

    // False when the file cannot be opened or reports an error on closing.
    bool write();

private:
    QString filename;
    const QAbstractItemModel* model{nullptr};

    struct Column {
        QString title;
        int column;
        int role;
    };
    QList<Column> columns;
};

#endif // VELTRIX_QT_CSVMODELWRITER_H
