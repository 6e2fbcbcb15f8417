#include <qt/transactionview.h>

#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <node/interface_ui.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

TransactionView::TransactionView(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), m_platform_style{platform_style}
{
    const bool extra_spacing{m_platform_style && m_platform_style->getUseExtraSpacing()};
    setContentsMargins(0, 0, 0, 0);

    auto* hlayout{new QHBoxLayout()};
    hlayout->setContentsMargins(0, 0, 0, 0);
    if (extra_spacing) {
        hlayout->setSpacing(5);
        hlayout->addSpacing(26);
    } else {
        hlayout->setSpacing(0);
        hlayout->addSpacing(23);
    }

    dateWidget = new QComboBox(this);
    dateWidget->setFixedWidth(extra_spacing ? 121 : 120);
    dateWidget->addItem(tr("All"), All);
    dateWidget->addItem(tr("Today"), Today);
    dateWidget->addItem(tr("This week"), ThisWeek);
    dateWidget->addItem(tr("This month"), ThisMonth);
    dateWidget->addItem(tr("Last month"), LastMonth);
    dateWidget->addItem(tr("This year"), ThisYear);
    dateWidget->addItem(tr("Range…"), Range);
    hlayout->addWidget(dateWidget);

    typeWidget = new QComboBox(this);
    typeWidget->setFixedWidth(extra_spacing ? 121 : 120);
    typeWidget->addItem(tr("All"), TransactionFilterProxy::AllTypes);
    typeWidget->addItem(tr("Received with"), TransactionFilterProxy::typeMask(TransactionRecord::ReceivedWithAddress) |
                                                 TransactionFilterProxy::typeMask(TransactionRecord::ReceivedFromOther));
    typeWidget->addItem(tr("Sent to"), TransactionFilterProxy::typeMask(TransactionRecord::SentToAddress) |
                                           TransactionFilterProxy::typeMask(TransactionRecord::SentToOther));
    typeWidget->addItem(tr("Mined"), TransactionFilterProxy::typeMask(TransactionRecord::Mined));
    typeWidget->addItem(tr("Other"), TransactionFilterProxy::typeMask(TransactionRecord::Other));
    hlayout->addWidget(typeWidget);

    search_widget = new QLineEdit(this);
    search_widget->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    hlayout->addWidget(search_widget);

    amountWidget = new QLineEdit(this);
    amountWidget->setPlaceholderText(tr("Min amount"));
    amountWidget->setFixedWidth(extra_spacing ? 97 : 100);
    QLocale amount_locale{QLocale::C};
    amount_locale.setNumberOptions(QLocale::RejectGroupSeparator);
    auto* amount_validator{new QDoubleValidator(0, 1e20, 8, this)};
    amount_validator->setLocale(amount_locale);
    amountWidget->setValidator(amount_validator);
    hlayout->addWidget(amountWidget);

    m_amount_typing_delay = new QTimer(this);
    m_amount_typing_delay->setSingleShot(true);
    m_amount_typing_delay->setInterval(200);
    m_search_typing_delay = new QTimer(this);
    m_search_typing_delay->setSingleShot(true);
    m_search_typing_delay->setInterval(200);

    auto* vlayout{new QVBoxLayout(this)};
    vlayout->setContentsMargins(0, 0, 0, 0);
    vlayout->setSpacing(0);

    transactionView = new QTableView(this);
    transactionView->setObjectName("transactionView");
    vlayout->addLayout(hlayout);
    vlayout->addWidget(createDateRangeWidget());
    vlayout->addWidget(transactionView);
    vlayout->setSpacing(0);

    // Keeps the filters lined up with the columns above the scroll bar.
    const int width{transactionView->verticalScrollBar()->sizeHint().width()};
    hlayout->addSpacing(extra_spacing ? width + 2 : width);

    transactionView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    transactionView->setTabKeyNavigation(false);
    transactionView->setContextMenuPolicy(Qt::CustomContextMenu);
    transactionView->installEventFilter(this);
    transactionView->setAlternatingRowColors(true);
    transactionView->setSelectionBehavior(QAbstractItemView::SelectRows);
    transactionView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    transactionView->setSortingEnabled(true);
    transactionView->verticalHeader()->hide();

    contextMenu = new QMenu(this);
    contextMenu->setObjectName("contextMenu");
    copyAddressAction = contextMenu->addAction(tr("&Copy address"), this, &TransactionView::copyAddress);
    copyLabelAction = contextMenu->addAction(tr("Copy &label"), this, &TransactionView::copyLabel);
    contextMenu->addAction(tr("Copy &amount"), this, &TransactionView::copyAmount);
    contextMenu->addAction(tr("Copy transaction &ID"), this, &TransactionView::copyTxID);
    contextMenu->addAction(tr("Copy &raw transaction"), this, &TransactionView::copyTxHex);
    contextMenu->addAction(tr("Copy full transaction &details"), this, &TransactionView::copyTxPlainText);
    contextMenu->addAction(tr("&Show transaction details"), this, &TransactionView::showDetails);
    contextMenu->addSeparator();
    // Building and committing the replacement may throw.
    bumpFeeAction = contextMenu->addAction(tr("Increase transaction &fee"));
    bumpFeeAction->setObjectName("bumpFeeAction");
    GUIUtil::ExceptionSafeConnect(bumpFeeAction, &QAction::triggered, this, &TransactionView::bumpFee);
    abandonAction = contextMenu->addAction(tr("A&bandon transaction"), this, &TransactionView::abandonTx);
    contextMenu->addAction(tr("&Edit address label"), this, &TransactionView::editLabel);

    connect(dateWidget, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(typeWidget, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(amountWidget, &QLineEdit::textChanged, m_amount_typing_delay, qOverload<>(&QTimer::start));
    connect(m_amount_typing_delay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(search_widget, &QLineEdit::textChanged, m_search_typing_delay, qOverload<>(&QTimer::start));
    connect(m_search_typing_delay, &QTimer::timeout, this, &TransactionView::changedSearch);

    connect(transactionView, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(transactionView, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // Direct, so that the replacement is selected before the bump returns.
    connect(this, &TransactionView::bumpedFee, this, qOverload<const Txid&>(&TransactionView::focusTransaction),
            Qt::DirectConnection);
}

TransactionView::~TransactionView()
{
    // A view that never had columns would store an empty state over the
    // user's layout.
    if (transactionProxyModel) QSettings().setValue(HEADER_STATE_KEY, transactionView->horizontalHeader()->saveState());
    // The windows have no parent and may close later: none may reach this
    // view once it is gone.
    for (TransactionDescDialog* dialog : m_opened_dialogs) dialog->disconnect(this);
    closeOpenedDialogs();
}

void TransactionView::setModel(WalletModel* _model)
{
    model = _model;
    if (!model) return;

    transactionProxyModel = new TransactionFilterProxy(this);
    transactionProxyModel->setSourceModel(model->getTransactionTableModel());
    transactionProxyModel->setDynamicSortFilter(true);
    transactionProxyModel->setSortCaseSensitivity(Qt::CaseInsensitive);
    transactionProxyModel->setFilterCaseSensitivity(Qt::CaseInsensitive);
    transactionProxyModel->setSortRole(Qt::EditRole);
    transactionView->setModel(transactionProxyModel);
    transactionView->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);

    // Only once the columns exist: a header without sections keeps no
    // widths, and its restored state would be replaced by the model's.
    QHeaderView* header{transactionView->horizontalHeader()};
    if (!header->restoreState(QSettings().value(HEADER_STATE_KEY).toByteArray())) {
        transactionView->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
        transactionView->setColumnWidth(TransactionTableModel::DateColumn, DATE_COLUMN_WIDTH);
        transactionView->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
        transactionView->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
        header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
        header->setStretchLastSection(true);
    }

    if (OptionsModel* options{model->getOptionsModel()}) {
        const QStringList urls{options->getThirdPartyTxUrls().split("|", Qt::SkipEmptyParts, Qt::CaseSensitive)};
        bool separated{false};
        for (const QString& part : urls) {
            const QString url{part.trimmed()};
            const QString host{QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded)};
            if (host.isEmpty()) continue;
            if (!separated) {
                contextMenu->addSeparator();
                separated = true;
            }
            QAction* action{contextMenu->addAction(tr("Show in %1").arg(host))};
            connect(action, &QAction::triggered, this, [this, url] { openThirdPartyTxUrl(url); });
        }
    }
}

TransactionView::DateRange TransactionView::DateChoiceRange(int choice, const QDate& today, const QDate& range_from,
                                                            const QDate& range_to)
{
    switch (choice) {
    case All:
        return {std::nullopt, std::nullopt};
    case Today:
        return {GUIUtil::StartOfDay(today), std::nullopt};
    case ThisWeek:
        return {GUIUtil::StartOfDay(today.addDays(1 - today.dayOfWeek())), std::nullopt};
    case ThisMonth:
        return {GUIUtil::StartOfDay(QDate(today.year(), today.month(), 1)), std::nullopt};
    case LastMonth: {
        const QDate this_month{today.year(), today.month(), 1};
        return {GUIUtil::StartOfDay(this_month.addMonths(-1)), GUIUtil::StartOfDay(this_month)};
    }
    case ThisYear:
        return {GUIUtil::StartOfDay(QDate(today.year(), 1, 1)), std::nullopt};
    case Range:
        return {GUIUtil::StartOfDay(range_from), GUIUtil::StartOfDay(range_to).addDays(1)};
    }
    return {std::nullopt, std::nullopt};
}

void TransactionView::chooseDate(int idx)
{
    if (!transactionProxyModel) return;
    dateRangeWidget->setVisible(false);
    const int choice{dateWidget->itemData(idx).toInt()};
    if (choice == Range) dateRangeWidget->setVisible(true);
    const auto [from, to]{DateChoiceRange(choice, QDate::currentDate(), dateFrom->date(), dateTo->date())};
    transactionProxyModel->setDateRange(from, to);
}

void TransactionView::chooseType(int idx)
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setTypeFilter(typeWidget->itemData(idx).toUInt());
}

void TransactionView::changedSearch()
{
    if (!transactionProxyModel) return;
    transactionProxyModel->setSearchString(search_widget->text());
}

void TransactionView::changedAmount()
{
    if (!transactionProxyModel) return;
    CAmount amount_parsed{0};
    const OptionsModel* options{model->getOptionsModel()};
    const VeltrixUnit unit{options ? options->getDisplayUnit() : VeltrixUnit::VTR};
    if (VeltrixUnits::parse(unit, amountWidget->text(), &amount_parsed)) {
        transactionProxyModel->setMinAmount(amount_parsed);
    } else {
        transactionProxyModel->setMinAmount(0);
    }
}

void TransactionView::exportClicked()
{
    if (!model || !model->getOptionsModel()) return;

    const QString filename{GUIUtil::getSaveFileName(this, tr("Export Transaction History"), QString(),
                                                    tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr)};
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    writer.setModel(transactionProxyModel);
    writer.addColumn(tr("Confirmed"), 0, TransactionTableModel::ConfirmedRole);
    writer.addColumn(tr("Date"), 0, TransactionTableModel::DateRole);
    writer.addColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.addColumn(tr("Label"), 0, TransactionTableModel::LabelRole);
    writer.addColumn(tr("Address"), 0, TransactionTableModel::AddressRole);
    writer.addColumn(VeltrixUnits::getAmountColumnTitle(model->getOptionsModel()->getDisplayUnit()), 0,
                     TransactionTableModel::FormattedAmountRole);
    writer.addColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.write()) {
        Q_EMIT message(tr("Exporting Failed"),
                       tr("There was an error trying to save the transaction history to %1.").arg(filename),
                       UIInterface::MSG_ERROR);
    } else {
        Q_EMIT message(tr("Exporting Successful"),
                       tr("The transaction history was successfully saved to %1.").arg(filename),
                       UIInterface::MSG_INFORMATION);
    }
}

std::optional<Txid> TransactionView::selectedTxid() const
{
    if (!transactionView->selectionModel()) return std::nullopt;
    const QModelIndexList selection{transactionView->selectionModel()->selectedRows(0)};
    if (selection.isEmpty()) return std::nullopt;
    return Txid::FromHex(selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString());
}

void TransactionView::contextualMenu(const QPoint& point)
{
    const QModelIndex index{transactionView->indexAt(point)};
    if (!transactionView->selectionModel() || transactionView->selectionModel()->selectedRows(0).isEmpty()) return;
    const std::optional<Txid> hash{selectedTxid()};
    if (!hash) return;

    abandonAction->setEnabled(model->wallet().transactionCanBeAbandoned(*hash));
    bumpFeeAction->setEnabled(model->wallet().transactionCanBeBumped(*hash));
    copyAddressAction->setEnabled(GUIUtil::hasEntryData(transactionView, 0, TransactionTableModel::AddressRole));
    copyLabelAction->setEnabled(GUIUtil::hasEntryData(transactionView, 0, TransactionTableModel::LabelRole));

    if (index.isValid()) GUIUtil::PopupMenu(contextMenu, transactionView->viewport()->mapToGlobal(point));
}

void TransactionView::abandonTx()
{
    const std::optional<Txid> hash{selectedTxid()};
    if (!hash) return;
    // The wallet's transaction notification refreshes the row.
    model->wallet().abandonTransaction(*hash);
}

void TransactionView::bumpFee([[maybe_unused]] bool checked)
{
    const std::optional<Txid> hash{selectedTxid()};
    if (!hash) return;

    Txid new_hash;
    if (!model->bumpFee(*hash, new_hash)) return;

    transactionView->selectionModel()->clearSelection();
    model->getTransactionTableModel()->updateTransaction(QString::fromStdString(hash->ToString()), wallet::CT_UPDATED, true);
    // A wallet unloaded while the confirmation was open is removed in this
    // turn of the loop, which deletes this view and its model.
    const QPointer<TransactionView> alive{this};
    const QPointer<WalletModel> model_alive{model};
    qApp->processEvents();
    if (!alive || !model_alive) return;
    Q_EMIT bumpedFee(new_hash);
}

void TransactionView::copyAddress()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::AddressRole);
}

void TransactionView::copyLabel()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::LabelRole);
}

void TransactionView::copyAmount()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::FormattedAmountRole);
}

void TransactionView::copyTxID()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::TxIdRole);
}

void TransactionView::copyTxHex()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::TxHexRole);
}

void TransactionView::copyTxPlainText()
{
    GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::PlainTextRole);
}

void TransactionView::editLabel()
{
    if (!transactionView->selectionModel() || !model) return;
    const QModelIndexList selection{transactionView->selectionModel()->selectedRows()};
    if (selection.isEmpty()) return;
    AddressTableModel* address_book{model->getAddressTableModel()};
    if (!address_book) return;
    const QString address{selection.at(0).data(TransactionTableModel::AddressRole).toString()};
    if (address.isEmpty()) return;

    const int idx{address_book->lookupAddress(address)};
    if (idx < 0) {
        auto* dlg{new EditAddressDialog(EditAddressDialog::NewSendingAddress, this)};
        dlg->setModel(address_book);
        dlg->setAddress(address);
        GUIUtil::ShowModalDialogAsynchronously(dlg);
        return;
    }
    const QString type{address_book->index(idx, 0).data(AddressTableModel::TypeRole).toString()};
    auto* dlg{new EditAddressDialog(type == AddressTableModel::Receive ? EditAddressDialog::EditReceivingAddress
                                                                        : EditAddressDialog::EditSendingAddress,
                                    this)};
    dlg->setModel(address_book);
    dlg->loadRow(idx);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void TransactionView::showDetails()
{
    if (!transactionView->selectionModel()) return;
    const QModelIndexList selection{transactionView->selectionModel()->selectedRows()};
    if (selection.isEmpty()) return;
    auto* dlg{new TransactionDescDialog(selection.at(0))};
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    m_opened_dialogs.append(dlg);
    // The view as context: a window destroyed after the view reaches nothing.
    connect(dlg, &QObject::destroyed, this, [this, dlg] { m_opened_dialogs.removeAll(dlg); });
    dlg->show();
}

void TransactionView::openThirdPartyTxUrl(QString url)
{
    if (!transactionView || !transactionView->selectionModel()) return;
    const QModelIndexList selection{transactionView->selectionModel()->selectedRows(0)};
    if (selection.isEmpty()) return;
    url.replace("%s", selection.at(0).data(TransactionTableModel::TxIdRole).toString(), Qt::CaseSensitive);
    QDesktopServices::openUrl(QUrl::fromUserInput(url));
}

QWidget* TransactionView::createDateRangeWidget()
{
    dateRangeWidget = new QFrame();
    dateRangeWidget->setFrameStyle(QFrame::Panel | QFrame::Raised);
    dateRangeWidget->setContentsMargins(1, 1, 1, 1);
    auto* layout{new QHBoxLayout(dateRangeWidget)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(23);
    layout->addWidget(new QLabel(tr("Range:")));

    dateFrom = new QDateTimeEdit(this);
    dateFrom->setDisplayFormat("dd/MM/yy");
    dateFrom->setCalendarPopup(true);
    dateFrom->setMinimumWidth(100);
    dateFrom->setDate(QDate::currentDate().addDays(-7));
    layout->addWidget(dateFrom);
    layout->addWidget(new QLabel(tr("to")));

    dateTo = new QDateTimeEdit(this);
    dateTo->setDisplayFormat("dd/MM/yy");
    dateTo->setCalendarPopup(true);
    dateTo->setMinimumWidth(100);
    dateTo->setDate(QDate::currentDate());
    layout->addWidget(dateTo);
    layout->addStretch();

    dateRangeWidget->setVisible(false);
    connect(dateFrom, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(dateTo, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    return dateRangeWidget;
}

void TransactionView::dateRangeChanged()
{
    if (!transactionProxyModel) return;
    const auto [from, to]{DateChoiceRange(Range, QDate::currentDate(), dateFrom->date(), dateTo->date())};
    transactionProxyModel->setDateRange(from, to);
}

void TransactionView::focusTransaction(const QModelIndex& idx)
{
    if (!transactionProxyModel) return;
    const QModelIndex target{transactionProxyModel->mapFromSource(idx)};
    transactionView->scrollTo(target);
    transactionView->setCurrentIndex(target);
    transactionView->setFocus();
}

void TransactionView::focusTransaction(const Txid& txid)
{
    if (!transactionProxyModel) return;
    TransactionTableModel* table{model->getTransactionTableModel()};
    const QModelIndexList results{table->rowsOfTransaction(txid)};
    transactionView->setFocus();
    transactionView->selectionModel()->clearSelection();
    for (const QModelIndex& index : results) {
        const QModelIndex target{transactionProxyModel->mapFromSource(index)};
        transactionView->selectionModel()->select(target, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The first hit twice, so that the scroll settles on it.
        if (index == results[0]) transactionView->scrollTo(target);
        transactionView->scrollTo(target);
    }
}

void TransactionView::closeOpenedDialogs()
{
    for (TransactionDescDialog* dialog : std::exchange(m_opened_dialogs, {})) dialog->close();
}

bool TransactionView::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        if (key_event->key() == Qt::Key_C && (key_event->modifiers() & Qt::ControlModifier)) {
            GUIUtil::copyEntryData(transactionView, 0, TransactionTableModel::PlainTextRole);
            return true;
        }
    }
    if (event->type() == QEvent::EnabledChange && !isEnabled()) closeOpenedDialogs();
    return QWidget::eventFilter(obj, event);
}

void TransactionView::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
}
