/*
 * Shows balances, recent transactions, node warnings and out-of-sync buttons on one page, built in
 * code instead of from a form file. The wallet model's cached balance and later change signals end
 * in one method that formats the labels with the current unit and privacy state. Transactions pass
 * through a sorting proxy into a list view, where rows past the limit are hidden. The row delegate
 * measures its text while painting, remembers the width per row and tells the view when it
 * changed, so the list grows to fit what was drawn. Both models arrive after construction, so the
 * slots that use them check for null.
 */
#include <qt/overviewpage.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusTipEvent>
#include <QVBoxLayout>

namespace {
constexpr int DECORATION_SIZE{54};
// Text starts 62 pixels from the row's left edge: the 54 pixel icon and a gap of 8.
constexpr int TEXT_LEFT{DECORATION_SIZE + 8};
constexpr int YPAD{6};
const char* const WARNING_ICON{":/icons/warning"};
} // namespace

// The width comes from the delegate's size hints for the address column, so it follows the widths
// measured while painting. The height stays that of the base class.
QSize TransactionOverviewWidget::sizeHint() const
{
    return {sizeHintForColumn(TransactionTableModel::AddressColumn), QListView::sizeHint().height()};
}

void TransactionOverviewWidget::showEvent(QShowEvent* event)
{
    // The Minimum policy makes the hinted width a lower bound: the layout may widen the list but
    // not squeeze it below its widest row.
    QSizePolicy policy{sizePolicy()};
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    setSizePolicy(policy);
    QListView::showEvent(event);
}

TxViewDelegate::TxViewDelegate(const PlatformStyle* platform_style_in, QObject* parent)
    : QAbstractItemDelegate(parent), platform_style{platform_style_in}
{
    // paint() is const and so cannot emit the base class's non-const sizeHintChanged on itself. It
    // emits the const width_changed instead, which is forwarded here and makes the view lay out
    // the row again.
    connect(this, &TxViewDelegate::width_changed, this, &TxViewDelegate::sizeHintChanged);
}

// Draws the row and, as a side effect, records the width its upper line needs. The painter is
// shared with the view, so its state is saved first and restored at the end; a return in between
// would have to restore it too.
void TxViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();

    const QIcon icon{qvariant_cast<QIcon>(index.data(TransactionTableModel::RawDecorationRole))};
    const QRect& rect{option.rect};
    const QRect decoration_rect{rect.topLeft(), QSize{DECORATION_SIZE, DECORATION_SIZE}};
    const int half_height{(rect.height() - 2 * YPAD) / 2};
    const QRect amount_rect{rect.left() + TEXT_LEFT, rect.top() + YPAD, rect.width() - TEXT_LEFT, half_height};
    const QRect address_rect{rect.left() + TEXT_LEFT, rect.top() + YPAD + half_height, rect.width() - TEXT_LEFT,
                             half_height};
    platform_style->SingleColorIcon(icon).paint(painter, decoration_rect);

    const QDateTime date{index.data(TransactionTableModel::DateRole).toDateTime()};
    const QString address{index.data(Qt::DisplayRole).toString()};
    const CAmount amount{index.data(TransactionTableModel::AmountRole).toLongLong()};
    const bool confirmed{index.data(TransactionTableModel::ConfirmedRole).toBool()};
    const QVariant value{index.data(Qt::ForegroundRole)};
    const QColor text_colour{option.palette.color(QPalette::Text)};

    QColor foreground{text_colour};
    // A brush from the model overrides the palette's text colour, for the address line only; the
    // amount and the date choose their own colours below.
    if (value.canConvert<QBrush>()) foreground = qvariant_cast<QBrush>(value).color();
    painter->setPen(foreground);
    QRect bounding;
    painter->drawText(address_rect, Qt::AlignLeft | Qt::AlignVCenter, address, &bounding);

    // The sign is tested first, so a negative amount is red even while unconfirmed. Grey is left
    // for unconfirmed amounts of zero or more.
    if (amount < 0) {
        foreground = QColor{0xFF, 0x00, 0x00};
    } else if (!confirmed) {
        foreground = QColor{0x80, 0x80, 0x80};
    } else {
        foreground = text_colour;
    }
    painter->setPen(foreground);
    QString amount_text{VeltrixUnits::formatWithUnit(unit, amount, /*plussign=*/true,
                                                     VeltrixUnits::SeparatorStyle::Always)};
    // Brackets mark every unconfirmed amount, including the red ones, whose colour does not show
    // that state.
    if (!confirmed) amount_text = QString{"["} + amount_text + QString{"]"};
    QRect amount_bounding;
    // The date is drawn into this same rectangle from the left, so the two texts stay apart only
    // if the row is wide enough. The bounding rectangles give the real text widths for that
    // calculation.
    painter->drawText(amount_rect, Qt::AlignRight | Qt::AlignVCenter, amount_text, &amount_bounding);
    const int amount_width{amount_bounding.width()};

    painter->setPen(text_colour);
    QRect date_bounding;
    painter->drawText(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::dateTimeStr(date), &date_bounding);
    const int date_width{date_bounding.width()};

    // A minimum gap between the date and the amount.
    const int minimum_width{static_cast<int>(1.4 * date_width + amount_width)};
    // A date 100 pixels wide and an amount of 120 need 1.4 * 100 + 120 = 260. The signal goes out
    // only when the stored width differs: it causes a new layout and another paint, so emitting it
    // on each paint would keep the view repainting.
    const auto it{minimum_widths.constFind(index.row())};
    if (it == minimum_widths.constEnd() || it.value() != minimum_width) {
        minimum_widths[index.row()] = minimum_width;
        Q_EMIT width_changed(index);
    }

    painter->restore();
}

// A row that was not painted yet has no stored width and reports just the 62 pixels before the
// text; its first paint corrects that. Widths are keyed by row number, not by transaction, so a
// row that takes another's place keeps the former width until it is painted.
QSize TxViewDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    return {TEXT_LEFT + minimum_widths.value(index.row(), 0), DECORATION_SIZE};
}

// Plain pointers to the widgets the page changes later. The widgets belong to their Qt parents,
// not to this struct, and the pointers are usable only after setupUi.
struct OverviewPage::Form {
    QLabel* labelAlerts;
    QPushButton* labelWalletStatus;
    QPushButton* labelTransactionsStatus;
    QLabel* labelBalance;
    QLabel* labelUnconfirmed;
    QLabel* labelImmature;
    QLabel* labelImmatureText;
    QLabel* labelTotal;
    TransactionOverviewWidget* listTransactions;

    void setupUi(QWidget* page);
};

namespace {
// Gives the free functions and Form, which have no tr() of their own, the same translation context
// as the page's tr().
QString Tr(const char* text) { return QCoreApplication::translate("OverviewPage", text); }

QLabel* BoldLabel(const QString& name, const QString& text, QWidget* parent)
{
    auto* label{new QLabel(text, parent)};
    label->setObjectName(name);
    QFont font{label->font()};
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

QPushButton* WarningButton(const QString& name, QWidget* parent)
{
    auto* button{new QPushButton(parent)};
    button->setObjectName(name);
    button->setEnabled(true);
    button->setMaximumSize(45, QWIDGETSIZE_MAX);
    // A first icon only; the page's constructor replaces it with the platform style's version.
    button->setIcon(QIcon{WARNING_ICON});
    button->setIconSize({24, 24});
    button->setToolTip(Tr("The displayed information may be out of date. Your wallet automatically synchronizes "
                          "with the Veltrix network after a connection is established, but this process has not "
                          "completed yet."));
    return button;
}

// The amount can be selected with mouse or keyboard for copying. The placeholder stays visible
// until the first setBalance.
QLabel* ValueLabel(const QString& name, const QString& placeholder, const QString& tooltip, QWidget* parent)
{
    auto* label{new QLabel(placeholder, parent)};
    label->setObjectName(name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setCursor(Qt::IBeamCursor);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                   Qt::TextSelectableByMouse);
    label->setToolTip(tooltip);
    return label;
}

QLabel* TextLabel(const QString& name, const QString& text, QWidget* parent)
{
    auto* label{new QLabel(text, parent)};
    label->setObjectName(name);
    return label;
}
} // namespace

// Builds the widget tree. Widgets get their parent at creation, while the nested layouts and
// spacers pass to the layout they are added to, so nothing here needs deleting by hand.
void OverviewPage::Form::setupUi(QWidget* page)
{
    page->setObjectName("OverviewPage");
    page->resize(798, 318);
    page->setWindowTitle(Tr("Form"));
    auto* top{new QVBoxLayout(page)};
    top->setObjectName("topLayout");

    labelAlerts = new QLabel(page);
    labelAlerts->setObjectName("labelAlerts");
    labelAlerts->setVisible(false);
    labelAlerts->setWordWrap(true);
    labelAlerts->setMargin(3);
    labelAlerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text colour is fixed along with the pale background, so the warning stays readable under
    // a dark palette.
    labelAlerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 "
                               "#F0D0A0, stop:1 #F8D488); color:#000000; }");
    top->addWidget(labelAlerts);

    auto* columns{new QHBoxLayout};
    columns->setObjectName("horizontalLayout");
    top->addLayout(columns);

    // Left: the balances.
    auto* left{new QVBoxLayout};
    left->setObjectName("verticalLayout_2");
    auto* frame{new QFrame(page)};
    frame->setObjectName("frame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* frame_layout{new QVBoxLayout(frame)};
    frame_layout->setObjectName("verticalLayout_4");
    auto* balances_title{new QHBoxLayout};
    balances_title->setObjectName("horizontalLayout_4");
    balances_title->addWidget(BoldLabel("label_5", Tr("Balances"), frame));
    labelWalletStatus = WarningButton("labelWalletStatus", frame);
    balances_title->addWidget(labelWalletStatus);
    // The spacer takes the spare width and keeps the button next to the title.
    balances_title->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    frame_layout->addLayout(balances_title);

    auto* grid{new QGridLayout};
    grid->setObjectName("gridLayout");
    grid->setSpacing(12);
    grid->addWidget(TextLabel("labelBalanceText", Tr("Available:"), frame), 0, 0);
    labelBalance = ValueLabel("labelBalance", "21 000 000.00000000 VTR", Tr("Your current spendable balance"), frame);
    grid->addWidget(labelBalance, 0, 1);
    grid->addWidget(TextLabel("labelPendingText", Tr("Pending:"), frame), 1, 0);
    labelUnconfirmed = ValueLabel("labelUnconfirmed", "0.00000000 VTR",
                                  Tr("Total of transactions that have yet to be confirmed, and do not yet count "
                                     "toward the spendable balance"),
                                  frame);
    grid->addWidget(labelUnconfirmed, 1, 1);
    // A third column that holds only this spacer absorbs the spare width, so captions and amounts
    // stay close together.
    grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 2);
    // This caption is kept as a member, unlike the other ones, because setBalance hides it
    // together with its amount.
    labelImmatureText = TextLabel("labelImmatureText", Tr("Immature:"), frame);
    grid->addWidget(labelImmatureText, 2, 0);
    labelImmature = ValueLabel("labelImmature", "0.00000000 VTR", Tr("Mined balance that has not yet matured"), frame);
    grid->addWidget(labelImmature, 2, 1);
    auto* line{new QFrame(frame)};
    line->setObjectName("line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 3, 0, 1, 2);
    grid->addWidget(TextLabel("labelTotalText", Tr("Total:"), frame), 4, 0);
    labelTotal = ValueLabel("labelTotal", "21 000 000.00000000 VTR", Tr("Your current total balance"), frame);
    grid->addWidget(labelTotal, 4, 1);
    frame_layout->addLayout(grid);
    left->addWidget(frame);
    left->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // Both columns are added with stretch 1 and so share the width evenly.
    columns->addLayout(left, 1);

    // Right: the recent transactions.
    auto* right{new QVBoxLayout};
    right->setObjectName("verticalLayout_3");
    auto* frame_2{new QFrame(page)};
    frame_2->setObjectName("frame_2");
    frame_2->setFrameShape(QFrame::StyledPanel);
    frame_2->setFrameShadow(QFrame::Raised);
    auto* frame_2_layout{new QVBoxLayout(frame_2)};
    frame_2_layout->setObjectName("verticalLayout");
    auto* recent_title{new QHBoxLayout};
    recent_title->setObjectName("horizontalLayout_2");
    recent_title->addWidget(BoldLabel("label_4", Tr("Recent transactions"), frame_2));
    labelTransactionsStatus = WarningButton("labelTransactionsStatus", frame_2);
    recent_title->addWidget(labelTransactionsStatus);
    recent_title->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    frame_2_layout->addLayout(recent_title);
    listTransactions = new TransactionOverviewWidget(frame_2);
    listTransactions->setObjectName("listTransactions");
    listTransactions->setStyleSheet("QListView { background: transparent; }");
    listTransactions->setFrameShape(QFrame::NoFrame);
    listTransactions->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listTransactions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Makes the base class's height hint, which the list's own sizeHint passes on, follow the
    // contents.
    listTransactions->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // Rows cannot be selected, but clicks are still reported, and the page relies on that to open
    // a transaction.
    listTransactions->setSelectionMode(QAbstractItemView::NoSelection);
    frame_2_layout->addWidget(listTransactions);
    right->addWidget(frame_2);
    right->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    columns->addLayout(right, 1);
}

OverviewPage::OverviewPage(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), ui{std::make_unique<Form>()}, m_platform_style{platform_style},
      txdelegate{new TxViewDelegate(platform_style, this)}
{
    ui->setupUi(this);

    const QIcon icon{m_platform_style->SingleColorIcon(WARNING_ICON)};
    ui->labelTransactionsStatus->setIcon(icon);
    ui->labelWalletStatus->setIcon(icon);

    // A view does not take ownership of its delegate; the page does, as the delegate's parent.
    ui->listTransactions->setItemDelegate(txdelegate);
    ui->listTransactions->setIconSize({DECORATION_SIZE, DECORATION_SIZE});
    // Room for the five rows, which need 5 * 54 = 270 pixels.
    ui->listTransactions->setMinimumHeight(280);
    ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(ui->listTransactions, &QListView::clicked, this, &OverviewPage::handleTransactionClicked);

    // The page counts as out of sync until it is told otherwise.
    showOutOfSyncWarning(true);
    connect(ui->labelWalletStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
    connect(ui->labelTransactionsStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
}

// Defined here because the unique_ptr members need the complete types of Form and the proxy to
// delete them, and the header only declares those.
OverviewPage::~OverviewPage() = default;

void OverviewPage::handleTransactionClicked(const QModelIndex& index)
{
    // The view's index belongs to the proxy, while listeners expect one of the transaction table
    // model.
    if (filter) Q_EMIT transactionClicked(filter->mapToSource(index));
}

void OverviewPage::setPrivacy(bool privacy)
{
    // Set before setBalance below, which reads it to choose between masked and plain amounts.
    m_privacy = privacy;
    // The main window may hand the state over before the view has a client
    // model, and after it was detached at shutdown.
    if (clientModel && clientModel->getOptionsModel()) {
        clientModel->getOptionsModel()->setOption(OptionsModel::MaskValues, privacy);
    }
    // The labels hold finished text, so the cached amounts must be formatted again for the change
    // to show.
    if (walletModel) setBalance(walletModel->getCachedBalance());
    ui->listTransactions->setVisible(!m_privacy);

    const QString status_tip{m_privacy ? tr("Privacy mode activated for the Overview tab. To unmask the values, "
                                            "uncheck Settings->Mask values.")
                                       : QString{}};
    setStatusTip(status_tip);
    // A status tip alone appears only on hovering. Sending the event shows it at once, and the
    // empty tip sent when the mode ends clears the message.
    QStatusTipEvent event{status_tip};
    QApplication::sendEvent(this, &event);
}

// Works without a wallet model too, then using VTR as the unit. The total is the sum of the three
// parts: 5 available, 1 pending and 0 immature give 6, with the immature row hidden.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances)
{
    const VeltrixUnit unit{walletModel && walletModel->getOptionsModel()
                               ? walletModel->getOptionsModel()->getDisplayUnit()
                               : VeltrixUnit::VTR};
    const auto style{VeltrixUnits::SeparatorStyle::Always};
    ui->labelBalance->setText(VeltrixUnits::formatWithPrivacy(unit, balances.balance, style, m_privacy));
    ui->labelUnconfirmed->setText(
        VeltrixUnits::formatWithPrivacy(unit, balances.unconfirmed_balance, style, m_privacy));
    ui->labelImmature->setText(VeltrixUnits::formatWithPrivacy(unit, balances.immature_balance, style, m_privacy));
    ui->labelTotal->setText(VeltrixUnits::formatWithPrivacy(
        unit, balances.balance + balances.unconfirmed_balance + balances.immature_balance, style, m_privacy));
    const bool show_immature{balances.immature_balance != 0};
    ui->labelImmature->setVisible(show_immature);
    ui->labelImmatureText->setVisible(show_immature);
}

// The signals report only later changes, so the present warnings and font are fetched once here.
// Call it once per model: a repeated call would connect the slots a second time.
void OverviewPage::setClientModel(ClientModel* model)
{
    clientModel = model;
    if (!model) return;
    connect(model, &ClientModel::alertsChanged, this, &OverviewPage::updateAlerts);
    updateAlerts(model->getStatusBarWarnings());
    if (OptionsModel* options{model->getOptionsModel()}) {
        connect(options, &OptionsModel::fontForMoneyChanged, this, &OverviewPage::setMonospacedFont);
        setMonospacedFont(options->getFontForMoney());
    }
}

// Null clears the pointer but leaves the last proxy in the list, and the closing updateDisplayUnit
// then returns at once.
void OverviewPage::setWalletModel(WalletModel* model)
{
    walletModel = model;
    if (model && model->getOptionsModel()) {
        filter = std::make_unique<TransactionFilterProxy>();
        filter->setSourceModel(model->getTransactionTableModel());
        filter->setDynamicSortFilter(true);
        filter->setSortRole(Qt::EditRole);
        filter->setShowInactive(false);
        // Newest first is what lets LimitTransactionRows pick the recent transactions by row
        // number alone; the dynamic sorting set above keeps that order as rows arrive.
        filter->sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        // Must come before LimitTransactionRows, which does nothing while the view shows another
        // model. It also precedes the connections below: slots run in the order they were
        // connected, so the view has handled a row change before the limit is applied.
        ui->listTransactions->setModel(filter.get());
        ui->listTransactions->setModelColumn(TransactionTableModel::AddressColumn);

        connect(filter.get(), &TransactionFilterProxy::rowsInserted, this, &OverviewPage::LimitTransactionRows);
        connect(filter.get(), &TransactionFilterProxy::rowsRemoved, this, &OverviewPage::LimitTransactionRows);
        connect(filter.get(), &TransactionFilterProxy::rowsMoved, this, &OverviewPage::LimitTransactionRows);
        LimitTransactionRows();

        setBalance(model->getCachedBalance());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);
        connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &OverviewPage::updateDisplayUnit);
    }
    // Hands the current unit to the delegate, which would otherwise paint in its default VTR until
    // the unit next changes.
    updateDisplayUnit();
}

void OverviewPage::changeEvent(QEvent* e)
{
    // The icons were made under the former palette, so they are created anew.
    if (e->type() == QEvent::PaletteChange) {
        const QIcon icon{m_platform_style->SingleColorIcon(WARNING_ICON)};
        ui->labelTransactionsStatus->setIcon(icon);
        ui->labelWalletStatus->setIcon(icon);
    }
    QWidget::changeEvent(e);
}

void OverviewPage::LimitTransactionRows()
{
    if (!filter || ui->listTransactions->model() != filter.get()) return;
    // Rows 0 to 4 are shown, the rest hidden. Every row is visited because the hidden state moves
    // with its item: when row 2 is removed, the hidden row 5 becomes row 4 and has to be shown
    // again.
    for (int i = 0; i < filter->rowCount(); ++i) ui->listTransactions->setRowHidden(i, i >= NUM_ITEMS);
}

void OverviewPage::updateDisplayUnit()
{
    if (!walletModel || !walletModel->getOptionsModel()) return;
    setBalance(walletModel->getCachedBalance());
    // The delegate keeps its own copy of the unit, which must be set before the repaint. That
    // repaint also measures the new amount widths.
    txdelegate->unit = walletModel->getOptionsModel()->getDisplayUnit();
    ui->listTransactions->update();
}

void OverviewPage::updateAlerts(const QString& warnings)
{
    ui->labelAlerts->setVisible(!warnings.isEmpty());
    ui->labelAlerts->setText(warnings);
}

void OverviewPage::showOutOfSyncWarning(bool show)
{
    ui->labelWalletStatus->setVisible(show);
    ui->labelTransactionsStatus->setVisible(show);
}

// Applies to the four amounts only; captions keep the normal font.
void OverviewPage::setMonospacedFont(const QFont& font)
{
    ui->labelBalance->setFont(font);
    ui->labelUnconfirmed->setFont(font);
    ui->labelImmature->setFont(font);
    ui->labelTotal->setFont(font);
}
