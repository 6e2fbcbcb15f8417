// Payment URIs ("vtr:") from the command line, a second instance, file-open
// events and the open-URI dialog, turned into payment requests for the send
// page. One running veltrix-qt per network-specific data directory listens
// on a user-only local socket; a second one started with URIs hands them
// over there and exits. GUI thread only: the receiver reads without ever
// waiting, the static sender runs before the event loop.
#ifndef VELTRIX_QT_PAYMENTSERVER_H
#define VELTRIX_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

class OptionsModel;
class QEvent;
class QLocalServer;
class QLocalSocket;

// The receiving side of one hand-over connection, without the socket: the
// 4-byte big-endian length, then that many bytes of UTF-16BE text (a QString
// at QDataStream version 7). It asks for exactly the bytes it still lacks,
// so it never holds more than one frame, and refuses a length above the cap
// before anything of that size is allocated.
class HandoverFrameReader
{
public:
    // Longest text accepted, in bytes of UTF-16 (32768 code units): far
    // above any payment URI.
    static constexpr uint32_t MAX_TEXT_BYTES{64 * 1024};

    enum class State { Reading, Done, Refused };

    // How many more bytes the reader wants now (0 once it has finished).
    size_t wanted() const;
    // Takes at most wanted() bytes; anything beyond is a caller's fault and
    // refuses the frame.
    State feed(const char* data, size_t size);
    State state() const { return m_state; }
    size_t buffered() const { return m_header_len + static_cast<size_t>(m_text.size()); }
    // The text, once Done.
    const QString& text() const { return m_result; }

private:
    State m_state{State::Reading};
    unsigned char m_header[4]{};
    size_t m_header_len{0};
    std::optional<uint32_t> m_length;
    QByteArray m_text;
    QString m_result;
};

class PaymentServer : public QObject
{
    Q_OBJECT

public:
    // A connection that has not delivered its text by then is dropped.
    static constexpr int CONNECTION_TIMEOUT_MS{5000};
    // The sender's bound for connecting, and for writing each text.
    static constexpr int SEND_TIMEOUT_MS{1000};

    // Collects every argument that is a payment URI ("vtr:", any case),
    // read as UTF-8, into the process-wide pending list.
    static void ipcParseCommandLine(int argc, char* argv[]);
    // True when there was at least one pending URI and a running instance
    // took every byte of each.
    static bool ipcSendCommandLine();
    // The socket path of this network-specific data directory: a user-only
    // directory ($XDG_RUNTIME_DIR, else one of the program's own with mode
    // 0700) and "VeltrixQt" with a fixed 64-bit hash of the directory, within
    // sun_path; empty when no such directory can be had.
    static QString localServerName();

    explicit PaymentServer(QObject* parent, bool startLocalServer = true);
    ~PaymentServer() override;

    void setOptionsModel(OptionsModel* options_model) { optionsModel = options_model; }
    OptionsModel* getOptionsModel() const { return optionsModel; }

    bool eventFilter(QObject* object, QEvent* event) override;

public Q_SLOTS:
    void uiReady();
    void handleURIOrFile(const QString& s);

private Q_SLOTS:
    void handleURIConnection();

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient);
    void message(const QString& title, const QString& message, unsigned int style);

private:
    void readFromConnection(QLocalSocket* socket, HandoverFrameReader* reader);

    bool saveURIs{true};
    QLocalServer* uriServer{nullptr};
    OptionsModel* optionsModel{nullptr};
};

#endif // VELTRIX_QT_PAYMENTSERVER_H
