/*
 * Each slot posts a lambda to m_context, which belongs to m_thread, so the body runs in that
 * thread's event loop while the slot returns at once. The lambdas catch everything themselves, as
 * an exception must not travel through Qt's event dispatch.
 */
#include <qt/initexecutor.h>

#include <interfaces/node.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <QDebug>
#include <QMetaObject>

#include <exception>

InitExecutor::InitExecutor(interfaces::Node& node) : QObject{}, m_node{node}
{
    // Possible only because m_context has no parent.
    m_context.moveToThread(&m_thread);
    m_thread.start();
}

InitExecutor::~InitExecutor()
{
    qDebug() << "~InitExecutor" << ": Stopping thread";
    // quit ends the event loop only once the running task has returned, so wait blocks the caller
    // for as long as that takes. m_context may be destroyed only after that.
    m_thread.quit();
    m_thread.wait();
    qDebug() << "~InitExecutor" << ": Stopped thread";
}

void InitExecutor::handleRunawayException(const std::exception* e)
{
    PrintExceptionContinue(e, "Runaway exception");
    Q_EMIT runawayException(QString::fromStdString(m_node.getWarnings().translated));
}

void InitExecutor::initialize()
{
    QMetaObject::invokeMethod(&m_context, [this] {
        try {
            util::ThreadRename("qt-init");
            qDebug() << "Running initialization in thread";
            interfaces::BlockAndHeaderTipInfo tip_info;
            const bool rv{m_node.appInitMain(&tip_info)};
            Q_EMIT initializeResult(rv, tip_info);
        } catch (const std::exception& e) {
            handleRunawayException(&e);
        } catch (...) {
            handleRunawayException(nullptr);
        }
    });
}

void InitExecutor::shutdown()
{
    QMetaObject::invokeMethod(&m_context, [this] {
        try {
            qDebug() << "Running Shutdown in thread";
            m_node.appShutdown();
            qDebug() << "Shutdown finished";
            Q_EMIT shutdownResult();
        } catch (const std::exception& e) {
            handleRunawayException(&e);
        } catch (...) {
            handleRunawayException(nullptr);
        }
    });
}
