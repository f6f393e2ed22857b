#include "UtilsEngine.h"

#include "UtilsLogging.h"
#include "utils.pb.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <string>

namespace {

// The agent's execution statuses, as the plug-in reports them.
constexpr int StatusOk = 0;
constexpr int StatusCommandExecutionError = 2;

} // namespace

void UtilsEngine::onProcessRequest(QByteArray data, int callId)
{
    agent::UtilsRequest request;
    if (!request.ParseFromString(data.toStdString())) {
        qCWarning(lcUtils) << "Unable to parse utils request:" << data;
        emit invalidRequest(callId);
        return;
    }

    if (request.Command_case() == agent::UtilsRequest::kExplore) {
        processExplorePurchase(request.explore(), callId);
        return;
    }

    qCWarning(lcUtils) << "Unsupported request" << data;
    emit invalidRequest(callId);
}

void UtilsEngine::processExplorePurchase(const agent::UtilsRequest_ExplorePurchase& explore, int callId)
{
    const std::string& text = explore.url();
    if (text.empty()) {
        qCWarning(lcUtils) << "URL is not found in request with ID" << callId;
        emit invalidRequest(callId);
        return;
    }

    // The address ends at the first NUL byte; nothing after it reaches the desktop.
    const QUrl url(QString::fromUtf8(text.c_str()), QUrl::TolerantMode);

    // May block for as long as the desktop takes; only this thread waits.
    if (QDesktopServices::openUrl(url)) {
        emit requestProcessed(StatusOk, QByteArray(), callId);
        return;
    }

    qCWarning(lcUtils) << "Unable to open URL:" << url;
    emit requestProcessed(StatusCommandExecutionError, QByteArray(), callId);
}
