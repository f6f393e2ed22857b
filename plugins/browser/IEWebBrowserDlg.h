#pragma once

#include "WebBrowserDlg.h"

#include <QPoint>
#include <QUrl>
#include <QVariant>

class WebControl;
class WinBrowserDlgEventFilter;

// The browser window with its web control, named "browser", filling it. It reports the control's
// navigations as addressChanged, lets a page close its window and closes a modeless window that
// loses the focus.
class IEWebBrowserDlg : public WebBrowserDlg
{
    Q_OBJECT

public:
    explicit IEWebBrowserDlg(QWidget* parent = nullptr);
    ~IEWebBrowserDlg() override;

    // Deletes the window: at once, or, while a page's dialog runs its event loop over it, after
    // closing the dialog and once that loop has returned.
    void release();

    void navigate(const QUrl& url) override;
    void reserved1() override;
    void reserved2() override;
    void reserved3(const QVariant& value) override;
    QUrl url() const override;
    QString title() const override;
    void setTitle(const QString& title) override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void onModelessLostFocus(bool force) override;

private slots:
    void on_browser_WindowClosing(bool IsChildWindow, bool& Cancel);
    void on_browser_BeforeNavigate2(QObject* pDisp, QVariant& URL, QVariant& Flags, QVariant& TargetFrameName,
                                    QVariant& PostData, QVariant& Headers, bool& Cancel);
    void on_browser_NavigateComplete2(QObject* pDisp, QVariant& URL);
    void on_browser_NavigateError(QObject* pDisp, QVariant& URL, QVariant& Frame, QVariant& StatusCode,
                                  bool& Cancel);
    void on_browser_DocumentComplete(QObject* pDisp, QVariant& URL);
    void on_browser_WindowActivate();
    void on_browser_exception(int code, QString source, QString disc, QString help);
    void on_browser_RedirectXDomainBlocked(QObject* pDisp, QVariant& StartURL, QVariant& RedirectURL,
                                           QVariant& Frame, QVariant& StatusCode);
    void on_browser_customContextMenuRequested(QPoint pos);
    void on_browser_CommandStateChange(int Command, bool Enable);
    void on_browser_BeforeScriptExecute(QObject* pDispWindow);

private:
    WinBrowserDlgEventFilter* eventFilter;
    WebControl* control;
    QUrl lastUrl;
};
