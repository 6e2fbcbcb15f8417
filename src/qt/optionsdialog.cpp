/*
 * Runs the settings dialog over an OptionsModel. The constructor prepares ranges, validators,
 * lists and the font box; setModel then maps widgets to model rows, loads them and connects the
 * restart notices. Edits stay in the widgets until OK, which rechecks the proxy fields, writes the
 * font by hand and the mapped rows through the mapper. Proxy errors and restart notices share one
 * status label, and clearStatusLabel puts the lasting restart notice back while the model still
 * needs a restart.
 */
#include <qt/optionsdialog.h>
#include <qt/ui_optionsdialog.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/veltrixunits.h>

#include <common/system.h>
#include <interfaces/node.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/strencodings.h>

#include <QComboBox>
#include <QDataWidgetMapper>
#include <QDir>
#include <QFontDialog>
#include <QFontInfo>
#include <QIntValidator>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

// The font handler calls through this variable each time, so a function assigned here takes effect
// at the next choice of a custom font. It must set ok to false on cancel; the handler then ignores
// the returned font.
FontDialogFn g_get_font{[](bool* ok, const QFont& initial, QWidget* parent) {
    return QFontDialog::getFont(ok, initial, parent, QString{}, QFontDialog::FontDialogOptions{});
}};

ProxyAddressValidator::ProxyAddressValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ProxyAddressValidator::validate(QString& input, int&) const
{
    uint16_t port{0};
    std::string host;
    // A port of 0 makes the split fail; any other port is one too many.
    if (!SplitHostPort(input.toStdString(), port, host) || port != 0) return QValidator::Invalid;
    // The port given here only completes the service for the validity check; it is not stored.
    const CService serv{LookupNumeric(input.toStdString(), 9050)};
    const Proxy addrProxy{serv, /*stream_isolation=*/true};
    return addrProxy.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

// Selects the entry for fc, adding one if none matches, and returns its index. Indexes noted
// before the call may be off by one afterwards, as a new entry goes in at 0.
int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc)
{
    int i;
    // Counts down from the last entry and ends at -1 when nothing matches, which the test below
    // relies on.
    for (i = cb->count(); --i >= 0;) {
        const QVariant item_data{cb->itemData(i)};
        // Skips the "Custom…" entry, which carries no font choice.
        if (!item_data.canConvert<OptionsModel::FontChoice>()) continue;
        if (item_data.value<OptionsModel::FontChoice>() == fc) break;
    }
    if (i == -1) {
        // New choices go first, before the fixed entries.
        const QSignalBlocker blocker{cb};
        // An insertion before the current entry shifts the current index, which would emit
        // currentIndexChanged and run the font handler halfway; the blocker holds that back.
        cb->insertItem(0, QFontInfo(OptionsModel::fontForChoice(fc)).family(), QVariant::fromValue(fc));
        i = 0;
    }
    // The blocker is gone here, so a change of index does reach the font handler and updates the
    // preview.
    cb->setCurrentIndex(i);
    return i;
}

void setupFontOptions(QComboBox* cb, QLabel* preview)
{
    const QFont embedded_font{GUIUtil::fixedPitchFont(true)};
    const QFont system_font{GUIUtil::fixedPitchFont(false)};
    cb->addItem(QObject::tr("Embedded \"%1\"").arg(QFontInfo(embedded_font).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::Embedded}));
    cb->addItem(QObject::tr("Default system font \"%1\"").arg(QFontInfo(system_font).family()),
                QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::BestSystem}));
    // Added without data: the handler below recognises this entry by the missing font choice and
    // opens the font dialog.
    cb->addItem(QObject::tr("Custom…"));

    const auto& on_font_choice_changed = [cb, preview](int index) {
        // The entry selected before this change, for a cancelled dialog.
        static int previous_index{-1};
        const QVariant item_data{cb->itemData(index)};
        QFont f;
        if (item_data.canConvert<OptionsModel::FontChoice>()) {
            f = OptionsModel::fontForChoice(item_data.value<OptionsModel::FontChoice>());
        } else {
            bool ok{false};
            f = g_get_font(&ok, GUIUtil::fixedPitchFont(false), cb->parentWidget());
            if (!ok) {
                // Selecting the old entry runs this handler again, which restores the preview; the
                // return keeps the outer call from overwriting it with the unwanted font.
                cb->setCurrentIndex(previous_index);
                return;
            }
            // The "Custom…" entry never stays selected: with entries 0 to 2 and a new font picked
            // at 2, the font is inserted at 0 and selected, and index becomes 0.
            index = setFontChoice(cb, OptionsModel::FontChoice{f});
        }
        if (preview) preview->setFont(f);
        previous_index = index;
    };
    QObject::connect(cb, QOverload<int>::of(&QComboBox::currentIndexChanged), on_font_choice_changed);
    // The first addItem selected entry 0 before the signal was connected, so one direct call sets
    // the preview and previous_index.
    on_font_choice_changed(cb->currentIndex());
}

namespace {
// Text as a decimal integer, 0 when it is none or out of range.
int ToInt(const QString& text)
{
    bool ok{false};
    const int v{text.toInt(&ok)};
    return ok ? v : 0;
}
} // namespace

OptionsDialog::OptionsDialog(QWidget* parent, bool enableWallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui{new Ui::OptionsDialog}
{
    ui->setupUi(this);
    ui->verticalLayout->setStretchFactor(ui->tabWidget, 1);

    // A spin box clamps what it is given to its range, so the ranges must be in place before
    // setModel loads the stored values.
    ui->databaseCache->setRange(4, std::numeric_limits<int>::max());
    // With 8 cores the range is -8 to 15.
    ui->threadsScriptVerif->setMinimum(-GetNumCores());
    ui->threadsScriptVerif->setMaximum(15);
    ui->pruneWarning->setVisible(false);
    ui->pruneWarning->setStyleSheet("QLabel { color: red; }");

    // Loading an unchecked option emits no toggled signal, so the disabled state must be set here;
    // a checked one emits it and enables the field.
    ui->pruneSize->setEnabled(false);
    connect(ui->prune, &QPushButton::toggled, ui->pruneSize, &QWidget::setEnabled);

    ui->proxyIp->setEnabled(false);
    ui->proxyPort->setEnabled(false);
    // The validator lets an empty field or a 0 stand as unfinished input, which is why
    // updateProxyValidationState tests the ports again.
    ui->proxyPort->setValidator(new QIntValidator(1, 65535, this));
    ui->proxyIpTor->setEnabled(false);
    ui->proxyPortTor->setEnabled(false);
    ui->proxyPortTor->setValidator(new QIntValidator(1, 65535, this));

    connect(ui->connectSocks, &QPushButton::toggled, ui->proxyIp, &QWidget::setEnabled);
    connect(ui->connectSocks, &QPushButton::toggled, ui->proxyPort, &QWidget::setEnabled);
    // Must be connected after the two setEnabled slots: slots run in the order of connection, and
    // the check reads whether the port field is enabled.
    connect(ui->connectSocks, &QPushButton::toggled, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->connectSocksTor, &QPushButton::toggled, ui->proxyIpTor, &QWidget::setEnabled);
    connect(ui->connectSocksTor, &QPushButton::toggled, ui->proxyPortTor, &QWidget::setEnabled);
    connect(ui->connectSocksTor, &QPushButton::toggled, this, &OptionsDialog::updateProxyValidationState);

    if (!enableWallet) {
        // removeTab takes the page out of the tabs without deleting it, so pointers to the page
        // stay valid.
        ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tabWallet));
        ui->thirdPartyTxUrlsLabel->setVisible(false);
        ui->thirdPartyTxUrls->setVisible(false);
    }

    const QString product{"Veltrix"};
    ui->externalSignerPath->setToolTip(ui->externalSignerPath->toolTip().arg(product));
    ui->veltrixAtStartup->setToolTip(ui->veltrixAtStartup->toolTip().arg(product));
    ui->veltrixAtStartup->setText(ui->veltrixAtStartup->text().arg(product));
    ui->openVeltrixConfButton->setToolTip(ui->openVeltrixConfButton->toolTip().arg(product));
    ui->lang->setToolTip(ui->lang->toolTip().arg(product));

    // The default entry stores an empty string instead of a language code.
    ui->lang->addItem(QString("(") + tr("default") + QString(")"), QVariant(""));
    for (const QString& langStr : QDir(":translations").entryList()) {
        const QLocale locale(langStr);
        // A code with a territory, such as "pt_BR", shows language and territory; a plain one,
        // such as "de", shows the language alone.
        if (langStr.contains("_")) {
            ui->lang->addItem(locale.nativeLanguageName() + QString(" - ") + locale.nativeTerritoryName() +
                                  QString(" (") + langStr + QString(")"),
                              QVariant(langStr));
        } else {
            ui->lang->addItem(locale.nativeLanguageName() + QString(" (") + langStr + QString(")"), QVariant(langStr));
        }
    }
    ui->unit->setModel(new VeltrixUnits(this));

    mapper = new QDataWidgetMapper(this);
    // Edits reach the model only through submit, so Cancel has nothing to undo.
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // Each option is a row of the model, so a mapping's section number means a row, not a column.
    mapper->setOrientation(Qt::Vertical);
    auto* delegate{new GUIUtil::ItemDelegate(mapper)};
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    mapper->setItemDelegate(delegate);

    // The validators belong to the parent, as the line edits may still
    // check while this dialog is being destroyed; without one, to the dialog.
    QObject* validator_owner{parent ? static_cast<QObject*>(parent) : this};
    ui->proxyIp->setCheckValidator(new ProxyAddressValidator(validator_owner));
    ui->proxyIpTor->setCheckValidator(new ProxyAddressValidator(validator_owner));
    connect(ui->proxyIp, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyIpTor, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPort, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPortTor, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);

    // setMapper leaves these two boxes unmapped under the same condition, so the forced unchecked
    // state is not written over the stored settings.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        ui->showTrayIcon->setChecked(false);
        ui->showTrayIcon->setEnabled(false);
        ui->minimizeToTray->setChecked(false);
        ui->minimizeToTray->setEnabled(false);
    }

    setupFontOptions(ui->moneyFont, ui->moneyFont_preview);
    GUIUtil::handleCloseWindowShortcut(this);
}

OptionsDialog::~OptionsDialog() { delete ui; }

void OptionsDialog::setClientModel(ClientModel* client_model) { m_client_model = client_model; }

// Loads the dialog from the model. To be called once: each call adds the connections below again,
// and with togglePruneWarning connected twice one click would flip the warning and flip it back.
void OptionsDialog::setModel(OptionsModel* _model)
{
    this->model = _model;
    if (_model) {
        if (_model->isRestartRequired()) showRestartWarning(true);
        // Set before the mapper loads the row, or a stored size outside the old range would be
        // clamped.
        ui->pruneSize->setRange(1, std::numeric_limits<int>::max());
        const QString strLabel{_model->overriddenByCommandLine()};
        ui->overriddenByCommandLineLabel->setText(strLabel.isEmpty() ? tr("none") : strLabel);
        mapper->setModel(_model);
        // The mapper needs its model before the mappings are added, and toFirst then fills the
        // mapped widgets.
        setMapper();
        mapper->toFirst();
        const auto& font_for_money{_model->data(_model->index(OptionsModel::FontForMoney, 0), Qt::EditRole)
                                       .value<OptionsModel::FontChoice>()};
        // The font box is not mapped, so its value is loaded here and written by hand in
        // on_okButton_clicked.
        setFontChoice(ui->moneyFont, font_for_money);
        // Reads the proxy fields, so it has to follow toFirst.
        updateDefaultProxyNets();
    }

    // Connected only now, so that filling the widgets raises no notice.
    connect(ui->prune, &QPushButton::clicked, this, &OptionsDialog::showRestartWarning);
    // clicked comes only from the user's own action, while toggled would also fire when code sets
    // the box.
    connect(ui->prune, &QPushButton::clicked, this, &OptionsDialog::togglePruneWarning);
    connect(ui->pruneSize, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::showRestartWarning);
    connect(ui->databaseCache, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::showRestartWarning);
    connect(ui->externalSignerPath, &QLineEdit::textChanged, [this] { showRestartWarning(); });
    connect(ui->threadsScriptVerif, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::showRestartWarning);
    connect(ui->spendZeroConfChange, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->allowIncoming, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->enableServer, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->connectSocks, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->connectSocksTor, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->lang, &QValueComboBox::valueChanged, [this] { showRestartWarning(); });
    connect(ui->thirdPartyTxUrls, &QLineEdit::textChanged, [this] { showRestartWarning(); });
}

void OptionsDialog::setCurrentTab(OptionsDialog::Tab tab)
{
    QWidget* tab_widget{nullptr};
    if (tab == OptionsDialog::Tab::TAB_NETWORK) tab_widget = ui->tabNetwork;
    if (tab == OptionsDialog::Tab::TAB_MAIN) tab_widget = ui->tabMain;
    // A tab value other than the two above leaves tab_widget null and the current page unchanged.
    if (tab_widget && ui->tabWidget->currentWidget() != tab_widget) ui->tabWidget->setCurrentWidget(tab_widget);
}

void OptionsDialog::setMapper()
{
    mapper->addMapping(ui->veltrixAtStartup, OptionsModel::StartOnSystemStartup);
    mapper->addMapping(ui->threadsScriptVerif, OptionsModel::ThreadsScriptVerif);
    mapper->addMapping(ui->databaseCache, OptionsModel::DatabaseCache);
    mapper->addMapping(ui->prune, OptionsModel::Prune);
    mapper->addMapping(ui->pruneSize, OptionsModel::PruneSize);

    mapper->addMapping(ui->spendZeroConfChange, OptionsModel::SpendZeroConfChange);
    mapper->addMapping(ui->coinControlFeatures, OptionsModel::CoinControlFeatures);
    mapper->addMapping(ui->subFeeFromAmount, OptionsModel::SubFeeFromAmount);
    mapper->addMapping(ui->externalSignerPath, OptionsModel::ExternalSignerPath);
    mapper->addMapping(ui->m_enable_psbt_controls, OptionsModel::EnablePsbtControls);

    mapper->addMapping(ui->mapPortNatpmp, OptionsModel::UseNatpmp);
    mapper->addMapping(ui->allowIncoming, OptionsModel::Listen);
    mapper->addMapping(ui->enableServer, OptionsModel::Server);

    mapper->addMapping(ui->connectSocks, OptionsModel::UseProxy);
    mapper->addMapping(ui->proxyIp, OptionsModel::ProxyHost);
    mapper->addMapping(ui->proxyPort, OptionsModel::ProxyPort);
    mapper->addMapping(ui->connectSocksTor, OptionsModel::UseSeparateProxyTor);
    mapper->addMapping(ui->proxyIpTor, OptionsModel::ProxyHostTor);
    mapper->addMapping(ui->proxyPortTor, OptionsModel::ProxyPortTor);

    // Tests the same condition as the constructor: without a tray the stored values of both
    // options survive an OK untouched.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        mapper->addMapping(ui->showTrayIcon, OptionsModel::ShowTrayIcon);
        mapper->addMapping(ui->minimizeToTray, OptionsModel::MinimizeToTray);
    }
    mapper->addMapping(ui->minimizeOnClose, OptionsModel::MinimizeOnClose);

    mapper->addMapping(ui->lang, OptionsModel::Language);
    mapper->addMapping(ui->unit, OptionsModel::DisplayUnit);
    mapper->addMapping(ui->thirdPartyTxUrls, OptionsModel::ThirdPartyTxUrls);
}

void OptionsDialog::setOkButtonState(bool fState) { ui->okButton->setEnabled(fState); }

// Asks first, with Cancel as the default button. After a yes the model is reset and the dialog
// closed before quitOnReset is emitted, so its receivers find the reset done.
void OptionsDialog::on_resetButton_clicked()
{
    if (!model) return;
    const QString data_dir{m_client_model ? m_client_model->dataDir() : QString{}};
    const QString reset_dialog_text{tr("Client restart required to activate changes.") + "<br><br>" +
                                    tr("Current settings will be backed up at \"%1\".").arg(data_dir) + "<br><br>" +
                                    tr("Client will be shut down. Do you want to proceed?")};
    const QMessageBox::StandardButton btnRetVal{QMessageBox::question(
        this, tr("Confirm options reset"), reset_dialog_text, QMessageBox::Yes | QMessageBox::Cancel,
        QMessageBox::Cancel)};
    if (btnRetVal == QMessageBox::Cancel) return;
    model->Reset();
    close();
    Q_EMIT quitOnReset();
}

void OptionsDialog::on_openVeltrixConfButton_clicked()
{
    QMessageBox config_msgbox(this);
    config_msgbox.setIcon(QMessageBox::Information);
    config_msgbox.setWindowTitle(tr("Configuration options"));
    config_msgbox.setText(tr("The configuration file is used to specify advanced user options which override GUI "
                             "settings. Additionally, any command-line options will override this configuration "
                             "file."));
    QPushButton* open_button{config_msgbox.addButton(tr("Continue"), QMessageBox::ActionRole)};
    config_msgbox.addButton(tr("Cancel"), QMessageBox::RejectRole);
    config_msgbox.setDefaultButton(open_button);
    config_msgbox.exec();
    // Compares the button itself, so closing the box by other means counts as Cancel too.
    if (config_msgbox.clickedButton() != open_button) return;
    if (!GUIUtil::openConfigFile()) {
        QMessageBox::critical(this, tr("Error"), tr("The configuration file could not be opened."));
    }
}

void OptionsDialog::on_okButton_clicked()
{
    // Enter in a proxy field reaches OK without the field's own check:
    // check again, and store nothing while the input is unacceptable.
    if (!model) return;
    // The slot is looked up by name at run time, so renaming checkValidity would break this call
    // without a compile error.
    QMetaObject::invokeMethod(ui->proxyIp, "checkValidity");
    QMetaObject::invokeMethod(ui->proxyIpTor, "checkValidity");
    updateProxyValidationState();
    if (!ui->okButton->isEnabled()) return;

    // The mapper does not report failed rows; the model counts them. One
    // box for the whole submission, however many rows failed.
    const int failures{model->writeFailures()};
    // The failure count is read before this write, so a failed font write is included in the
    // comparison below.
    model->setData(model->index(OptionsModel::FontForMoney, 0), ui->moneyFont->itemData(ui->moneyFont->currentIndex()));
    mapper->submit();
    // Only the difference matters: a count that goes from 2 to 5 shows one box, and earlier
    // failures show none. The dialog closes in either case.
    if (model->writeFailures() != failures) OptionsModel::showSettingsWriteFailed(this);
    accept();
    updateDefaultProxyNets();
}

void OptionsDialog::on_cancelButton_clicked() { reject(); }

// Minimizing to the tray depends on the tray icon, so switching the icon off also clears that
// option instead of leaving it checked and disabled.
void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        ui->minimizeToTray->setEnabled(true);
    } else {
        ui->minimizeToTray->setChecked(false);
        ui->minimizeToTray->setEnabled(false);
    }
}

// Ignores the box's new state and flips the warning at each click. It starts hidden, so the first
// click shows it, whether pruning was switched on or off, and a second click hides it again.
void OptionsDialog::togglePruneWarning(bool)
{
    // isHidden, not isVisible: the flip must not depend on the dialog being
    // on screen.
    ui->pruneWarning->setVisible(ui->pruneWarning->isHidden());
}

void OptionsDialog::showRestartWarning(bool fPersistent)
{
    ui->statusLabel->setStyleSheet("QLabel { color: red; }");
    if (fPersistent) {
        ui->statusLabel->setText(tr("Client restart required to activate changes."));
    } else {
        ui->statusLabel->setText(tr("This change would require a client restart."));
        // The dialog is the timer's context object, so the call is dropped if the dialog is
        // destroyed within the ten seconds.
        QTimer::singleShot(std::chrono::seconds{10}, Qt::CoarseTimer, this, &OptionsDialog::clearStatusLabel);
    }
}

// Ends a temporary notice or a proxy error. Text that must outlast this call has to be set again
// here, as the restart notice is.
void OptionsDialog::clearStatusLabel()
{
    ui->statusLabel->clear();
    if (model && model->isRestartRequired()) showRestartWarning(true);
}

// Leaves OK enabled only if both addresses are valid and each enabled port field holds a positive
// number. An empty port gives 0 through ToInt: it disables OK while its field is enabled and is
// passed over while it is disabled.
void OptionsDialog::updateProxyValidationState()
{
    QValidatedLineEdit* pUiProxyIp{ui->proxyIp};
    QValidatedLineEdit* otherProxyWidget{(pUiProxyIp == ui->proxyIpTor) ? ui->proxyIp : ui->proxyIpTor};
    if (pUiProxyIp->isValid() && (!ui->proxyPort->isEnabled() || ToInt(ui->proxyPort->text()) > 0) &&
        (!ui->proxyPortTor->isEnabled() || ToInt(ui->proxyPortTor->text()) > 0)) {
        setOkButtonState(otherProxyWidget->isValid());
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        ui->statusLabel->setStyleSheet("QLabel { color: red; }");
        ui->statusLabel->setText(tr("The supplied proxy address is invalid."));
    }
}

void OptionsDialog::updateDefaultProxyNets()
{
    if (!model) return;
    std::string proxyIpText{ui->proxyIp->text().toStdString()};
    if (!IsUnixSocketPath(proxyIpText)) {
        const std::optional<CNetAddr> ui_proxy_netaddr{LookupHost(proxyIpText, /*fAllowLookup=*/false)};
        bool port_ok{false};
        const ushort port{ui->proxyPort->text().toUShort(&port_ok)};
        // Unusable input falls back to fixed values instead of stopping the update: an address
        // that does not parse becomes "::", and a port such as 70000, too large for toUShort,
        // becomes 0.
        const CService ui_proxy{ui_proxy_netaddr.value_or(LookupNumeric("::", 0)), port_ok ? port : ushort{0}};
        proxyIpText = ui_proxy.ToStringAddrPort();
    }
    Proxy proxy;
    auto matches = [&](Network net) {
        // A network without a proxy never matches; the shared proxy object is read only after
        // getProxy succeeds.
        if (!model->node().getProxy(net, proxy)) return false;
        return (proxy.m_is_unix ? proxy.m_unix_path : proxy.m_service.ToStringAddrPort()) == proxyIpText;
    };
    ui->proxyReachIPv4->setChecked(matches(NET_IPV4));
    ui->proxyReachIPv6->setChecked(matches(NET_IPV6));
    ui->proxyReachTor->setChecked(matches(NET_ONION));
}
