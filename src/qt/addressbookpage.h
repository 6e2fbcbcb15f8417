// One tab of a wallet's address book (sending or receiving addresses), as
// a window for managing the entries or as a chooser that returns one.
#ifndef VELTRIX_QT_ADDRESSBOOKPAGE_H
#define VELTRIX_QT_ADDRESSBOOKPAGE_H

#include <QDialog>
#include <QSortFilterProxyModel>
#include <QString>

class AddressTableModel;
class PlatformStyle;
class QItemSelection;
class QLabel;
class QLineEdit;
class QMenu;
class QModelIndex;
class QPushButton;
class QTableView;

// Keeps the rows of one kind and applies the search pattern to their
// address and label texts.
class AddressBookSortFilterProxyModel final : public QSortFilterProxyModel
{
public:
    AddressBookSortFilterProxyModel(const QString& kind, QObject* parent);
    ~AddressBookSortFilterProxyModel() override;

    // The search text as the page's wildcard pattern: * any run and ? any one
    // character other than a slash or backslash, [...] a set; unanchored and
    // without regard to letter case.
    static QRegularExpression WildcardPattern(const QString& text);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    const QString m_kind;
};

namespace Ui {
struct AddressBookPage {
    QLabel* labelExplanation;
    QLineEdit* searchLineEdit;
    QTableView* tableView;
    QPushButton* newAddress;
    QPushButton* copyAddress;
    QPushButton* deleteAddress;
    QPushButton* exportButton;
    QPushButton* closeButton;
};
} // namespace Ui

class AddressBookPage : public QDialog
{
    Q_OBJECT

public:
    enum Tabs {
        SendingTab = 0,
        ReceivingTab = 1,
    };

    enum Mode {
        ForSelection = 0,
        ForEditing = 1,
    };

    explicit AddressBookPage(const PlatformStyle* platformStyle, Mode mode, Tabs tab, QWidget* parent = nullptr);
    ~AddressBookPage() override;

    void setModel(AddressTableModel* model);
    const QString& getChosenAddress() const { return chosenAddress; }

    // The form and the context menu, for tests and screenshots.
    const Ui::AddressBookPage& form() const { return *ui; }
    QMenu* contextMenuForTest() const { return contextMenu; }

public Q_SLOTS:
    void done(int retval) override;

private Q_SLOTS:
    void on_deleteAddress_clicked();
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    void selectNewAddress(const QModelIndex& parent, int begin, int /*end*/);

private:
    void updateTitleWithWalletName();

    Ui::AddressBookPage* ui;
    AddressTableModel* model{nullptr};
    Mode mode;
    Tabs tab;
    QString chosenAddress;
    AddressBookSortFilterProxyModel* proxyModel{nullptr};
    QMenu* contextMenu;
    QString addressToSelect;
};

#endif // VELTRIX_QT_ADDRESSBOOKPAGE_H
