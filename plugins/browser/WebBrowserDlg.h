#pragma once

#include "IAgentWebBrowser.h"

#include <QDeadlineTimer>
#include <QScopedPointer>
#include <QWidget>

class IProxyPlugin;
class QPluginLoader;
class QTimer;

// The frameless top-level window that shows the service's pages over a window of the calling
// application. It is reused: a close hides it, and the next opening configures it again.
class WebBrowserDlg : public QWidget, public IAgentWebBrowser
{
    Q_OBJECT

public:
    explicit WebBrowserDlg(QWidget* parent = nullptr);
    ~WebBrowserDlg() override;

    bool modal() const { return m_modal; }
    // The close of the current opening has been reported.
    bool isClosed() const { return closed; }
    void setModal(bool modal) { m_modal = modal; }

    // Ties the window to the calling application: its process and its window.
    void enableForeignModality(quint64 pid, WId parent);
    void enableHeartBeat();
    // Ready for the next opening: the close may be reported again, the timers are stopped.
    void stopTimers();

    // One step of the foreground watchdog for the window.
    static void updateForActive(QWidget* window, quint64 parentPid, WId parentWindow, bool modal);

    QString title() const override;
    void setTitle(const QString& title) override;
    QWidget* widget() override;

signals:
    void windowClosed();
    void addressChanged(const QUrl& url);
    void modalHeartbeat();

public slots:
    void onWindowActivateStateChange(bool active);
    void onTimeout_UpdateForActive();
    void onTimeout_Heartbeat();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Closes a modeless window that has lost the focus (force: whatever holds the focus now).
    virtual void onModelessLostFocus(bool force) = 0;
    // Whether a modeless window that has lost the focus or the foreground has been left: not
    // before it has had the foreground since it was opened, unless that is long in coming.
    bool mayBeJudged() const;

private:
    bool isForeground() const;
    void closeAsNotForeground();

    bool m_modal = false;
    bool closed = false;
    QTimer* activeTimer = nullptr;
    int activeInterval = 100;
    quint64 parentPid = 0;
    WId parentWindow = 0;
    QTimer* heartbeatTimer = nullptr;
    int heartbeatInterval = 1000;
    IProxyPlugin* proxyPlugin = nullptr;
    QScopedPointer<QPluginLoader> pluginLoader;

    // A window manager activates a newly shown window a little later: a modeless window is
    // closed for not being in the foreground only once it has been there since it was opened, or
    // once this bound has passed since it was shown.
    static constexpr int foregroundBound = 1000;
    QDeadlineTimer foregroundWait;
};
