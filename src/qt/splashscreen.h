// SplashScreen: the first window of veltrix-qt. It shows a picture drawn once
// at construction and, below it, the latest start-up message of the node and
// of the wallets being loaded; pressing Q or closing it requests shutdown.
// Widget work runs on the GUI thread only, and only the GUI thread deletes
// it. Node and wallet callbacks run on other threads and reach the splash
// only through a shared CallbackGuard, which the destructor clears first;
// the wallet lists and the load-wallet subscription are written under the
// guard's mutex.
#ifndef VELTRIX_QT_SPLASHSCREEN_H
#define VELTRIX_QT_SPLASHSCREEN_H

#include <qt/callbackguard.h>

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class NetworkStyle;
namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

class SplashScreen : public QWidget
{
    Q_OBJECT

public:
    // The texts of the picture; tests give their own to reach the rules.
    struct Texts {
        QString title;
        QString version;
        QString copyright;
    };
    // What the drawing chose, for tests.
    struct Layout {
        int title_size{0};
        int title_x{0};
        int version_size{0};
        int version_y{0};
        int small_size{0};
        bool network_drawn{false};
    };

    explicit SplashScreen(const NetworkStyle* networkStyle, const std::optional<Texts>& texts = std::nullopt);
    ~SplashScreen() override;

    static Texts DefaultTexts();

    void setNode(interfaces::Node& node);
    void shutdown();

    const QPixmap& picture() const { return pixmap; }
    const Layout& layout() const { return m_layout; }
    const QString& message() const { return curMessage; }
    const QColor& messageColor() const { return curColor; }
    int messageAlignment() const { return curAlignment; }

public Q_SLOTS:
    void showMessage(const QString& message, int alignment, const QColor& color);
    void handleLoadWallet();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    using Guard = CallbackGuard<SplashScreen>;
    // Subscribes to the loaded wallets through the guard; runs on the GUI
    // thread or on the thread that announces the wallet stage.
    static void SubscribeToWalletLoads(const std::shared_ptr<Guard>& guard, interfaces::Node& node);
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();

    QPixmap pixmap;
    QString curMessage;
    QColor curColor;
    int curAlignment{0};
    interfaces::Node* m_node{nullptr};
    bool m_shutdown{false};
    std::unique_ptr<interfaces::Handler> m_handler_init_message;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_init_wallet;
    // These three under the guard's mutex.
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
    std::vector<std::unique_ptr<interfaces::Wallet>> m_connected_wallets;
    std::vector<std::unique_ptr<interfaces::Handler>> m_connected_wallet_handlers;
    Layout m_layout;
    std::shared_ptr<Guard> m_guard;
};

// Posts the message to the splash as a queued call; any thread.
void SplashInitMessage(SplashScreen* splash, const std::string& message);
// Title, hint and percentage as three lines; any thread.
void SplashShowProgress(SplashScreen* splash, const std::string& title, int progress, bool resume_possible);

#endif // VELTRIX_QT_SPLASHSCREEN_H
