#pragma once

#include "WindowPlacement.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace agent {
class UiRequest_OpenWindow;
class UiRequest_GetWindowDpi;
} // namespace agent

class IAgentWebBrowser;
class IEWebBrowserDlg;
class ScreenLookup;

// Carries out the window requests: opens the one browser window on the requested page, answers
// DPI queries, reports the window's life through its signals and runs the "orvo" commands of the
// hosted pages.
class BrowserEngine : public QObject
{
    Q_OBJECT

public:
    // The push id of the browser's notifications that answer no single request.
    static constexpr int pushId = -3;
    static constexpr int baseDpi = WindowPlacement::baseDpi;
    static constexpr double baseScale = WindowPlacement::baseScale;

    explicit BrowserEngine(QObject* parent = nullptr);
    ~BrowserEngine() override;

    IAgentWebBrowser* browser() const;

    // Moves the window, already at its final size, against the two anchor points.
    static void positionWindow(QWidget* window, bool modal, const QPoint& pt1, const QPoint& pt2);

signals:
    void invalidRequest(int callId);
    void windowClosed(int callId, WId handle, bool modal, int winOpenCallId, QString sdkId);
    void windowOpened(int callId, WId handle, bool modal, QString sdkId);
    void modalHeartbeatResponse(int callId, WId handle);
    void windowDpiReceived(int callId, int dpiX);

public slots:
    void onProcessRequest(const QByteArray& data, int callId);

protected slots:
    void onWindowClosed();
    void onModalHeartbeat();
    void onAddressChanged(const QUrl& url);

protected:
    void onOpenWindow(const agent::UiRequest_OpenWindow& request, int callId);
    void onGetWindowDpi(const agent::UiRequest_GetWindowDpi& request, int callId);

private:
    void deleteWindow();

    QPointer<IEWebBrowserDlg> window;
    int openCallId = -1;
    QString sdkId;
};
