/*
 * Each wallet view is held twice, in a map keyed by wallet model and in the widget stack, and both
 * must change together: the map drives the loops over the views, while the stack alone says which
 * one is current. The client model and the out-of-sync flag are stored too, so that a view added
 * later starts in the same state as the others. Loading a PSBT runs from a size check through a
 * bounded read and Base64 decoding to the parser, and the dialog is created only once parsing has
 * succeeded.
 */
#include <qt/walletframe.h>

#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/guiutil.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletview.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Closes the file on every return path. unique_ptr calls its deleter for a non-null pointer only,
// so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The file's size counted up to limit: limit when the file holds at least
// that many bytes, 0 when it cannot be opened.
size_t BoundedFileSize(const fs::path& path, size_t limit)
{
    UniqueFile file{fsbridge::fopen(path, "rb")};
    if (!file) return 0;
    // A file that cannot be measured reports 0 and so passes the caller's size check; the bounded
    // read then has to enforce the limit by itself.
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return 0;
    const long size{std::ftell(file.get())};
    if (size < 0) return 0;
    // With a limit of 100000000, a file of 150000000 bytes gives 100000000 and one of 99999999
    // bytes gives 99999999, so a result equal to the limit means the file is too big.
    return std::min(static_cast<size_t>(size), limit);
}

// At most limit bytes of the file; an unreadable file reads as empty.
std::vector<unsigned char> ReadFileBounded(const fs::path& path, size_t limit, size_t expected_size)
{
    std::vector<unsigned char> data;
    UniqueFile file{fsbridge::fopen(path, "rb")};
    if (!file) return data;
    // Only saves reallocations; the loop copes with a file that turns out longer or shorter.
    data.reserve(expected_size);
    unsigned char buffer[65536];
    while (data.size() < limit) {
        // Never asks for more than is left up to the limit, so data cannot outgrow it. With a
        // limit of 100000000, 1525 full chunks make 99942400 bytes and the last request is for
        // 57600.
        const size_t want{std::min(sizeof(buffer), limit - data.size())};
        const size_t got{std::fread(buffer, 1, want, file.get())};
        data.insert(data.end(), buffer, buffer + got);
        // A short read means end of file or a read error; either way the bytes read so far are
        // returned.
        if (got < want) break;
    }
    return data;
}

// The decoded text when the contents, less trailing white space, are Base64.
std::optional<std::vector<unsigned char>> DecodeFileText(std::span<const unsigned char> contents)
{
    // A view of the caller's bytes, not a copy. The magic at the start of a binary PSBT includes
    // the byte 0xff, which is no Base64 character, so such a file comes out as nullopt.
    std::string_view text{reinterpret_cast<const char*>(contents.data()), contents.size()};
    const size_t end{text.find_last_not_of(util::WHITESPACE)};
    // For eight characters and a newline, end is 7 and the first 8 characters are decoded.
    // Contents of white space alone give npos and so an empty text.
    return DecodeBase64(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

QString ErrorText(const std::string& parser_error)
{
    return WalletFrame::tr("Unable to decode PSBT") + "\n" + QString::fromStdString(parser_error);
}

} // namespace

// The overview page built for m_size_hint is a temporary that exists only to be measured; the
// frame keeps reporting that size whichever page is shown.
WalletFrame::WalletFrame(const PlatformStyle* platform_style, QWidget* parent)
    : QFrame(parent), walletStack{nullptr}, platformStyle{platform_style},
      m_size_hint{OverviewPage{platform_style, nullptr}.sizeHint()}
{
    auto* frame_layout{new QHBoxLayout(this)};
    setContentsMargins(0, 0, 0, 0);
    walletStack = new QStackedWidget(this);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->addWidget(walletStack);

    auto* no_wallet_group{new QGroupBox(walletStack)};
    auto* no_wallet_layout{new QVBoxLayout(no_wallet_group)};
    auto* no_wallet_label{
        new QLabel(tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"))};
    no_wallet_label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(no_wallet_label, 0, Qt::AlignHCenter | Qt::AlignBottom);
    auto* create_wallet_button{new QPushButton(tr("Create a new wallet"), walletStack)};
    connect(create_wallet_button, &QPushButton::clicked, this, &WalletFrame::createWalletButtonClicked);
    no_wallet_layout->addWidget(create_wallet_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    // The first widget added gets index 0 and becomes current. It is no WalletView, which is how
    // currentWalletView tells that no wallet is shown.
    walletStack->addWidget(no_wallet_group);
}

void WalletFrame::setClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    for (WalletView* view : walletViews) view->setClientModel(client_model);
}

bool WalletFrame::addView(WalletView* walletView)
{
    if (!clientModel) return false;
    WalletModel* const model{walletView->getWalletModel()};
    if (walletViews.contains(model)) return false;
    walletView->setClientModel(clientModel);
    walletView->showOutOfSyncWarning(outOfSync);
    // Done before the view enters the stack, while the current widget is still the one whose page
    // is to be copied.
    if (WalletView* current{currentWalletView()}) {
        walletView->setCurrentIndex(current->currentIndex());
    } else {
        walletView->gotoOverviewPage();
    }
    // The stack becomes the view's parent. It switches by itself only for its first widget, and
    // the no-wallet page already took that place.
    walletStack->addWidget(walletView);
    walletViews[model] = walletView;
    return true;
}

void WalletFrame::setCurrentWallet(WalletModel* wallet_model)
{
    // value() gives null for an unknown model, where operator[] would insert an empty entry that
    // the loops over walletViews would then dereference.
    WalletView* const view{walletViews.value(wallet_model)};
    if (!view) return;
    // A hidden view would still widen the stack's size hint.
    if (WalletView* current{currentWalletView()}) {
        current->setSizePolicy(QSizePolicy::Ignored, current->sizePolicy().verticalPolicy());
    }
    // Must follow the change above: when the chosen view is already the current one, it is set to
    // Ignored first and has to end up as Preferred.
    view->setSizePolicy(QSizePolicy::Preferred, view->sizePolicy().verticalPolicy());
    view->updateGeometry();
    walletStack->setCurrentWidget(view);
    Q_EMIT currentWalletSet();
}

void WalletFrame::removeWallet(WalletModel* wallet_model)
{
    // Taken out of the map before it is deleted, so no later loop can reach a dangling pointer.
    // The deletion is immediate, so the caller must not be running inside the view.
    WalletView* const view{walletViews.take(wallet_model)};
    if (!view) return;
    walletStack->removeWidget(view);
    delete view;
}

void WalletFrame::removeAllWallets()
{
    for (WalletView* view : walletViews) walletStack->removeWidget(view);
    walletViews.clear();
}

bool WalletFrame::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* const view{currentWalletView()};
    return view && view->handlePaymentRequest(recipient);
}

void WalletFrame::showOutOfSyncWarning(bool fShow)
{
    // Kept for addView, which passes it to views that join after this call.
    outOfSync = fShow;
    for (WalletView* view : walletViews) view->showOutOfSyncWarning(fShow);
}

WalletView* WalletFrame::currentWalletView() const { return qobject_cast<WalletView*>(walletStack->currentWidget()); }

WalletModel* WalletFrame::currentWalletModel() const
{
    WalletView* const view{currentWalletView()};
    return view ? view->getWalletModel() : nullptr;
}

void WalletFrame::gotoOverviewPage()
{
    for (WalletView* view : walletViews) view->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage()
{
    for (WalletView* view : walletViews) view->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (WalletView* view : walletViews) view->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (WalletView* view : walletViews) view->gotoSendCoinsPage(addr);
}

// From here on, apart from gotoLoadPSBT, requests go to the current view alone and do nothing
// while the no-wallet page is shown.
void WalletFrame::gotoSignMessageTab(QString addr)
{
    if (WalletView* view{currentWalletView()}) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* view{currentWalletView()}) view->gotoVerifyMessageTab(addr);
}

std::vector<unsigned char> WalletFrame::PSBTFileBytes(std::span<const unsigned char> contents)
{
    if (auto decoded{DecodeFileText(contents)}) return std::move(*decoded);
    return {contents.begin(), contents.end()};
}

bool WalletFrame::PSBTFromFile(std::span<const unsigned char> contents, PartiallySignedTransaction& psbt,
                               QString& error)
{
    std::string parser_error;
    // Raw contents are parsed in place: they may be close to 100 MB.
    const auto decoded{DecodeFileText(contents)};
    // If the text decoded, decoded owns the bytes the span points to and must outlive the parser
    // call.
    if (DecodeRawPSBT(psbt, decoded ? std::span<const unsigned char>{*decoded} : contents, parser_error)) return true;
    error = ErrorText(parser_error);
    return false;
}

bool WalletFrame::PSBTFromClipboard(const QString& text, PartiallySignedTransaction& psbt, QString& error)
{
    // Not trimmed: white space around the text makes it invalid.
    const auto data{DecodeBase64(text.toStdString())};
    // Text that is not Base64 gets its own message; bytes that decode but do not parse get the
    // parser's reason below.
    if (!data) {
        error = tr("Unable to decode PSBT from clipboard (invalid base64)");
        return false;
    }
    std::string parser_error;
    if (DecodeRawPSBT(psbt, *data, parser_error)) return true;
    error = ErrorText(parser_error);
    return false;
}

void WalletFrame::gotoLoadPSBT(bool from_clipboard)
{
    PartiallySignedTransaction psbtx;
    QString error;
    if (from_clipboard) {
        if (!PSBTFromClipboard(QApplication::clipboard()->text(QClipboard::Clipboard), psbtx, error)) {
            Q_EMIT message(tr("Error"), error, UIInterface::MSG_ERROR);
            return;
        }
    } else {
        const QString filename{GUIUtil::getOpenFileName(this, tr("Load Transaction Data"), QString(),
                                                        tr("Partially Signed Transaction (*.psbt)"), nullptr)};
        // The user cancelled the file dialog, which is not an error.
        if (filename.isEmpty()) return;
        const fs::path path{GUIUtil::QStringToPath(filename)};
        const size_t size{BoundedFileSize(path, MAX_PSBT_FILE_SIZE)};
        if (size == MAX_PSBT_FILE_SIZE) {
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB"), UIInterface::MSG_ERROR);
            return;
        }
        // Bounded too, for a file that grew after it was measured.
        const std::vector<unsigned char> contents{ReadFileBounded(path, MAX_PSBT_FILE_SIZE, size)};
        if (contents.size() == MAX_PSBT_FILE_SIZE) {
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB"), UIInterface::MSG_ERROR);
            return;
        }
        // An unreadable file arrives here as empty contents, so the user sees the parser's error.
        if (!PSBTFromFile(contents, psbtx, error)) {
            Q_EMIT message(tr("Error"), error, UIInterface::MSG_ERROR);
            return;
        }
    }
    // The wallet model is null while the no-wallet page is shown: a PSBT can be loaded without a
    // wallet.
    auto* dialog{new PSBTOperationsDialog(this, currentWalletModel(), clientModel)};
    dialog->openWithPSBT(std::move(psbtx));
    GUIUtil::ShowModalDialogAsynchronously(dialog);
}

void WalletFrame::encryptWallet()
{
    if (WalletView* view{currentWalletView()}) view->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* view{currentWalletView()}) view->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* view{currentWalletView()}) view->changePassphrase();
}

void WalletFrame::unlockWallet()
{
    if (WalletView* view{currentWalletView()}) view->unlockWallet();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedReceivingAddresses();
}
