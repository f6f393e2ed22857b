#pragma once

#include <QVariant>
#include <QWebEngineView>

class WebControlPage;

// The web control of the browser window. Its signals are the control's events, named and shaped
// so that a window's slots "on_<objectName>_<event>" connect to them by name; argument objects
// passed by reference may be changed by a directly connected slot ("Cancel" refuses a
// navigation). pDisp is the page that raised the event.
//
// Raised: BeforeNavigate2 (every navigation request, before it starts; but the engine refuses a
// script's navigation to an unknown scheme unasked), NavigateComplete2 (the address of the page
// changed), DocumentComplete (a load finished), NavigateError (a page failed to load: the engine
// shows its error page in its place), WindowClosing (a script of the page asked to close its
// window), exception (the page's renderer ended abnormally). Declared for the slots that expect
// them but never raised by this engine: WindowActivate, RedirectXDomainBlocked,
// CommandStateChange, BeforeScriptExecute.
//
// Navigations to the command scheme of the hosted pages ("orvo") are reported and then refused,
// so that they are never handed to the desktop's URL handlers. Addresses of other schemes that
// the engine does not load reach the desktop only on the user's own gesture.
//
// A page's dialog (a script dialog, the file picker) runs an event loop of its own on the main
// thread, over the page and this control: while showsDialog() is true neither may be deleted.
class WebControl : public QWebEngineView
{
    Q_OBJECT

public:
    explicit WebControl(QWidget* parent = nullptr);

    // Opens the address given as text in a page of its own: nothing of the page before (its
    // history, its scripts, a dialog it shows) carries over, and that page is let go.
    void navigate(const QString& url);
    // Accepts cookies of the host also where they come from a page of another site; cookies of
    // the site being shown are always accepted.
    void acceptCookiesFrom(const QString& host);

    // A dialog of one of the control's pages runs its event loop.
    bool showsDialog() const;
    // Closes every dialog of the pages as if the user had cancelled it, and lets the pages show
    // no more: for a control that is about to go.
    void endDialogs();

signals:
    void BeforeNavigate2(QObject* pDisp, QVariant& URL, QVariant& Flags, QVariant& TargetFrameName,
                         QVariant& PostData, QVariant& Headers, bool& Cancel);
    void NavigateComplete2(QObject* pDisp, QVariant& URL);
    void NavigateError(QObject* pDisp, QVariant& URL, QVariant& Frame, QVariant& StatusCode, bool& Cancel);
    void DocumentComplete(QObject* pDisp, QVariant& URL);
    void WindowClosing(bool IsChildWindow, bool& Cancel);
    void WindowActivate();
    void exception(int code, const QString& source, const QString& disc, const QString& help);
    void RedirectXDomainBlocked(QObject* pDisp, QVariant& StartURL, QVariant& RedirectURL, QVariant& Frame,
                                QVariant& StatusCode);
    void CommandStateChange(int Command, bool Enable);
    void BeforeScriptExecute(QObject* pDispWindow);

    // The last dialog of the control's pages has returned.
    void dialogsClosed();

private:
    friend class WebControlPage;
    WebControlPage* createPage();
    QList<WebControlPage*> pages() const;
    void onPageDialogsClosed();
    // Called by the page for every navigation request; false refuses it.
    bool beforeNavigate(const QUrl& url, int type, bool isMainFrame);
    void onUrlChanged(const QUrl& url);
    void onLoadFinished(bool ok);
    void onWindowCloseRequested();
    void onRenderProcessTerminated(int status, int exitCode);

    WebControlPage* webPage = nullptr;
    // The pages let go, until each deletes itself: at once, or once its dialog has returned.
    QObject* retiredPages;
};
