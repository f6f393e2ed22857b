#include "UtilsPlugin.h"

#include "UtilsEngine.h"
#include "UtilsLogging.h"

namespace {

// The agent's execution status for a request that cannot be carried out as given.
constexpr int StatusInvalidRequest = 1;

} // namespace

UtilsPlugin::UtilsPlugin(QObject* parent)
    : QObject(parent)
{
}

UtilsPlugin::~UtilsPlugin()
{
    // Normally uninitialize has stopped the worker already. If not (a host that never called it,
    // or the library being released at exit), stop it here: deleting the engine under a running
    // thread, or a running QThread object, would bring the process down.
    if (workerThread.isRunning()) {
        workerThread.quit();
        workerThread.wait();
    }
}

QString UtilsPlugin::name() const
{
    return QStringLiteral("UTILS");
}

QObject* UtilsPlugin::object()
{
    return this;
}

void UtilsPlugin::initialize(GlobalInfo* /*globalInfo*/)
{
    engine.reset(new UtilsEngine);
    engine->moveToThread(&workerThread);

    // Automatic connections: the engine lives on the worker thread, so each one is queued.
    connect(engine.data(), &UtilsEngine::requestProcessed, this, &UtilsPlugin::onRequestProcessed);
    connect(engine.data(), &UtilsEngine::invalidRequest, this, &UtilsPlugin::onInvalidRequest);
    connect(this, QOverload<QByteArray, int, QPrivateSignal>::of(&UtilsPlugin::processRequest),
            engine.data(), &UtilsEngine::onProcessRequest);

    workerThread.start(QThread::InheritPriority);
}

void UtilsPlugin::uninitialize()
{
    // Requests still queued for the engine go with it, unanswered.
    workerThread.quit();
    workerThread.wait();
    engine.reset();
}

void UtilsPlugin::processRequest(const QByteArray& data, int callId)
{
    qCDebug(lcUtils) << "Processing utils request with callId(" << callId << ")";
    emit processRequest(data, callId, QPrivateSignal());
}

void UtilsPlugin::onRequestProcessed(int status, QByteArray data, int callId)
{
    qCDebug(lcUtils) << "RequestProcessed with callId(" << callId << ") is complete with status" << status;
    emit pushData(callId, status, data);
}

void UtilsPlugin::onInvalidRequest(int callId)
{
    qCDebug(lcUtils) << "The utils request is not valid, callId(" << callId << ")";
    emit pushData(callId, StatusInvalidRequest, QByteArray());
}
