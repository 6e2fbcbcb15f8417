// Stored payment requests and their recipients as exact bytes, the recent
// requests table over real SQLite wallets of a regtest node in this process,
// the request window and the QR image, pixel by pixel against libqrencode's
// own matrix. The forwarding wallet is used once, for an erase the wallet
// refuses in the middle of a removal, and that case says so.
#include "forwardingwallet.h"
#include "pagerig.h"
#include "wallet/sqlite_files.h"

#include <key_io.h>
#include <logging.h>
#include <lib/child.h>
#include <lib/tempdir.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/veltrixunits.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

using guitest::Args;
using guitest::Recipient;

template <typename T>
std::string Stored(const T& value)
{
    DataStream s;
    s << value;
    return s.str();
}

std::string Bytes(const std::string& hex)
{
    const auto bytes{ParseHex(hex)};
    return {bytes.begin(), bytes.end()};
}

template <typename T>
T Read(const std::string& stored)
{
    T value;
    SpanReader reader{std::as_bytes(std::span{stored})};
    reader >> value;
    return value;
}

ReceiveRequestRecord Request(int64_t id, const QString& address, const QString& label = {}, CAmount amount = 0,
                             uint32_t secs = 1600000000)
{
    ReceiveRequestRecord rec;
    rec.id = id;
    rec.date = QDateTime::fromSecsSinceEpoch(secs);
    rec.recipient.address = address;
    rec.recipient.label = label;
    rec.recipient.amount = amount;
    return rec;
}

std::string HexOf(const std::string& s)
{
    return HexStr(std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

TEST(ReceiveRequestStoredFormTests, KnownAnswerBytes)
{
    // The empty recipient: version 1, five empty strings, eight zero bytes
    // of amount, in field order.
    EXPECT_EQ(HexOf(Stored(SendCoinsRecipient{})), "0100000000000000000000000000000000");
    EXPECT_EQ(Stored(SendCoinsRecipient{}).size(), 17U);
    ReceiveRequestRecord shortest;
    shortest.id = 1;
    shortest.date = QDateTime::fromSecsSinceEpoch(0);
    EXPECT_EQ(Stored(shortest).size(), 33U);

    ReceiveRequestRecord full;
    full.id = 0x0102030405060708;
    full.date = QDateTime::fromSecsSinceEpoch(1600000000);
    full.recipient.address = "addr";
    full.recipient.label = QString::fromUtf8("L\xc3\xa9");
    full.recipient.amount = 123456789;
    full.recipient.message = "m";
    full.recipient.paymentRequest = std::string{"\xff\x00", 2};
    full.recipient.merchant = "shop";
    full.recipient.subtractFeeFromAmount = true;
    const std::string full_hex{"01000000" "0807060504030201" "00105e5f" "01000000" "0461646472" "034cc3a9"
                               "15cd5b0700000000" "016d" "02ff00" "0473686f70"};
    EXPECT_EQ(HexOf(Stored(full)), full_hex);

    // Read back: every field but the memory-only flag, bytes that are not
    // UTF-8 unchanged, and trailing bytes ignored.
    const auto back{Read<ReceiveRequestRecord>(Bytes(full_hex + "aabbcc"))};
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.id, 0x0102030405060708);
    EXPECT_EQ(back.date.toSecsSinceEpoch(), 1600000000);
    EXPECT_EQ(back.recipient.address, "addr");
    EXPECT_EQ(back.recipient.label, QString::fromUtf8("L\xc3\xa9"));
    EXPECT_EQ(back.recipient.amount, 123456789);
    EXPECT_EQ(back.recipient.message, "m");
    EXPECT_EQ(back.recipient.paymentRequest, std::string("\xff\x00", 2));
    EXPECT_EQ(back.recipient.merchant, "shop");
    EXPECT_FALSE(back.recipient.subtractFeeFromAmount);
    EXPECT_EQ(HexOf(Stored(back)), full_hex);

    // A text that starts with U+FEFF comes back with it, byte for byte.
    const std::string bom{Bytes("01000000" "00" "04efbbbf41" "0000000000000000" "03efbbbf" "00" "00")};
    const auto with_bom{Read<SendCoinsRecipient>(bom)};
    EXPECT_EQ(with_bom.label, QString(QChar(0xFEFF)) + "A");
    EXPECT_EQ(with_bom.message.size(), 1);
    EXPECT_EQ(Stored(with_bom), bom);

    // Versions are read, never checked; the largest date is far ahead, not
    // before 1970.
    const auto odd{Read<ReceiveRequestRecord>(Bytes("07000000" "0100000000000000" "ffffffff" "09000000" "0000" "0000000000000000" "000000"))};
    EXPECT_EQ(odd.version, 7);
    EXPECT_EQ(odd.recipient.version, 9);
    EXPECT_EQ(odd.date.toSecsSinceEpoch(), 4294967295);
    EXPECT_EQ(odd.date.date().year(), 2106);

    // Cut at every length, a record fails with the framework's error.
    const std::string whole{Bytes(full_hex)};
    for (size_t len{0}; len < whole.size(); ++len) {
        try {
            Read<ReceiveRequestRecord>(whole.substr(0, len));
            ADD_FAILURE() << "decoded " << len << " bytes";
        } catch (const std::ios_base::failure& e) {
            EXPECT_TRUE(std::string{e.what()}.starts_with("SpanReader::read(): end of data")) << len << ": " << e.what();
        }
    }
}

// A fresh wallet of the rig, not yet wrapped in a model.
std::unique_ptr<interfaces::Wallet> NewWallet(guitest::PageRig& rig, const std::string& name)
{
    std::vector<bilingual_str> warnings;
    auto wallet{rig.node().walletLoader().createWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    EXPECT_TRUE(wallet) << util::ErrorString(wallet).original;
    return std::move(*wallet);
}

WalletModel& Model(guitest::PageRig& rig, std::unique_ptr<interfaces::Wallet> wallet)
{
    rig.models.push_back(std::make_unique<WalletModel>(std::move(wallet), *rig.client, rig.app->getPlatformStyle()));
    return *rig.models.back();
}

std::set<int64_t> Ids(const RecentRequestsTableModel& model)
{
    std::set<int64_t> ids;
    for (int r{0}; r < model.rowCount(); ++r) ids.insert(model.requestAt(r).id);
    return ids;
}

TEST(RecentRequestsWalletTests, LoadsStoredRecordsAndSkipsOneThatDoesNotDecode)
{
    guitest::PageRig rig;
    auto wallet{NewWallet(rig, "stored")};
    const std::string addr{rig.NewAddress("stored")};
    const CTxDestination dest{DecodeDestination(addr)};
    const QString qaddr{QString::fromStdString(addr)};
    ASSERT_TRUE(wallet->setAddressReceiveRequest(dest, "3", Stored(Request(3, qaddr, "a", 0, 4294967295U))));
    ASSERT_TRUE(wallet->setAddressReceiveRequest(dest, "7", Stored(Request(7, qaddr, "B", 5000))));
    ASSERT_TRUE(wallet->setAddressReceiveRequest(dest, "0", Stored(Request(0, qaddr, "zero"))));
    ASSERT_TRUE(wallet->setAddressReceiveRequest(dest, "5", Stored(Request(5, qaddr)) + "extra"));
    // One byte short, with an address text that would forge a log line.
    const std::string broken{Stored(Request(9, "evil\n2026-01-01T00:00:00Z forged"))};
    ASSERT_TRUE(wallet->setAddressReceiveRequest(dest, "9", broken.substr(0, broken.size() - 1)));

    std::string logged;
    const auto cb{LogInstance().PushBackCallback([&](const std::string& line) { logged += line; })};
    WalletModel& model{Model(rig, std::move(wallet))};
    LogInstance().DeleteCallback(cb);
    RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    EXPECT_NE(logged.find("address \"evil2026-01-01T00:00:00Z forged\", id 9): SpanReader::read(): end of data"),
              std::string::npos) << logged;
    EXPECT_EQ(logged.find("evil\n"), std::string::npos);

    // Id 0 and the damaged record are not listed; the others are, the one
    // with extra bytes too.
    EXPECT_EQ(Ids(requests), (std::set<int64_t>{3, 5, 7}));
    EXPECT_EQ(requests.highestRequestId(), 7);
    for (int r{0}; r < requests.rowCount(); ++r) {
        if (requests.requestAt(r).id == 3) {
            EXPECT_EQ(requests.requestAt(r).date.toSecsSinceEpoch(), 4294967295);
        }
    }

    // Labels sort by UTF-16 units: "" < "B" < "a"; the cells are announced.
    QSignalSpy changed{&requests, &QAbstractItemModel::dataChanged};
    requests.sort(RecentRequestsTableModel::Label, Qt::AscendingOrder);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), requests.index(0, 0));
    EXPECT_EQ(changed[0][1].toModelIndex(), requests.index(2, 3));
    EXPECT_EQ(requests.requestAt(0).id, 5);
    EXPECT_EQ(requests.requestAt(1).id, 7);
    EXPECT_EQ(requests.requestAt(2).id, 3);
    requests.sort(RecentRequestsTableModel::Amount, Qt::DescendingOrder);
    EXPECT_EQ(requests.requestAt(0).id, 7);

    // A new request takes the next id past the highest and goes on top,
    // whatever the order.
    QSignalSpy inserted{&requests, &QAbstractItemModel::rowsInserted};
    requests.storeNewRequest(Recipient(addr, "new"));
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 0);
    EXPECT_EQ(requests.requestAt(0).id, 8);
    EXPECT_EQ(requests.requestAt(0).recipient.label, "new");
    EXPECT_EQ(model.wallet().getAddressReceiveRequests().size(), 6U);
}

TEST(RecentRequestsWalletTests, StoresShowsAndRemovesRequestsInTheWalletFile)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("fresh")};
    RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    QAbstractItemModelTester tester{&requests, QAbstractItemModelTester::FailureReportingMode::Warning};
    EXPECT_EQ(requests.rowCount(), 0);
    EXPECT_EQ(requests.columnCount(), 4);
    const std::string a1{rig.NewAddress("fresh")};
    const std::string a2{rig.NewAddress("fresh")};
    requests.storeNewRequest(Recipient(a1));
    requests.storeNewRequest(Recipient(a2, "Rent", 123456789012, "May"));
    requests.storeNewRequest(Recipient(a1, "third"));
    ASSERT_EQ(requests.rowCount(), 3);
    EXPECT_EQ(requests.requestAt(2).id, 1);

    // Display and edit texts.
    const auto cell{[&](int row, int col, int role = Qt::DisplayRole) { return requests.data(requests.index(row, col), role); }};
    EXPECT_EQ(cell(2, RecentRequestsTableModel::Label).toString(), "(no label)");
    EXPECT_EQ(cell(2, RecentRequestsTableModel::Label, Qt::EditRole).toString(), "");
    EXPECT_EQ(cell(2, RecentRequestsTableModel::Message).toString(), "(no message)");
    EXPECT_EQ(cell(2, RecentRequestsTableModel::Amount).toString(), "(no amount requested)");
    EXPECT_EQ(cell(2, RecentRequestsTableModel::Amount, Qt::EditRole).toString(), "0.00000000");
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Label).toString(), "Rent");
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Message).toString(), "May");
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Amount).toString(),
              VeltrixUnits::format(VeltrixUnit::VTR, 123456789012, false, VeltrixUnits::SeparatorStyle::Standard));
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Amount, Qt::EditRole).toString(), "1234.56789012");
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Date).toString(), GUIUtil::dateTimeStr(requests.requestAt(1).date));
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Amount, Qt::TextAlignmentRole).toInt(), 130);
    EXPECT_FALSE(cell(1, RecentRequestsTableModel::Label, Qt::TextAlignmentRole).isValid());
    EXPECT_FALSE(cell(1, 4).isValid());
    EXPECT_FALSE(cell(3, 0).isValid());
    EXPECT_FALSE(cell(1, RecentRequestsTableModel::Label, Qt::ToolTipRole).isValid());
    EXPECT_EQ(requests.flags(requests.index(1, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    // Titles; the amount's follows the unit, announced for section 3 alone.
    const QStringList titles{"Date", "Label", "Message", "Requested (VTR)"};
    for (int s{0}; s < 4; ++s) EXPECT_EQ(requests.headerData(s, Qt::Horizontal, Qt::DisplayRole).toString(), titles[s]);
    EXPECT_FALSE(requests.headerData(4, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(requests.headerData(-1, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(requests.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(requests.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    QSignalSpy header{&requests, &QAbstractItemModel::headerDataChanged};
    model.getOptionsModel()->setDisplayUnit(QVariant::fromValue(VeltrixUnit::mVTR));
    ASSERT_EQ(header.count(), 1);
    EXPECT_EQ(header[0][0].value<Qt::Orientation>(), Qt::Horizontal);
    EXPECT_EQ(header[0][1].toInt(), 3);
    EXPECT_EQ(header[0][2].toInt(), 3);
    EXPECT_EQ(requests.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Requested (mVTR)");
    EXPECT_EQ(cell(1, RecentRequestsTableModel::Amount, Qt::EditRole).toString(), "1234567.89012");
    model.getOptionsModel()->setDisplayUnit(QVariant::fromValue(VeltrixUnit::VTR));

    // Refused ranges change nothing.
    QSignalSpy removed{&requests, &QAbstractItemModel::rowsRemoved};
    for (const auto& [row, count] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {2, 2}, {3, 1}, {0, -1}}) {
        EXPECT_FALSE(requests.removeRows(row, count)) << row << "," << count;
    }
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(requests.rowCount(), 3);
    ASSERT_TRUE(requests.removeRows(0, 1));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(Ids(requests), (std::set<int64_t>{1, 2}));
    const std::string value1{Stored(requests.requestAt(1))};
    const std::string value2{Stored(requests.requestAt(0))};

    // In the file: "destdata", the address and "rr" with the id, holding the
    // record; the removed one is gone.
    rig.models.clear();
    rig.Rpc("", "unloadwallet", Args({"fresh"}));
    fs::path file;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig.datadir)) {
        if (e.path().filename() == "wallet.dat" && e.path().parent_path().filename() == "fresh") file = fs::path{e.path()};
    }
    ASSERT_FALSE(file.empty());
    std::map<std::string, std::string> rr;
    for (const auto& row : wallettest::BareRecords(file)) {
        if (row.first.starts_with("\x08" "destdata")) rr.emplace(row.first, row.second);
    }
    const auto key{[](const std::string& address, const std::string& id) {
        return "\x08" "destdata" + std::string(1, static_cast<char>(address.size())) + address +
               std::string(1, static_cast<char>(id.size())) + id;
    }};
    EXPECT_EQ(rr.size(), 2U);
    // The wallet keeps the record as a string of bytes.
    EXPECT_EQ(rr[key(a1, "rr1")], Stored(value1));
    EXPECT_EQ(rr[key(a2, "rr2")], Stored(value2));
}

// The fake: a real wallet whose erase of one request id is refused, which no
// real wallet can be made to do in the middle of a removal.
class RefusingWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    std::string refused_id;
    bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        if (value.empty() && id == refused_id) return false;
        return m_real->setAddressReceiveRequest(dest, id, value);
    }
};

TEST(RecentRequestsWalletTests, RemovalAnnouncesExactlyTheRowsErasedBeforeARefusal)
{
    guitest::PageRig rig;
    auto fake{std::make_unique<RefusingWallet>(NewWallet(rig, "refusing"))};
    RefusingWallet& refusing{*fake};
    WalletModel& model{Model(rig, std::move(fake))};
    RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    const std::string addr{rig.NewAddress("refusing")};
    for (int i{0}; i < 4; ++i) requests.storeNewRequest(Recipient(addr, QString::number(i)));
    // Rows hold ids 4, 3, 2, 1; the erase of id 2 is refused.
    refusing.refused_id = "2";
    QSignalSpy removed{&requests, &QAbstractItemModel::rowsRemoved};
    EXPECT_FALSE(requests.removeRows(0, 4));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 1);
    EXPECT_EQ(Ids(requests), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(model.wallet().getAddressReceiveRequests().size(), 2U);
    // Refused at the first row: nothing leaves.
    EXPECT_FALSE(requests.removeRows(0, 1));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(requests.rowCount(), 2);
}

// libqrencode's own matrix for text, as the widget is asked to encode it.
std::vector<std::vector<bool>> Matrix(const QString& text)
{
    QRcode* code{QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
    EXPECT_NE(code, nullptr);
    std::vector<std::vector<bool>> m(code->width, std::vector<bool>(code->width));
    for (int y{0}; y < code->width; ++y) {
        for (int x{0}; x < code->width; ++x) m[y][x] = code->data[y * code->width + x] & 1;
    }
    QRcode_free(code);
    return m;
}

// Every module, sampled at its centre in the 300-pixel square at (left, 0),
// has libqrencode's colour; the four-module quiet zone is white.
void ExpectSymbol(const QImage& image, int left, const QString& text)
{
    const auto m{Matrix(text)};
    const int n{static_cast<int>(m.size()) + 8};
    for (int y{0}; y < n; ++y) {
        for (int x{0}; x < n; ++x) {
            const bool inside{x >= 4 && y >= 4 && x < n - 4 && y < n - 4};
            const bool dark{inside && m[y - 4][x - 4]};
            const int px{left + (2 * x + 1) * QR_IMAGE_SIZE / (2 * n)};
            const int py{(2 * y + 1) * QR_IMAGE_SIZE / (2 * n)};
            ASSERT_EQ(image.pixel(px, py), dark ? 0xff000000 : 0xffffffff) << "module " << x << "," << y;
        }
    }
}

bool WhiteIn(const QImage& image, const QRect& rect)
{
    for (int y{rect.top()}; y <= rect.bottom(); ++y) {
        for (int x{rect.left()}; x <= rect.right(); ++x) {
            if (image.pixel(x, y) != 0xffffffff) return false;
        }
    }
    return true;
}

TEST(QRImageWidgetTests, DrawsLibqrencodesMatrixWithAndWithoutCaption)
{
    guitest::App();
    const QString uri{"vtr:rvtr1qexampleaddressxxxxxxxxxxxxxxxxxxxxxxx?amount=1.5&label=Caf%C3%A9"};
    const QString caption{"rvtr1qexampleaddressxxxxxxxxxxxxxxxxxxxxxxx"};
    QRImageWidget widget;
    ASSERT_TRUE(widget.setCodeText(uri, caption));
    QImage image{widget.currentImage().convertToFormat(QImage::Format_RGB32)};
    ASSERT_EQ(image.size(), QSize(340, 340));
    ExpectSymbol(image, 20, uri);
    EXPECT_TRUE(WhiteIn(image, QRect(0, 310, 340, 30)));
    // The caption lies in its band, inside the side margins of 10.
    EXPECT_FALSE(WhiteIn(image, QRect(10, 300, 320, 10)));
    EXPECT_TRUE(WhiteIn(image, QRect(0, 0, 10, 340)));
    EXPECT_TRUE(WhiteIn(image, QRect(330, 0, 10, 340)));
    guitest::SaveScreenshot(widget, "receive/qr_with_caption");

    // A long caption steps its font down until it fits 320 pixels.
    const QString long_caption{QString(70, 'W')};
    ASSERT_TRUE(widget.setCodeText(uri, long_caption));
    image = widget.currentImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_FALSE(WhiteIn(image, QRect(10, 300, 320, 10)));
    EXPECT_TRUE(WhiteIn(image, QRect(0, 0, 10, 340)));
    EXPECT_TRUE(WhiteIn(image, QRect(330, 0, 10, 340)));

    // Without a caption: 300 x 300, the symbol at (0, 0).
    ASSERT_TRUE(widget.setCodeText(uri));
    image = widget.currentImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(300, 300));
    ExpectSymbol(image, 0, uri);
    guitest::SaveScreenshot(widget, "receive/qr_without_caption");
}

TEST(QRImageWidgetTests, LimitsTheTextInUtf16Units)
{
    guitest::App();
    QRImageWidget widget;
    const QString too_long{"Resulting URI too long, try to reduce the text for label / message."};
    const QString smile{QString::fromUcs4(U"\U0001F600", 1)};
    ASSERT_EQ(smile.size(), 2);
    struct Case {
        QString text;
        bool shown;
    };
    for (const Case& c : std::vector<Case>{{QString(255, 'a'), true},
                                           {QString(256, 'a'), false},
                                           {QString(253, 'a') + smile, true},
                                           {QString(254, 'a') + smile, false}}) {
        EXPECT_EQ(widget.setCodeText(c.text, "x"), c.shown) << c.text.size();
        EXPECT_EQ(GUIUtil::HasPixmap(&widget), c.shown);
        EXPECT_EQ(widget.text(), c.shown ? QString() : too_long);
        EXPECT_EQ(widget.currentImage().isNull(), !c.shown);
    }
    EXPECT_FALSE(widget.setCodeText(""));
    EXPECT_EQ(widget.text(), "");
    EXPECT_FALSE(GUIUtil::HasPixmap(&widget));

    // On an error text, a right click opens no menu and a press starts no
    // drag (the label leaves the event alone).
    ASSERT_FALSE(widget.setCodeText(QString(300, 'b')));
    widget.show();
    QContextMenuEvent menu_event{QContextMenuEvent::Mouse, QPoint(5, 5), widget.mapToGlobal(QPoint(5, 5))};
    QApplication::sendEvent(&widget, &menu_event);
    QApplication::processEvents();
    for (QMenu* menu : widget.findChildren<QMenu*>()) EXPECT_FALSE(menu->isVisible());
    QMouseEvent press{QEvent::MouseButtonPress, QPointF(5, 5), widget.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier};
    QApplication::sendEvent(&widget, &press);
    EXPECT_FALSE(press.isAccepted());
}

TEST(QRImageWidgetTests, SavesCopiesAndReportsAFailedSave)
{
    guitest::App();
    testlib::TempDir dir;
    QRImageWidget widget;
    const QString uri{"vtr:bcrt1qsaved?label=Saved"};
    ASSERT_TRUE(widget.setCodeText(uri, "bcrt1qsaved"));

    // A right click on the image offers saving and copying.
    widget.show();
    QContextMenuEvent menu_event{QContextMenuEvent::Mouse, QPoint(5, 5), widget.mapToGlobal(QPoint(5, 5))};
    QApplication::sendEvent(&widget, &menu_event);
    QMenu* menu{widget.findChild<QMenu*>()};
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(guitest::WaitUntil([&] { return menu->isVisible(); }));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QString::fromUtf8("&Save Image\u2026"));
    EXPECT_EQ(menu->actions()[1]->text(), "&Copy Image");
    menu->hide();

    widget.copyImage();
    EXPECT_EQ(QApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
              widget.currentImage().convertToFormat(QImage::Format_RGB32));

    // A name outside ASCII, without a suffix: written under its UTF-8 bytes
    // with ".png" added, as a PNG that a QR reader turns back into the URI.
    QString chosen{QString::fromStdString(dir.text()) + QString::fromUtf8("/qr-\xce\xa9")};
    QString caption;
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString& cap, const QString&, const QString& filter, QString* selected) {
        caption = cap;
        if (selected) *selected = filter;
        return chosen;
    };
    bool boxed{false};
    QString box_text;
    guitest::AnswerNextBox([&](QMessageBox& box) {
        boxed = true;
        box_text = box.text();
        return box.button(QMessageBox::Ok);
    });
    widget.saveImage();
    EXPECT_EQ(caption, "Save QR Code");
    const std::filesystem::path saved{std::filesystem::path{dir.path()} / std::u8string{u8"qr-\u03a9.png"}};
    ASSERT_TRUE(std::filesystem::exists(saved));
    QImage read;
    {
        std::ifstream in{saved, std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
        ASSERT_TRUE(read.loadFromData(QByteArray::fromStdString(bytes), "PNG"));
    }
    EXPECT_EQ(read.size(), QSize(340, 340));
    const QString zbarimg{QStandardPaths::findExecutable("zbarimg")};
    ASSERT_FALSE(zbarimg.isEmpty()) << "zbarimg (zbar-tools) is needed to read the image back";
    QProcess zbar;
    zbar.start(zbarimg, {"--raw", "-q", QString::fromStdString(fs::PathToUtf8(fs::path{saved}))});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), uri);
    QApplication::processEvents();
    EXPECT_FALSE(boxed);

    // Below a regular file nothing can be written, not even by root.
    testlib::WriteText(dir.path() / "file", "x");
    chosen = QString::fromStdString(dir.text()) + "/file/qr.png";
    widget.saveImage();
    EXPECT_TRUE(boxed);
    EXPECT_TRUE(box_text.contains(chosen)) << box_text.toStdString();
}

template <typename T>
T& Find(QWidget& w, const char* name)
{
    T* child{w.findChild<T*>(name)};
    EXPECT_NE(child, nullptr) << name;
    return *child;
}

TEST(ReceiveRequestDialogTests, ShowsTheRequestItsRowsAndItsAmountInTheUnit)
{
    guitest::PageRig rig;
    // The default wallet has no name and cannot be created as such: a named
    // wallet's file moved to the top of the wallet directory becomes it.
    {
        NewWallet(rig, "seed").reset();
        rig.Rpc("", "unloadwallet", Args({"seed"}));
        const std::filesystem::path wallets{rig.node().walletLoader().getWalletDir()};
        std::filesystem::rename(wallets / "seed" / "wallet.dat", wallets / "wallet.dat");
    }
    std::vector<bilingual_str> warnings;
    auto loaded{rig.node().walletLoader().loadWallet("", warnings)};
    ASSERT_TRUE(loaded) << util::ErrorString(loaded).original;
    WalletModel& unnamed{Model(rig, std::move(*loaded))};
    WalletModel& shop{rig.Wallet("shop")};
    const std::string addr{rig.NewAddress("shop")};
    QWidget page;

    // Only an address, in the default wallet.
    auto* plain{new ReceiveRequestDialog(&page)};
    plain->setAttribute(Qt::WA_DeleteOnClose);
    plain->setModel(&unnamed);
    plain->setRequest(Recipient(addr));
    plain->show();
    EXPECT_EQ(plain->windowTitle(), "Request payment to " + QString::fromStdString(addr));
    for (const char* hidden : {"amount_tag", "amount_content", "label_tag", "label_content", "message_tag",
                               "message_content", "wallet_tag", "wallet_content", "btnVerify"}) {
        EXPECT_FALSE(Find<QWidget>(*plain, hidden).isVisible()) << hidden;
    }
    for (const char* shown : {"qr_code", "uri_content", "address_content", "btnCopyURI", "btnCopyAddress", "btnSaveAs"}) {
        EXPECT_TRUE(Find<QWidget>(*plain, shown).isVisible()) << shown;
    }
    EXPECT_TRUE(Find<QPushButton>(*plain, "btnSaveAs").isEnabled());
    EXPECT_EQ(Find<QLabel>(*plain, "address_content").text(), QString::fromStdString(addr));
    const QString uri{GUIUtil::formatPaymentURI(Recipient(addr))};
    EXPECT_EQ(Find<QLabel>(*plain, "uri_content").text(), "<a href=\"" + uri + "\">" + GUIUtil::HtmlEscape(uri) + "</a>");
    EXPECT_TRUE(GUIUtil::HasPixmap(&Find<QLabel>(*plain, "qr_code")));

    // The form's texts, and a tab order from OK through the copy buttons
    // to saving.
    for (const auto& [name, text] : std::vector<std::pair<const char*, QString>>{
             {"payment_header", "Payment information"}, {"uri_tag", "URI:"}, {"address_tag", "Address:"},
             {"amount_tag", "Amount:"}, {"label_tag", "Label:"}, {"message_tag", "Message:"}, {"wallet_tag", "Wallet:"},
             {"btnCopyURI", "Copy &URI"}, {"btnCopyAddress", "Copy &Address"}, {"btnVerify", "&Verify"},
             {"btnSaveAs", QString::fromUtf8("&Save Image\u2026")}}) {
        QWidget& w{Find<QWidget>(*plain, name)};
        EXPECT_EQ(w.property("text").toString(), text) << name;
    }
    EXPECT_EQ(Find<QPushButton>(*plain, "btnVerify").toolTip(), "Verify this address on e.g. a hardware wallet screen");
    for (const char* name : {"btnCopyURI", "btnCopyAddress", "btnVerify", "btnSaveAs"}) {
        EXPECT_FALSE(Find<QPushButton>(*plain, name).autoDefault()) << name;
    }
    QPushButton* ok{Find<QDialogButtonBox>(*plain, "buttonBox").button(QDialogButtonBox::Ok)};
    ASSERT_NE(ok, nullptr);
    const auto next_stop{[](QWidget* w) {
        do w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible());
        return w;
    }};
    QWidget* next{next_stop(ok)};
    EXPECT_EQ(next, &Find<QWidget>(*plain, "btnCopyURI"));
    next = next_stop(next);
    EXPECT_EQ(next, &Find<QWidget>(*plain, "btnCopyAddress"));
    next = next_stop(next);
    EXPECT_EQ(next, &Find<QWidget>(*plain, "btnSaveAs"));

    // Ctrl+W closes it, and it goes.
    QApplication::setActiveWindow(plain);
    QTest::keyClick(plain, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(guitest::WaitUntil([&] { return page.findChildren<ReceiveRequestDialog*>().isEmpty(); }));

    // Label, amount and message in a named wallet; the amount follows the unit.
    const SendCoinsRecipient full{Recipient(addr, "Rent & <b>May</b>", 123456789012, "Thanks")};
    ReceiveRequestDialog dialog;
    dialog.setModel(&shop);
    dialog.setRequest(full);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Request payment to Rent & <b>May</b>");
    for (const char* shown : {"amount_content", "label_content", "message_content", "wallet_content"}) {
        EXPECT_TRUE(Find<QWidget>(dialog, shown).isVisible()) << shown;
    }
    EXPECT_EQ(Find<QLabel>(dialog, "label_content").text(), full.label);
    EXPECT_EQ(Find<QLabel>(dialog, "message_content").text(), "Thanks");
    EXPECT_EQ(Find<QLabel>(dialog, "wallet_content").text(), "shop");
    EXPECT_EQ(Find<QLabel>(dialog, "amount_content").text(), VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 123456789012));
    guitest::SaveScreenshot(dialog, "receive/request_dialog");
    shop.getOptionsModel()->setDisplayUnit(QVariant::fromValue(VeltrixUnit::mVTR));
    EXPECT_EQ(Find<QLabel>(dialog, "amount_content").text(), VeltrixUnits::formatWithUnit(VeltrixUnit::mVTR, 123456789012));
    shop.getOptionsModel()->setDisplayUnit(QVariant::fromValue(VeltrixUnit::VTR));

    Find<QPushButton>(dialog, "btnCopyURI").click();
    EXPECT_EQ(QApplication::clipboard()->text(), GUIUtil::formatPaymentURI(full));
    Find<QPushButton>(dialog, "btnCopyAddress").click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(addr));

    // A URI past 255 units: the error text instead of the image, no saving,
    // the rest of the window as usual.
    ReceiveRequestDialog too_long;
    too_long.setModel(&shop);
    too_long.setRequest(Recipient(addr, "Long", 0, QString(240, 'm')));
    too_long.show();
    EXPECT_EQ(Find<QLabel>(too_long, "qr_code").text(),
              "Resulting URI too long, try to reduce the text for label / message.");
    EXPECT_FALSE(GUIUtil::HasPixmap(&Find<QLabel>(too_long, "qr_code")));
    EXPECT_FALSE(Find<QPushButton>(too_long, "btnSaveAs").isEnabled());
    EXPECT_TRUE(Find<QPushButton>(too_long, "btnCopyURI").isEnabled());
    guitest::SaveScreenshot(too_long, "receive/request_dialog_too_long");

    // OK closes the window.
    Find<QDialogButtonBox>(dialog, "buttonBox").button(QDialogButtonBox::Ok)->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(ReceiveRequestDialogTests, VerifyAsksTheExternalSignerToShowTheAddress)
{
    testlib::TempDir replies;
    const std::string signer{std::string{VELTRIX_TEST_DATA_DIR} + "/external_signer/signer.py"};
    guitest::PageRig rig{{"-signer=python3 " + signer + " replay " + replies.text()}};
    const auto reply{[&](const std::string& request, const std::string& text) {
        std::ofstream{replies.text() + "/" + request} << text;
    }};
    // The signer's real regtest descriptors, as its own descriptors mode
    // gives them.
    QProcess descriptors;
    descriptors.start("python3", {QString::fromStdString(signer), "descriptors", "getdescriptors"});
    ASSERT_TRUE(descriptors.waitForFinished(20000));
    reply("enumerate", R"([{"fingerprint": "3442193e", "model": "test"}])");
    reply("getdescriptors", descriptors.readAllStandardOutput().split('\n').front().toStdString());

    std::vector<bilingual_str> warnings;
    auto created{rig.node().walletLoader().createWallet(
        "hww", {}, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_EXTERNAL_SIGNER,
        warnings)};
    ASSERT_TRUE(created) << util::ErrorString(created).original;
    WalletModel& hww{Model(rig, std::move(*created))};
    const std::string addr{rig.NewAddress("hww")};
    reply("displayaddress", R"({"address": ")" + addr + R"("})");

    ReceiveRequestDialog dialog;
    dialog.setModel(&hww);
    dialog.setRequest(Recipient(addr));
    dialog.show();
    ASSERT_TRUE(Find<QPushButton>(dialog, "btnVerify").isVisible());
    // No box may come; one that does is answered, so the test cannot hang,
    // by an answerer that goes with this scope.
    bool boxed{false};
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
        if (!box) return;
        boxed = true;
        box->button(QMessageBox::Ok)->click();
    });
    answerer.start(10);
    Find<QPushButton>(dialog, "btnVerify").click();
    QApplication::processEvents();
    EXPECT_FALSE(boxed);
    std::ifstream calls{replies.text() + "/calls"};
    const std::string log{std::istreambuf_iterator<char>{calls}, {}};
    const auto shown{log.find("displayaddress")};
    ASSERT_NE(shown, std::string::npos) << log;
    // The descriptor of the request's own address, one the wallet derived.
    const UniValue info{rig.Rpc("hww", "getaddressinfo", Args({addr}))};
    const std::string desc{info["desc"].get_str()};
    const std::string path{desc.substr(desc.find('[') + 1, desc.find(']') - desc.find('[') - 1)};
    EXPECT_NE(log.find(path, log.rfind("{", shown)), std::string::npos) << path << "\n" << log;
}

// The wallet "req" of the data directory, made on first use.
std::unique_ptr<interfaces::Wallet> OpenRequests(guitest::PageRig& rig)
{
    for (auto& loaded : rig.node().walletLoader().getWallets()) {
        if (loaded->getWalletName() == "req") return std::move(loaded);
    }
    std::vector<bilingual_str> warnings;
    auto opened{rig.node().walletLoader().loadWallet("req", warnings)};
    if (opened) return std::move(*opened);
    auto created{rig.node().walletLoader().createWallet("req", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    return created ? std::move(*created) : nullptr;
}

// Makes count receiving addresses with their requests, as the receive page
// does, one ack byte after each; then waits to be killed.
int MakeRequests(const std::string& datadir, int count, int in, int out)
{
    guitest::PageRig rig{{}, datadir};
    auto wallet{OpenRequests(rig)};
    if (!wallet) return 2;
    WalletModel& model{Model(rig, std::move(wallet))};
    RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    if (!testlib::Put(out, 'r')) return 3;
    for (int i{0}; i < count; ++i) {
        const int64_t id{requests.highestRequestId() + 1};
        const QString label{"L" + QString::number(id)};
        auto dest{model.wallet().getNewDestination(OutputType::BECH32, label.toStdString())};
        if (!dest) return 4;
        requests.storeNewRequest(Recipient(EncodeDestination(*dest), label, id * 1000, "m" + QString::number(id)));
        if (requests.rowCount() == 0 || requests.requestAt(0).id != id) return 5;
        if (!testlib::Put(out, 'w')) return 3;
    }
    testlib::Get(in);
    return 0;
}

// Opens the wallet on a fresh node and lists its requests, one line each:
// id, whether the request is whole, whether its address is in the book;
// then the decoding failures the log saw, and "ok".
int ListRequests(const std::string& datadir, int out)
{
    guitest::PageRig rig{{}, datadir};
    auto wallet{OpenRequests(rig)};
    if (!wallet) {
        testlib::PutAll(out, "error: the wallet did not open\n");
        return 1;
    }
    std::string logged;
    const auto cb{LogInstance().PushBackCallback([&](const std::string& line) { logged += line; })};
    WalletModel& model{Model(rig, std::move(wallet))};
    LogInstance().DeleteCallback(cb);
    const RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    std::string text;
    for (int r{0}; r < requests.rowCount(); ++r) {
        const ReceiveRequestRecord& rec{requests.requestAt(r)};
        const SendCoinsRecipient& to{rec.recipient};
        const QString n{QString::number(rec.id)};
        const bool whole{to.label == "L" + n && to.amount == rec.id * 1000 && to.message == "m" + n};
        std::string name;
        const bool in_book{model.wallet().getAddress(DecodeDestination(to.address.toStdString()), &name, nullptr) &&
                           name == to.label.toStdString()};
        text += std::to_string(rec.id) + " " + (whole ? "whole" : "torn") + " " + (in_book ? "book" : "nobook") + "\n";
    }
    int undecoded{0};
    for (size_t at{logged.find("does not decode")}; at != std::string::npos; at = logged.find("does not decode", at + 1)) {
        ++undecoded;
    }
    text += std::to_string(undecoded) + " undecoded\nok\n";
    testlib::PutAll(out, text);
    return 0;
}

// Requests made through the model in a child that is killed with SIGKILL,
// first right after a stored request, then at random moments of a series.
// After each kill a fresh node opens the wallet: every acknowledged request
// is listed whole with its address in the book, the one in flight is whole
// or absent, and no record fails to decode.
TEST(RecentRequestsCrashTests, KilledWritesLeaveEachRequestWholeOrAbsent)
{
    testlib::TempDir dir;
    const std::string datadir{dir.text()};
    const auto list{[&]() -> std::vector<std::string> {
        testlib::Child reader{[&](int, int out) { return ListRequests(datadir, out); }};
        const std::string text{reader.ReceiveAll()};
        EXPECT_EQ(reader.Wait(), 0) << text;
        std::vector<std::string> lines;
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_FALSE(lines.empty());
        if (lines.empty() || lines.back() != "ok") ADD_FAILURE() << "the reader said: " << text;
        return lines;
    }};

    std::mt19937 rng{20261230};
    size_t stored{0};
    int kills{0}, in_flight_kept{0};
    std::string acks_seen;
    for (int round{0}; round < 6; ++round) {
        const bool series{round >= 2};
        const int count{series ? 25 : 1};
        testlib::Child writer{[&](int in, int out) { return MakeRequests(datadir, count, in, out); }};
        ASSERT_EQ(writer.Receive(), 'r') << "round " << round;
        size_t acks{0};
        if (series) {
            std::this_thread::sleep_for(std::chrono::microseconds{std::uniform_int_distribution<int>{0, 60000}(rng)});
        } else {
            ASSERT_EQ(writer.Receive(), 'w');
            acks = 1;
        }
        writer.Signal(SIGKILL);
        EXPECT_EQ(writer.Wait(), -1);
        ++kills;
        for (char c; (c = writer.Receive()) != 0;) acks += c == 'w';
        acks_seen += " " + std::to_string(acks);

        const std::vector<std::string> lines{list()};
        ASSERT_GE(lines.size(), 2U) << "round " << round;
        EXPECT_EQ(lines[lines.size() - 2], "0 undecoded") << "round " << round;
        const size_t listed{lines.size() - 2};
        // Acknowledged requests stay; the one in flight is there or not.
        ASSERT_GE(listed, stored + acks) << "round " << round;
        ASSERT_LE(listed, stored + acks + 1) << "round " << round;
        in_flight_kept += listed == stored + acks + 1;
        stored = listed;
        std::set<int64_t> ids;
        for (size_t i{0}; i < listed; ++i) {
            std::istringstream line{lines[i]};
            int64_t id;
            std::string whole, book;
            line >> id >> whole >> book;
            EXPECT_EQ(whole, "whole") << lines[i];
            EXPECT_EQ(book, "book") << lines[i];
            ids.insert(id);
        }
        // Ids 1 to n without a gap: nothing in the middle went missing.
        EXPECT_EQ(ids.size(), listed);
        if (!ids.empty()) {
            EXPECT_EQ(*ids.rbegin(), static_cast<int64_t>(listed));
        }
    }
    std::cout << kills << " kills, acknowledged per round:" << acks_seen << "; " << in_flight_kept
              << " requests in flight at the kill were kept, " << stored << " requests listed at the end\n";
}

} // namespace
