// Runs the node's two long operations, AppInitMain and Shutdown, on the
// worker thread "qt-init" so the GUI never freezes. The object lives on the
// GUI thread: its slots only queue tasks, which run one after the other, so
// start-up and shutdown never overlap. Results come back as signals emitted
// on the worker (queued to receivers on the GUI thread). The destructor
// stops and joins the thread.
#ifndef VELTRIX_QT_INITEXECUTOR_H
#define VELTRIX_QT_INITEXECUTOR_H

#include <interfaces/tipinfo.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <exception>

namespace interfaces {
class Node;
} // namespace interfaces

class InitExecutor : public QObject
{
    Q_OBJECT

public:
    explicit InitExecutor(interfaces::Node& node);
    ~InitExecutor() override;

public Q_SLOTS:
    void initialize();
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    // Logs the exception (null: one of another type) and reports the node's
    // warnings as a runaway exception.
    void handleRunawayException(const std::exception* e);

    interfaces::Node& m_node;
    QObject m_context;
    QThread m_thread;
};

#endif // VELTRIX_QT_INITEXECUTOR_H
