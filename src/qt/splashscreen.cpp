/*
 * Paints the start-up picture once into a pixmap and then draws the latest node message over it on
 * each repaint. Node and wallet callbacks do not touch the widget directly: they go through a
 * shared guard that admits them only while the splash exists, and then queue showMessage on the
 * widget's thread. Pressing Q or closing the window asks the node to shut down, and the request is
 * remembered if there is no node yet. setNode must come before handleLoadWallet.
 */
#include <qt/splashscreen.h>

#include <clientversion.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <qt/walletmodel.h>
#include <veltrix-build-config.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>

#include <cassert>
#include <utility>

SplashScreen::Texts SplashScreen::DefaultTexts()
{
    const QString prefix{QString::fromUtf8("\xc2\xa9 %1-%2 ").arg(COPYRIGHT_FIRST_YEAR).arg(COPYRIGHT_YEAR)};
    return {QStringLiteral("Veltrix"), QString::fromStdString(FormatFullVersion()),
            QString::fromStdString(CopyrightHolders(prefix.toStdString()))};
}

SplashScreen::SplashScreen(const NetworkStyle* networkStyle, const std::optional<Texts>& texts_in)
    : QWidget{nullptr}, m_guard{std::make_shared<Guard>(this)}
{
    const Texts texts{texts_in ? *texts_in : DefaultTexts()};
    const QString& networkText{networkStyle->getTitleAddText()};
    const float r{static_cast<float>(qApp->devicePixelRatio())};
    const QString family{QApplication::font().toString()};

    // The pixmap is sized in device pixels but painted in logical units. At a ratio of 2 it is 960
    // by 640 pixels, while w is still 480.
    pixmap = QPixmap(static_cast<int>(480 * r), static_cast<int>(320 * r));
    pixmap.setDevicePixelRatio(r);
    const float w{static_cast<float>(pixmap.width()) / r};

    QPainter painter(&pixmap);
    painter.setPen(QColor(100, 100, 100));
    QRadialGradient gradient(QPoint(0, 0), static_cast<float>(pixmap.width()) / r);
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor(247, 247, 247));
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), gradient);

    const QPixmap icon{networkStyle->getAppIcon().pixmap(QSize(1024, 1024))};
    // Starts outside the top left corner, so the icon is cropped: the visible part ends at x 280
    // and y 308.
    painter.drawPixmap(QRect(QPoint(-150, -122), QSize(430, 430)), icon);

    painter.setFont(QFont(family, 33));
    float factor{1.0f};
    const int first_width{GUIUtil::TextWidth(painter.fontMetrics(), texts.title)};
    // Shrinks all the text together when the title is too wide. A width of 220 gives a factor of
    // 0.8 and sizes 26, 12 and 8 instead of 33, 15 and 10.
    if (first_width > 176) factor = 176.0f / static_cast<float>(first_width);
    m_layout.title_size = static_cast<int>(33 * factor);
    painter.setFont(QFont(family, m_layout.title_size));
    // Measured again, as the font size was cut to a whole number and the width need not be exactly
    // 176.
    const int title_width{GUIUtil::TextWidth(painter.fontMetrics(), texts.title)};
    // Leaves 50 units to the right of the title: with a width of 176 it starts at 480 - 176 - 50 =
    // 254.
    m_layout.title_x = static_cast<int>(w - static_cast<float>(title_width) - 50);
    painter.drawText(m_layout.title_x, 50, texts.title);

    m_layout.version_size = static_cast<int>(15 * factor);
    m_layout.version_y = 67;
    painter.setFont(QFont(family, m_layout.version_size));
    // A version text that runs too far past the title gets a smaller font and moves up by 5. For a
    // title 176 wide, this happens from a width of 217.
    if (GUIUtil::TextWidth(painter.fontMetrics(), texts.version) >= title_width + 41) {
        m_layout.version_size = static_cast<int>(10 * factor);
        m_layout.version_y = 62;
        painter.setFont(QFont(family, m_layout.version_size));
    }
    painter.drawText(static_cast<int>(w - static_cast<float>(title_width) - 50 + 2), m_layout.version_y, texts.version);

    m_layout.small_size = static_cast<int>(10 * factor);
    painter.setFont(QFont(family, m_layout.small_size));
    const QRect copyright_rect{QPoint(m_layout.title_x, 90), QPoint(pixmap.width() - 51, pixmap.height() - 1)};
    painter.drawText(copyright_rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, texts.copyright);

    if (!networkText.isEmpty()) {
        QFont bold(family, m_layout.small_size);
        bold.setWeight(QFont::Bold);
        painter.setFont(bold);
        const int network_width{GUIUtil::TextWidth(painter.fontMetrics(), networkText)};
        painter.drawText(static_cast<int>(w - static_cast<float>(network_width) - 10), 15, networkText);
        m_layout.network_drawn = true;
    }
    painter.end();

    setWindowTitle(texts.title + " " + networkText);
    const QSize size{static_cast<int>(pixmap.width() / r), static_cast<int>(pixmap.height() / r)};
    resize(size);
    setFixedSize(size);
    // Without a primary screen the window is not moved. On a 1920 by 1080 screen at the origin the
    // centre is (959, 539), and the window goes to (720, 380).
    if (const QScreen* screen{QGuiApplication::primaryScreen()}) {
        const QPoint c{screen->geometry().center()};
        move(c - QPoint((size.width() - 1) / 2, (size.height() - 1) / 2));
    }
    installEventFilter(this);
    GUIUtil::handleCloseWindowShortcut(this);
}

SplashScreen::~SplashScreen()
{
    // No callback reaches the splash from here on; one already inside has
    // finished when Clear returns.
    m_guard->Clear();
    // The wallet-loaded callback runs under the wallet registry's lock and
    // then takes the guard's, so the subscriptions end outside the guard.
    if (m_handler_init_wallet) m_handler_init_wallet->disconnect();
    // Either handler is null if its subscription was never made, for example when wallets are
    // disabled.
    if (m_handler_load_wallet) m_handler_load_wallet->disconnect();
    if (m_node) unsubscribeFromCoreSignals();
}

// May be called only once. A shutdown requested before the node existed is passed on here, after
// the subscriptions are in place.
void SplashScreen::setNode(interfaces::Node& node)
{
    assert(!m_node);
    m_node = &node;
    subscribeToCoreSignals();
    if (m_shutdown) m_node->startShutdown();
}

void SplashScreen::shutdown()
{
    m_shutdown = true;
    if (m_node) m_node->startShutdown();
}

bool SplashScreen::eventFilter(QObject* obj, QEvent* ev)
{
    // Matches the key with or without Shift. The event is not consumed.
    if (ev->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Q) shutdown();
    return QObject::eventFilter(obj, ev);
}

// May be called from any thread while the splash is alive, which the guard ensures for the
// callbacks. Queuing copies the arguments and runs showMessage later on the splash's thread; Qt
// drops calls still waiting when the splash is destroyed. The slot is found by name and argument
// types, so changing its signature makes the assert fail.
void SplashInitMessage(SplashScreen* splash, const std::string& message)
{
    const bool invoked{QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection,
                                                 Q_ARG(QString, QString::fromStdString(message)),
                                                 Q_ARG(int, Qt::AlignBottom | Qt::AlignHCenter),
                                                 Q_ARG(QColor, QColor(55, 55, 55)))};
    assert(invoked);
}

void SplashShowProgress(SplashScreen* splash, const std::string& title, int progress, bool resume_possible)
{
    const QString hint{resume_possible
                           ? QCoreApplication::translate("SplashScreen", "(press q to shutdown and continue later)")
                           : QCoreApplication::translate("SplashScreen", "press q to shutdown")};
    // Gives three lines, such as "Rescanning", "press q to shutdown" and "42%".
    SplashInitMessage(splash, title + std::string("\n") + hint.toStdString() + std::string("\n") +
                                  std::to_string(progress) + "%");
}

// Static in effect: it works from the guard and the node, so an init callback that arrives late
// does not need a living splash. The callback holds its own reference to the guard, which
// therefore outlives the splash if need be.
void SplashScreen::SubscribeToWalletLoads(const std::shared_ptr<Guard>& guard, interfaces::Node& node)
{
    if (!WalletModel::isWalletEnabled()) return;
    // Subscribed outside the guard: the registry calls back under its own
    // lock, and the callback then takes the guard's.
    std::unique_ptr<interfaces::Handler> handler{
        node.walletLoader().handleLoadWallet([guard](std::unique_ptr<interfaces::Wallet> wallet) {
            // Subscribed before the guard is entered. Handler and wallet are then stored together,
            // so the wallet stays alive as long as its progress is followed.
            std::unique_ptr<interfaces::Handler> progress{
                wallet->handleShowProgress([guard](const std::string& title, int progress) {
                    guard->Visit([&](SplashScreen& splash) { SplashShowProgress(&splash, title, progress, false); });
                })};
            guard->Visit([&](SplashScreen& splash) {
                splash.m_connected_wallet_handlers.push_back(std::move(progress));
                splash.m_connected_wallets.push_back(std::move(wallet));
            });
            // Not taken: the splash is gone, and these end here.
        })};
    guard->Visit([&](SplashScreen& splash) { std::swap(splash.m_handler_load_wallet, handler); });
    // The replaced subscription, or this one when the splash is gone, ends
    // here, outside the guard.
    if (handler) handler->disconnect();
}

void SplashScreen::handleLoadWallet()
{
    assert(m_node);
    SubscribeToWalletLoads(m_guard, *m_node);
}

void SplashScreen::subscribeToCoreSignals()
{
    // The callbacks capture this copy instead of the splash itself, so one that runs after
    // destruction finds a cleared guard and not a dangling pointer.
    const std::shared_ptr<Guard> guard{m_guard};
    interfaces::Node* node{m_node};
    m_handler_init_message = m_node->handleInitMessage([guard](const std::string& message) {
        guard->Visit([&](SplashScreen& splash) { SplashInitMessage(&splash, message); });
    });
    m_handler_show_progress =
        m_node->handleShowProgress([guard](const std::string& title, int progress, bool resume_possible) {
            guard->Visit([&](SplashScreen& splash) { SplashShowProgress(&splash, title, progress, resume_possible); });
        });
    m_handler_init_wallet = m_node->handleInitWallet([guard, node] { SubscribeToWalletLoads(guard, *node); });
}

void SplashScreen::unsubscribeFromCoreSignals()
{
    m_handler_init_message->disconnect();
    m_handler_show_progress->disconnect();
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
    // Only after the guard was cleared: no callback writes the lists any
    // more, and the last one's writes happened before Clear took the mutex.
    handlers.swap(m_connected_wallet_handlers);
    wallets.swap(m_connected_wallets);
    // Disconnected explicitly while the wallets still exist; at the end of the scope the wallets
    // are released first, then the handlers.
    for (const auto& handler : handlers) handler->disconnect();
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    curMessage = message;
    curAlignment = alignment;
    curColor = color;
    // Only schedules a repaint. Messages arriving in quick succession may share one, and then just
    // the last is seen.
    update();
}

void SplashScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The pixmap carries its device pixel ratio, so it fills the window's logical size without
    // scaling here.
    painter.drawPixmap(0, 0, pixmap);
    const QRect r{rect().adjusted(5, 5, -5, -5)};
    painter.setPen(curColor);
    painter.drawText(r, curAlignment, curMessage);
}

// Treats closing as a request to shut down and refuses the close itself, so the window stays and
// can go on showing messages.
void SplashScreen::closeEvent(QCloseEvent* event)
{
    shutdown();
    event->ignore();
}
