/*
 * Shows one partially signed transaction and lets the user sign, broadcast, copy or save it.
 * openWithPSBT() stores it in m_transaction_data, the state that all later actions share: the
 * wallet fills in and signs that copy, and broadcasting, copying and saving read it. Each action
 * reports its outcome in the status bar, replacing the text before. The wallet model may be absent
 * or vanish while the dialog is open, so it is tested before use; the client model is used without
 * a test and must be there for describing, broadcasting and saving.
 */
#include <qt/psbtoperationsdialog.h>

#include <addresstype.h>
#include <common/messages.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/psbt.h>
#include <primitives/transaction.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>

#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace {

// The default maximum raw-transaction fee rate (0.1 VTR per 1000 virtual
// bytes), taken for 1000 virtual bytes.
constexpr CAmount MAX_BROADCAST_FEE{COIN / 10};

// Empty for a script that has no address form, such as a data output. The description then names
// no receiver, and the suggested file name has nothing before that amount.
QString AddressText(const CScript& script)
{
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return {};
    return QString::fromStdString(EncodeDestination(dest));
}

QString StyleFor(PSBTOperationsDialog::PSBTStatusLevel level)
{
    switch (level) {
    case PSBTOperationsDialog::PSBTStatusLevel::Info: return "QLabel { background-color : lightgreen }";
    case PSBTOperationsDialog::PSBTStatusLevel::Warning: return "QLabel { background-color : orange }";
    case PSBTOperationsDialog::PSBTStatusLevel::Error: return "QLabel { background-color : red }";
    }
    return {};
}

} // namespace

PSBTOperationsDialog::PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_wallet_model{wallet_model}, m_client_model{client_model}
{
    setWindowTitle(tr("PSBT Operations"));
    resize(585, 327);

    auto* outer{new QVBoxLayout(this)};
    outer->setSpacing(12);
    QMargins margins{outer->contentsMargins()};
    margins.setBottom(12);
    outer->setContentsMargins(margins);
    auto* inner{new QVBoxLayout()};
    inner->setSpacing(5);
    // No margin above or below, so the inner layout adds nothing to the outer one's vertical
    // margins.
    inner->setContentsMargins(inner->contentsMargins().left(), 0, inner->contentsMargins().right(), 0);
    outer->addLayout(inner);

    m_status_bar = new QLabel(this);
    m_status_bar->setObjectName("statusBar");
    QFont bold{m_status_bar->font()};
    bold.setBold(true);
    m_status_bar->setFont(bold);
    inner->addWidget(m_status_bar);

    m_transaction_description = new QTextEdit(this);
    m_transaction_description->setObjectName("transactionDescription");
    m_transaction_description->setReadOnly(true);
    m_transaction_description->setAcceptRichText(true);
    m_transaction_description->setUndoRedoEnabled(false);
    inner->addWidget(m_transaction_description);

    auto* buttons{new QHBoxLayout()};
    buttons->setSpacing(5);
    outer->addLayout(buttons);
    // Creates a button and appends it to the row at once, so the order of the calls below is the
    // order on screen, with the stretching spacer between broadcasting and copying.
    const auto button{[&](const char* name, const QString& text) {
        auto* b{new QPushButton(text, this)};
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    }};
    m_sign_button = button("signTransactionButton", tr("Sign Tx"));
    m_sign_button->setAutoDefault(true);
    m_sign_button->setDefault(false);
    QFont normal{m_sign_button->font()};
    normal.setBold(false);
    m_sign_button->setFont(normal);
    m_sign_button->setSizePolicy(m_sign_button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    m_broadcast_button = button("broadcastTransactionButton", tr("Broadcast Tx"));
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_copy_button = button("copyToClipboardButton", tr("Copy to Clipboard"));
    m_save_button = button("saveButton", tr("Save…"));
    m_close_button = button("closeButton", tr("Close"));

    connect(m_sign_button, &QPushButton::clicked, this, &PSBTOperationsDialog::signTransaction);
    connect(m_broadcast_button, &QPushButton::clicked, this, &PSBTOperationsDialog::broadcastTransaction);
    connect(m_copy_button, &QPushButton::clicked, this, &PSBTOperationsDialog::copyToClipboard);
    connect(m_save_button, &QPushButton::clicked, this, &PSBTOperationsDialog::saveTransaction);
    connect(m_close_button, &QPushButton::clicked, this, &PSBTOperationsDialog::close);

    // Both stay off until openWithPSBT() has found out what can be done with the transaction.
    m_sign_button->setEnabled(false);
    m_broadcast_button->setEnabled(false);

    // The wallet controller deletes the model when its wallet is unloaded;
    // from its unload on, the dialog leaves the wallet alone.
    if (m_wallet_model) {
        connect(m_wallet_model, &WalletModel::unload, this, &PSBTOperationsDialog::walletModelGone);
        // Covers a model deleted without an unload signal: the sign button must go off then too.
        connect(m_wallet_model, &QObject::destroyed, this, &PSBTOperationsDialog::walletModelGone);
    }
}

PSBTOperationsDialog::~PSBTOperationsDialog() = default;

WalletModel* PSBTOperationsDialog::walletModel() const { return m_wallet_model.data(); }

// Runs on unload or on destruction, whichever comes first. Disconnecting keeps the later
// destruction from calling it again. When destruction itself brings the call, the guarded pointer
// is already null, hence the test. Broadcasting, copying and saving stay usable, as they need no
// wallet.
void PSBTOperationsDialog::walletModelGone()
{
    if (m_wallet_model) m_wallet_model->disconnect(this);
    m_wallet_model.clear();
    m_sign_button->setEnabled(false);
}

void PSBTOperationsDialog::openWithPSBT(PartiallySignedTransaction psbtx)
{
    // Both copies are taken before FinalizePSBT() works on the parameter, so they hold the
    // transaction as it was handed in.
    m_transaction_data = psbtx;
    m_opened = psbtx;

    // Without a wallet this result alone decides whether broadcasting is offered. With one, the
    // fill below writes its own answer over it.
    bool complete{FinalizePSBT(psbtx)};
    if (m_wallet_model) {
        int n_could_sign{0};
        // Nothing is signed here: the wallet adds what it knows about the inputs and key paths to
        // m_transaction_data, and counts the inputs it could sign.
        const auto err{m_wallet_model->wallet().fillPSBT(std::nullopt, /*sign=*/false, /*bip32derivs=*/true,
                                                         &n_could_sign, m_transaction_data, complete)};
        if (err) {
            showStatusText(tr("Failed to load transaction: %1")
                               .arg(QString::fromStdString(common::PSBTErrorString(*err).translated)),
                           PSBTStatusLevel::Error);
            // After a failed fill neither action is offered, and the description is emptied so
            // that no earlier transaction stays on view beside the error.
            m_sign_button->setEnabled(false);
            m_broadcast_button->setEnabled(false);
            m_transaction_description->clear();
            return;
        }
        // Signing is offered only if something is missing and this wallet can add it: a complete
        // transaction, a wallet without private keys or a count of 0 each turn it off.
        m_sign_button->setEnabled(!complete && !m_wallet_model->wallet().privateKeysDisabled() && n_could_sign > 0);
    } else {
        m_sign_button->setEnabled(false);
    }
    m_broadcast_button->setEnabled(complete);
    refreshDisplay();
}

// Signs in place, so a copy or a save made afterwards carries the new signatures. The fill also
// runs when the unlock was refused; ctx is asked only later, to choose the message.
void PSBTOperationsDialog::signTransaction()
{
    if (!m_wallet_model) return;
    bool complete{false};
    int n_signed{0};
    // A second guard on the same object: unloading clears the member while the model may still
    // exist, and deletion clears both. Either one being null ends the signing.
    const QPointer<WalletModel> model{m_wallet_model};
    WalletModel::UnlockContext ctx{model->requestUnlock()};
    // A passphrase prompt turns the event loop: the wallet may have gone.
    if (!model || !m_wallet_model) return;

    const auto err{m_wallet_model->wallet().fillPSBT(std::nullopt, /*sign=*/true, /*bip32derivs=*/true, &n_signed,
                                                     m_transaction_data, complete)};
    if (err) {
        showStatusText(tr("Failed to sign transaction: %1")
                           .arg(QString::fromStdString(common::PSBTErrorString(*err).translated)),
                       PSBTStatusLevel::Error);
        return;
    }

    // The status below replaces the analysis' own, whose count of signable
    // inputs would cost a second fill of the whole PSBT.
    m_transaction_description->setHtml(describeTransaction(m_transaction_data));

    // The order matters: a complete transaction is reported as ready even if the wallet stayed
    // locked, and the locked wallet is named before a count of 0, which it would explain. With one
    // of three needed inputs signed, the last branch reports 1 and asks for more.
    if (complete) {
        showStatusText(tr("Signed transaction successfully. Transaction is ready to broadcast."),
                       PSBTStatusLevel::Info);
        m_broadcast_button->setEnabled(true);
    } else if (!ctx.isValid()) {
        showStatusText(tr("Cannot sign inputs while wallet is locked."), PSBTStatusLevel::Warning);
    } else if (n_signed == 0) {
        showStatusText(tr("Could not sign any more inputs."), PSBTStatusLevel::Warning);
    } else {
        showStatusText(tr("Signed %n input(s), but more signatures are still required.", "", n_signed),
                       PSBTStatusLevel::Info);
    }
}

void PSBTOperationsDialog::broadcastTransaction()
{
    CMutableTransaction mtx;
    // The transaction for the network exists only if every input can be finalized, so a failure
    // here ends the attempt before the node is asked.
    if (!FinalizeAndExtractPSBT(m_transaction_data, mtx)) {
        showStatusText(tr("Unknown error processing transaction."), PSBTStatusLevel::Error);
        return;
    }
    // The node gets a shared, immutable transaction; the reference kept here still gives the id
    // for the message after the call.
    const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(mtx))};
    std::string err_string;
    const common::TransactionError error{m_client_model->node().broadcastTransaction(tx, MAX_BROADCAST_FEE, err_string)};
    if (error == common::TransactionError::OK) {
        showStatusText(tr("Transaction broadcast successfully! Transaction ID: %1")
                           .arg(QString::fromStdString(tx->GetHash().GetHex())),
                       PSBTStatusLevel::Info);
    } else {
        showStatusText(tr("Transaction broadcast failed: %1")
                           .arg(QString::fromStdString(common::TransactionErrorString(error).translated)),
                       PSBTStatusLevel::Error);
    }
}

void PSBTOperationsDialog::copyToClipboard()
{
    DataStream ss;
    ss << m_transaction_data;
    // The binary serialization as Base64, the usual text form of a PSBT, with whatever the wallet
    // has filled in or signed so far.
    GUIUtil::setClipboard(QString::fromStdString(EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()})));
    showStatusText(tr("PSBT copied to clipboard."), PSBTStatusLevel::Info);
}

void PSBTOperationsDialog::saveTransaction()
{
    // Serialized before the file dialog opens, so the file holds the state at the click, whatever
    // happens while the dialog is up.
    DataStream ss;
    ss << m_transaction_data;

    QStringList parts;
    // Two outputs suggest "address-amount-address-amount.psbt", with the amounts in the display
    // unit. Without a transaction or outputs the name is just ".psbt".
    if (m_transaction_data.tx) {
        const VeltrixUnit unit{m_client_model->getOptionsModel()->getDisplayUnit()};
        for (const CTxOut& out : m_transaction_data.tx->vout) {
            parts << AddressText(out.scriptPubKey) + "-" + VeltrixUnits::format(unit, out.nValue);
        }
    }
    const QString suggested{parts.join("-") + ".psbt"};
    const QString filename{GUIUtil::getSaveFileName(this, tr("Save Transaction Data"), suggested,
                                                    tr("Partially Signed Transaction (Binary)") + " (*.psbt)",
                                                    nullptr)};
    // An empty name means the user cancelled; the status bar keeps its text.
    if (filename.isEmpty()) return;

    // UTF-8 on every platform: the local 8-bit encoding cannot name every file.
    std::ofstream out{GUIUtil::QStringToPath(filename), std::ios::out | std::ios::binary | std::ios::trunc};
    // The stream remembers a failure, so one test at the end covers opening, writing and closing.
    // The explicit close matters: it flushes the buffer, and a full disk may show only then.
    if (out) out.write(reinterpret_cast<const char*>(ss.data()), static_cast<std::streamsize>(ss.size()));
    if (out) out.close();
    if (!out) {
        showStatusText(tr("Failed to save PSBT to %1.").arg(filename), PSBTStatusLevel::Error);
        return;
    }
    showStatusText(tr("PSBT saved to disk."), PSBTStatusLevel::Info);
}

void PSBTOperationsDialog::showStatusText(const QString& text, PSBTStatusLevel level)
{
    m_status_bar->setText(text);
    m_status_bar->setStyleSheet(StyleFor(level));
    m_status_bar->setVisible(true);
}

// For the state after opening. The second call also asks the wallet how many inputs it could sign,
// a fill that signTransaction() avoids by setting the description itself.
void PSBTOperationsDialog::refreshDisplay()
{
    m_transaction_description->setHtml(describeTransaction(m_transaction_data));
    showAnalysisStatus(m_transaction_data);
}

// Gives no value without a transaction or once an amount or the running sum leaves the money
// range. Two outputs of MAX_MONEY each pass the first check, but their sum fails the second. No
// outputs at all give 0, which is a valid total.
std::optional<CAmount> PSBTOperationsDialog::SumOutputValues(const PartiallySignedTransaction& psbtx)
{
    if (!psbtx.tx) return std::nullopt;
    CAmount total{0};
    for (const CTxOut& out : psbtx.tx->vout) {
        // Both within 0..MAX_MONEY, so the sum cannot overflow before the check.
        if (!MoneyRange(out.nValue)) return std::nullopt;
        total += out.nValue;
        if (!MoneyRange(total)) return std::nullopt;
    }
    return total;
}

// Supplies the display unit and the wallet's ownership test. The lambda holds the wallet by
// reference, which is sound because it is used only during this call. Without a wallet the
// function stays empty and no output is marked as the user's own.
QString PSBTOperationsDialog::describeTransaction(const PartiallySignedTransaction& psbtx)
{
    std::function<bool(const CTxOut&)> is_mine;
    if (m_wallet_model) {
        interfaces::Wallet& wallet{m_wallet_model->wallet()};
        is_mine = [&wallet](const CTxOut& out) { return wallet.txoutIsMine(out); };
    }
    return DescribeTransaction(psbtx, m_client_model->getOptionsModel()->getDisplayUnit(), is_mine);
}

// Builds the HTML from its arguments alone: one line per output, then fee and total or a note that
// they are unknown, then the number of unsigned inputs. Output amounts and the fee are in VTR
// whatever the display unit; only the total follows it.
QString PSBTOperationsDialog::DescribeTransaction(const PartiallySignedTransaction& psbtx, VeltrixUnit display_unit,
                                                  const std::function<bool(const CTxOut&)>& is_mine)
{
    QString text;
    if (psbtx.tx) {
        for (const CTxOut& out : psbtx.tx->vout) {
            text += " * ";
            text += tr("Sends %1 to %2")
                        .arg(VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, out.nValue), AddressText(out.scriptPubKey));
            // Calling an empty std::function would throw, so it is tested first.
            if (is_mine && is_mine(out)) {
                text += " (" + tr("own address") + ")";
            }
            text += "<br>";
        }
    }
    const std::optional<CAmount> total{SumOutputValues(psbtx)};

    const node::PSBTAnalysis analysis{node::AnalyzePSBT(psbtx)};
    text += " * ";
    // The total is shown only with a fee; the analysis gives a fee only for
    // valid amounts, but the sum is checked on its own all the same.
    if (!analysis.fee || !total) {
        text += tr("Unable to calculate transaction fee or total transaction amount.");
    } else {
        text += tr("Pays transaction fee: ");
        text += VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, *analysis.fee);
        text += "<hr />";
        text += QString{"<b>%1</b>: <b>%2</b>"}.arg(tr("Total Amount"),
                                                   VeltrixUnits::formatHtmlWithUnit(display_unit, *total));
        QStringList alternatives;
        for (const VeltrixUnit unit : VeltrixUnits::availableUnits()) {
            // The total already stands in the display unit, so only the other units are listed:
            // with three units available, two appear, joined by "or".
            if (unit == display_unit) continue;
            alternatives.append(VeltrixUnits::formatHtmlWithUnit(unit, *total));
        }
        text += QString{"<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>"}.arg(
            alternatives.join(" " + tr("or") + " "));
    }

    const size_t unsigned_inputs{CountUnsignedPSBTInputs(psbtx)};
    if (unsigned_inputs > 0) {
        text += "<br><br>";
        text += tr("Transaction has %n unsigned input(s).", "", static_cast<int>(unsigned_inputs));
    }
    return text;
}

void PSBTOperationsDialog::showAnalysisStatus(const PartiallySignedTransaction& psbtx)
{
    // The analysis comes before the count on purpose of order: the count runs a wallet fill on
    // m_transaction_data, which is the same object as psbtx when refreshDisplay() calls.
    const node::PSBTAnalysis analysis{node::AnalyzePSBT(psbtx)};
    const size_t n_could_sign{countSignableInputs()};
    std::optional<SigningWallet> wallet;
    // Left empty without a wallet, so that AnalysisStatus() can tell "no wallet" from "a wallet
    // with nothing to sign".
    if (m_wallet_model) wallet = SigningWallet{m_wallet_model->wallet().privateKeysDisabled(), n_could_sign};
    const auto [text, level]{AnalysisStatus(analysis.next, wallet)};
    showStatusText(text, level);
}

std::pair<QString, PSBTOperationsDialog::PSBTStatusLevel> PSBTOperationsDialog::AnalysisStatus(
    node::PSBTRole next, const std::optional<SigningWallet>& wallet)
{
    switch (next) {
    case node::PSBTRole::UPDATER:
        return {tr("Transaction is missing some information about inputs."), PSBTStatusLevel::Warning};
    case node::PSBTRole::SIGNER: {
        const QString need_sig_text{tr("Transaction still needs signature(s).")};
        // The broadest obstacle is named first: no wallet, then a wallet without private keys,
        // then one with the wrong keys. With keys enabled, 0 signable inputs give the last
        // warning, while 2 give the plain text at Info level.
        if (!wallet) return {need_sig_text + " " + tr("(But no wallet is loaded.)"), PSBTStatusLevel::Warning};
        if (wallet->private_keys_disabled) {
            return {need_sig_text + " " + tr("(But this wallet cannot sign transactions.)"), PSBTStatusLevel::Warning};
        }
        if (wallet->signable_inputs < 1) {
            return {need_sig_text + " " + tr("(But this wallet does not have the right keys.)"),
                    PSBTStatusLevel::Warning};
        }
        return {need_sig_text, PSBTStatusLevel::Info};
    }
    // A transaction that still needs finalizing counts as ready, because broadcastTransaction()
    // finalizes it before sending.
    case node::PSBTRole::FINALIZER:
    case node::PSBTRole::EXTRACTOR:
        return {tr("Transaction is fully signed and ready for broadcast."), PSBTStatusLevel::Info};
    case node::PSBTRole::CREATOR:
        break;
    }
    return {tr("Transaction status is unknown."), PSBTStatusLevel::Error};
}

// Counts by a trial fill with signing off and without key paths. The fill works on
// m_transaction_data itself, not on a copy, so the wallet may add input data to it.
size_t PSBTOperationsDialog::countSignableInputs()
{
    if (!m_wallet_model) return 0;
    bool complete{false};
    int n_signed{0};
    const auto err{m_wallet_model->wallet().fillPSBT(std::nullopt, /*sign=*/false, /*bip32derivs=*/false, &n_signed,
                                                     m_transaction_data, complete)};
    // An error counts as nothing signable. The negative test guards the cast: -1 would turn into
    // the largest size_t and pass for a huge number of inputs.
    if (err || n_signed < 0) return 0;
    return static_cast<size_t>(n_signed);
}
