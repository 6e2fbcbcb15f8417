// The options dialog: edits stay in the widgets until OK writes them all
// through the options model, in the mapper's order. Also the check of a
// typed proxy address and the chooser of the font for amounts. GUI thread.
#ifndef VELTRIX_QT_OPTIONSDIALOG_H
#define VELTRIX_QT_OPTIONSDIALOG_H

#include <qt/optionsmodel.h>

#include <QDialog>
#include <QFont>
#include <QValidator>

#include <functional>

class ClientModel;
class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QWidget;

namespace Ui {
class OptionsDialog;
} // namespace Ui

class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OptionsDialog(QWidget* parent, bool enableWallet);
    ~OptionsDialog() override;

    enum Tab {
        TAB_MAIN,
        TAB_NETWORK,
    };

    void setClientModel(ClientModel* client_model);
    void setModel(OptionsModel* model);
    void setMapper();
    void setCurrentTab(OptionsDialog::Tab tab);

private Q_SLOTS:
    void on_resetButton_clicked();
    void on_openVeltrixConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_showTrayIcon_stateChanged(int state);

    void setOkButtonState(bool fState);
    void togglePruneWarning(bool enabled);
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();

Q_SIGNALS:
    void quitOnReset();

private:
    Ui::OptionsDialog* ui;
    ClientModel* m_client_model{nullptr};
    OptionsModel* model{nullptr};
    QDataWidgetMapper* mapper{nullptr};
};

// Acceptable only for a numeric IP address without a port (ports have their
// own field) that makes a valid proxy; never Intermediate.
class ProxyAddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ProxyAddressValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

// Qt's font dialog, replaceable so that tests can answer it.
using FontDialogFn = std::function<QFont(bool* ok, const QFont& initial, QWidget* parent)>;
extern FontDialogFn g_get_font;

// Selects the entry holding fc, inserting one first (named after the font's
// family) when there is none; returns its index.
int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc);
// The embedded, system and "Custom…" entries, and the handler that shows
// the chosen font in preview (may be null).
void setupFontOptions(QComboBox* cb, QLabel* preview);

#endif // VELTRIX_QT_OPTIONSDIALOG_H
