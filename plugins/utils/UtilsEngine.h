#pragma once

#include <QByteArray>
#include <QObject>

namespace agent {
class UtilsRequest_ExplorePurchase;
}

// Carries out utilities requests on the plug-in's worker thread, one at a time, and tells the
// outcome by signal: requestProcessed for a request it carried out (status 0 or 2), invalidRequest
// for one it could not make sense of.
class UtilsEngine : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void requestProcessed(int status, QByteArray data, int callId);
    void invalidRequest(int callId);

public slots:
    void onProcessRequest(QByteArray data, int callId);

private:
    void processExplorePurchase(const agent::UtilsRequest_ExplorePurchase& explore, int callId);
};
