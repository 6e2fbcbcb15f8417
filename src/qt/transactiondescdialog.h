// The details window of one transaction row: the row's details HTML as it
// was when the window opened (a snapshot that never refreshes), titled with
// the transaction id. Closes on Close and Ctrl+W. GUI thread only.
#ifndef VELTRIX_QT_TRANSACTIONDESCDIALOG_H
#define VELTRIX_QT_TRANSACTIONDESCDIALOG_H

#include <QDialog>

#include <memory>

class QDialogButtonBox;
class QModelIndex;
class QTextEdit;
class QVBoxLayout;

class Ui_TransactionDescDialog
{
public:
    QVBoxLayout* verticalLayout{nullptr};
    QTextEdit* detailText{nullptr};
    QDialogButtonBox* buttonBox{nullptr};

    void setupUi(QDialog* dialog);
};

class TransactionDescDialog : public QDialog
{
    Q_OBJECT

public:
    // idx: a row of the transaction table model or of a proxy over it; only
    // its data is read.
    explicit TransactionDescDialog(const QModelIndex& idx, QWidget* parent = nullptr);
    ~TransactionDescDialog() override;

private:
    std::unique_ptr<Ui_TransactionDescDialog> ui;
};

#endif // VELTRIX_QT_TRANSACTIONDESCDIALOG_H
