#pragma once

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QString>

namespace agent {
class UiResponse;
}

// Window requests in protobuf binary, as the agent hands them to the browser plug-in.
namespace UiRequests {

struct Window
{
    QString url;
    bool modal = true;
    bool display = true;
    QSize size = QSize(500, 375);
    QPoint pt1;
    QPoint pt2;
    quint64 parentPid = 0;
    quint64 parentHandle = 0;
    QString sdkId = QStringLiteral("sdk-1");
};

QByteArray openWindow(const Window& window);
QByteArray getWindowDpi(bool modal, const QPoint& pt1, const QPoint& pt2);
bool parse(const QByteArray& bytes, agent::UiResponse* response);

} // namespace UiRequests
