#include <qt/paymentserver.h>

#include <addresstype.h>
#include <common/args.h>
#include <crypto/siphash.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString URI_SCHEME{QStringLiteral("vtr:")};
const QString URI_SCHEME_SLASHES{QStringLiteral("vtr://")};
// The non-modal warning of this server's notices.
constexpr unsigned int STYLE_WARNING{UIInterface::ICON_WARNING};

// Longest socket path: sun_path (108 bytes) less its terminating zero, and
// less one more that Qt reserves on Linux for an abstract name's lead byte
// (its listen refuses 107).
constexpr size_t MAX_SOCKET_PATH{sizeof(sockaddr_un::sun_path) - 2};

// Command-line URIs, then those that arrive while the server holds them; in
// arrival order, each once.
QStringList& PendingURIs()
{
    static QStringList pending;
    return pending;
}

void AddPending(const QString& text)
{
    if (!PendingURIs().contains(text)) PendingURIs().append(text);
}

// A directory of ours that nobody else may enter. With create, it is made
// (0700) when missing and its mode narrowed when wider; a directory of
// another user, or a symbolic link, is never used.
bool UserOnlyDirectory(const QByteArray& path, bool create)
{
    if (create && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) == 0) return true;
    return create && ::chmod(path.constData(), 0700) == 0;
}

QString SocketBaseName()
{
    const std::string dir{GUIUtil::PathToQString(g_args.GetDataDirNet()).toStdString()};
    const uint64_t hash{
        CSipHasher(0, 0).Write(std::span{reinterpret_cast<const unsigned char*>(dir.data()), dir.size()}).Finalize()};
    return QStringLiteral("VeltrixQt") + QString::number(hash);
}

bool Fits(const QString& path) { return static_cast<size_t>(QFile::encodeName(path).size()) <= MAX_SOCKET_PATH; }

const QString BIP70_TEXT()
{
    return PaymentServer::tr(
        "Cannot process payment request because BIP70 is not supported.\n"
        "Due to widespread security flaws in BIP70 it's strongly recommended that any merchant instructions to "
        "switch wallets be ignored.\n"
        "If you are receiving this error you should request the merchant provide a BIP21 compatible URI.");
}

} // namespace

size_t HandoverFrameReader::wanted() const
{
    if (m_state != State::Reading) return 0;
    if (!m_length) return sizeof(m_header) - m_header_len;
    return *m_length - static_cast<size_t>(m_text.size());
}

HandoverFrameReader::State HandoverFrameReader::feed(const char* data, size_t size)
{
    if (m_state != State::Reading) return m_state;
    if (size > wanted()) return m_state = State::Refused;
    if (!m_length) {
        std::memcpy(m_header + m_header_len, data, size);
        m_header_len += size;
        if (m_header_len < sizeof(m_header)) return m_state;
        const uint32_t length{(uint32_t{m_header[0]} << 24) | (uint32_t{m_header[1]} << 16) |
                              (uint32_t{m_header[2]} << 8) | uint32_t{m_header[3]}};
        // Also the null string's 0xFFFFFFFF, which carries no text.
        if (length > MAX_TEXT_BYTES) return m_state = State::Refused;
        m_length = length;
        m_text.reserve(static_cast<qsizetype>(length));
    } else {
        m_text.append(data, static_cast<qsizetype>(size));
    }
    if (static_cast<size_t>(m_text.size()) < *m_length) return m_state;
    QByteArray frame{reinterpret_cast<const char*>(m_header), sizeof(m_header)};
    frame.append(m_text);
    QDataStream in{frame};
    in.setVersion(QDataStream::Qt_4_0);
    in >> m_result;
    // An odd length is no UTF-16 text.
    if (in.status() != QDataStream::Ok) {
        m_result.clear();
        return m_state = State::Refused;
    }
    return m_state = State::Done;
}

void PaymentServer::ipcParseCommandLine(int argc, char* argv[])
{
    for (int i{1}; i < argc; ++i) {
        const QString arg{QString::fromUtf8(argv[i])};
        if (arg.startsWith('-')) continue;
        if (arg.startsWith(URI_SCHEME, Qt::CaseInsensitive)) AddPending(arg);
    }
}

QString PaymentServer::localServerName()
{
    const QString name{SocketBaseName()};
    // The session's runtime directory, which the system keeps user-only.
    const QByteArray runtime{qgetenv("XDG_RUNTIME_DIR")};
    if (runtime.startsWith('/')) {
        const QString path{QFile::decodeName(runtime) + '/' + name};
        if (Fits(path) && UserOnlyDirectory(runtime, /*create=*/false)) return path;
    }
    // Else a directory of our own below the user's data path.
    const QString data{QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)};
    if (data.startsWith('/')) {
        const QString dir{data + QStringLiteral("/veltrix-qt")};
        const QString path{dir + '/' + name};
        if (Fits(path) && QDir().mkpath(data) && UserOnlyDirectory(QFile::encodeName(dir), /*create=*/true)) {
            return path;
        }
    }
    // Else, when that path is too deep for sun_path, one of our own in /tmp
    // (only when it is ours and private).
    const QString dir{QStringLiteral("/tmp/veltrix-qt-%1").arg(::geteuid())};
    if (UserOnlyDirectory(QFile::encodeName(dir), /*create=*/true)) return dir + '/' + name;
    return {};
}

bool PaymentServer::ipcSendCommandLine()
{
    const QStringList texts{PendingURIs()};
    if (texts.isEmpty()) return false;
    const QString name{localServerName()};
    if (name.isEmpty()) return false;
    for (const QString& text : texts) {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::WriteOnly);
        if (!socket.waitForConnected(SEND_TIMEOUT_MS)) return false;
        QByteArray block;
        QDataStream out{&block, QIODevice::WriteOnly};
        out.setVersion(QDataStream::Qt_4_0);
        out << text;
        if (socket.write(block) != block.size()) return false;
        // Only bytes that left for the receiver count: a closed or stalled
        // receiver makes the whole hand-over fail.
        const QDeadlineTimer deadline{SEND_TIMEOUT_MS};
        while (socket.bytesToWrite() > 0) {
            if (deadline.hasExpired() || !socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
                return false;
            }
        }
        if (socket.state() != QLocalSocket::ConnectedState) return false;
        socket.disconnectFromServer();
    }
    return true;
}

PaymentServer::PaymentServer(QObject* parent, bool startLocalServer) : QObject(parent)
{
    // The application object is the parent: its file-open events.
    if (parent) parent->installEventFilter(this);
    const QString name{localServerName()};
    // A crashed instance leaves its socket file behind.
    if (!name.isEmpty()) QLocalServer::removeServer(name);
    if (!startLocalServer) return;
    uriServer = new QLocalServer(this);
    uriServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (name.isEmpty() || !uriServer->listen(name)) {
        delete uriServer;
        uriServer = nullptr;
        QMessageBox::critical(nullptr, tr("Payment request error"), tr("Cannot start Veltrix: click-to-pay handler"));
        return;
    }
    connect(uriServer, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
}

PaymentServer::~PaymentServer() = default;

bool PaymentServer::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        const auto* open{static_cast<QFileOpenEvent*>(event)};
        if (!open->file().isEmpty()) {
            handleURIOrFile(open->file());
        } else if (!open->url().isEmpty()) {
            handleURIOrFile(open->url().toString());
        }
        return true;
    }
    return QObject::eventFilter(object, event);
}

void PaymentServer::uiReady()
{
    saveURIs = false;
    const QStringList texts{PendingURIs()};
    PendingURIs().clear();
    for (const QString& text : texts) handleURIOrFile(text);
}

void PaymentServer::handleURIOrFile(const QString& s)
{
    if (saveURIs) {
        AddPending(s);
        return;
    }
    if (s.startsWith(URI_SCHEME_SLASHES, Qt::CaseInsensitive)) {
        Q_EMIT message(tr("URI handling"), tr("'vtr://' is not a valid URI. Use 'vtr:' instead."),
                       UIInterface::MSG_ERROR);
    } else if (s.startsWith(URI_SCHEME, Qt::CaseInsensitive)) {
        SendCoinsRecipient recipient;
        if (!GUIUtil::parsePaymentURI(s, &recipient)) {
            Q_EMIT message(tr("URI handling"),
                           tr("URI cannot be parsed! This can be caused by an invalid Veltrix address or malformed URI "
                              "parameters."),
                           STYLE_WARNING);
            return;
        }
        std::string error_msg;
        const CTxDestination dest{DecodeDestination(recipient.address.toStdString(), error_msg)};
        if (IsValidDestination(dest)) {
            Q_EMIT receivedPaymentRequest(recipient);
            return;
        }
        if (QUrlQuery{QUrl{s, QUrl::TolerantMode}}.hasQueryItem(QStringLiteral("r"))) {
            Q_EMIT message(tr("URI handling"), BIP70_TEXT(), STYLE_WARNING);
        }
        Q_EMIT message(tr("URI handling"), QString::fromStdString(error_msg), UIInterface::MSG_ERROR);
        return;
    }
    // Payment request files are never read.
    if (!s.isEmpty() && QFile::exists(s)) {
        Q_EMIT message(tr("Payment request file handling"), BIP70_TEXT(), STYLE_WARNING);
    }
}

void PaymentServer::handleURIConnection()
{
    while (QLocalSocket* socket{uriServer->nextPendingConnection()}) {
        // Lives as long as the socket's connections.
        const auto reader{std::make_shared<HandoverFrameReader>()};
        auto* timer{new QTimer(socket)};
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket, reader] { readFromConnection(socket, reader.get()); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, reader] {
            // What arrived before the close still counts.
            readFromConnection(socket, reader.get());
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::errorOccurred, socket, [socket](QLocalSocket::LocalSocketError error) {
            if (error == QLocalSocket::PeerClosedError) return;
            socket->abort();
            socket->deleteLater();
        });
        timer->start(CONNECTION_TIMEOUT_MS);
        readFromConnection(socket, reader.get());
    }
}

void PaymentServer::readFromConnection(QLocalSocket* socket, HandoverFrameReader* reader)
{
    if (reader->state() != HandoverFrameReader::State::Reading) return;
    while (reader->state() == HandoverFrameReader::State::Reading) {
        const qint64 n{std::min<qint64>(static_cast<qint64>(reader->wanted()), socket->bytesAvailable())};
        if (n <= 0) return;
        const QByteArray chunk{socket->read(n)};
        if (chunk.isEmpty()) return;
        reader->feed(chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    // One text per connection; anything after it is not read.
    const HandoverFrameReader::State state{reader->state()};
    const QString text{reader->text()};
    socket->abort();
    socket->deleteLater();
    if (state == HandoverFrameReader::State::Done && !text.isEmpty()) {
        // Outside the socket's signal: the handler may open a message box.
        QTimer::singleShot(0, this, [this, text] { handleURIOrFile(text); });
    }
}
