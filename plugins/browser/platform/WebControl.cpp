#include "WebControl.h"

#include "CommandSchemeHandler.h"
#include "WebControlPage.h"

#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineScript>

namespace {

// The schemes the engine loads itself; any other address goes to the desktop's handler.
bool isWebScheme(const QString& scheme)
{
    static const QStringList schemes {
        QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("data"),
        QStringLiteral("about"), QStringLiteral("blob"), QStringLiteral("ftp"), QStringLiteral("qrc"),
    };
    return schemes.contains(scheme, Qt::CaseInsensitive);
}

// Runs before the control's own construction: no web object may exist before the command scheme
// is known to the engine.
QWidget* withCommandScheme(QWidget* parent)
{
    CommandSchemeHandler::registerScheme();
    return parent;
}

} // namespace

WebControl::WebControl(QWidget* parent)
    : QWebEngineView(withCommandScheme(parent))
    , retiredPages(new QObject(this))
{
    CommandSchemeHandler::installOn(QWebEngineProfile::defaultProfile());
    webPage = createPage();
    setPage(webPage);
}

WebControlPage* WebControl::createPage()
{
    // The view owns its page and deletes it when it is replaced or goes itself. The page keeps
    // the engine's own policy for unknown schemes: their addresses reach the desktop only on the
    // user's gesture, never by a page's script alone.
    auto* page = new WebControlPage(QWebEngineProfile::defaultProfile(), this, this);

    connect(page, &QWebEnginePage::urlChanged, this, &WebControl::onUrlChanged);
    connect(page, &QWebEnginePage::loadFinished, this, &WebControl::onLoadFinished);
    connect(page, &QWebEnginePage::windowCloseRequested, this, &WebControl::onWindowCloseRequested);
    connect(page, &WebControlPage::closeRequested, this, &WebControl::onWindowCloseRequested);
    connect(page, &WebControlPage::dialogsClosed, this, &WebControl::onPageDialogsClosed);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                onRenderProcessTerminated(int(status), exitCode);
            });
    return page;
}

void WebControl::navigate(const QString& url)
{
    WebControlPage* previous = webPage;
    // Out of the view's ownership first: the view would delete it at once, under its dialog.
    previous->setParent(retiredPages);
    webPage = createPage();
    setPage(webPage);

    previous->disconnect(this);
    connect(previous, &WebControlPage::dialogsClosed, this, &WebControl::onPageDialogsClosed);
    previous->retire();

    webPage->load(QUrl(url));
}

QList<WebControlPage*> WebControl::pages() const
{
    QList<WebControlPage*> all = retiredPages->findChildren<WebControlPage*>(QString(), Qt::FindDirectChildrenOnly);
    all.append(webPage);
    return all;
}

bool WebControl::showsDialog() const
{
    for (const WebControlPage* page : pages()) {
        if (page->showsDialog())
            return true;
    }
    return false;
}

void WebControl::endDialogs()
{
    for (WebControlPage* page : pages())
        page->endDialogs();
}

void WebControl::onPageDialogsClosed()
{
    if (!showsDialog())
        emit dialogsClosed();
}

void WebControl::acceptCookiesFrom(const QString& host)
{
    webPage->profile()->cookieStore()->setCookieFilter(
        [host](const QWebEngineCookieStore::FilterRequest& request) {
            return !request.thirdParty || request.origin.host().compare(host, Qt::CaseInsensitive) == 0;
        });
}

bool WebControl::beforeNavigate(const QUrl& url, int type, bool isMainFrame)
{
    QVariant address(url.toString());
    QVariant flags(type);
    QVariant targetFrameName(isMainFrame ? QString() : QStringLiteral("_frame"));
    QVariant postData;
    QVariant headers;
    bool cancel = false;
    emit BeforeNavigate2(webPage, address, flags, targetFrameName, postData, headers, cancel);

    // Command addresses are the window's to act on. Other schemes' addresses reach the desktop
    // only when the user follows a link, as under the engine's default policy: a script alone
    // must not start programs.
    const bool command = url.scheme().compare(QLatin1String(CommandSchemeHandler::scheme), Qt::CaseInsensitive) == 0;
    const bool scriptHandOver = !isWebScheme(url.scheme()) && type != QWebEnginePage::NavigationTypeLinkClicked;
    if (command || scriptHandOver)
        return false;
    return !cancel;
}

void WebControl::onUrlChanged(const QUrl& url)
{
    QVariant address(url.toString());
    emit NavigateComplete2(webPage, address);
}

void WebControl::onLoadFinished(bool ok)
{
    QVariant address(webPage->url().toString());
    if (ok) {
        emit DocumentComplete(webPage, address);
        return;
    }
    // The engine does not tell why a load failed, nor which navigation ended it: one that was
    // refused (here, or by the engine's own check of an unknown scheme, which never asks this
    // control) or handed to the desktop ends the current load as failed, even while the page
    // goes on. Only a page that failed to load is replaced by the engine's error page.
    WebControlPage* page = webPage;
    page->runJavaScript(QStringLiteral("location.protocol"), QWebEngineScript::ApplicationWorld,
                        [this, page](const QVariant& protocol) {
                            // A page that goes answers with nothing, so nothing else is touched then.
                            if (protocol.toString() != QLatin1String("chrome-error:") || page != webPage)
                                return;
                            // There is no status code to pass on either.
                            QVariant failed(page->url().toString());
                            QVariant frame{ QString() };
                            QVariant statusCode{ qint64(0) };
                            bool cancel = false;
                            emit NavigateError(page, failed, frame, statusCode, cancel);
                        });
}

void WebControl::onWindowCloseRequested()
{
    bool cancel = false;
    // Pages cannot open windows of their own here, so the request is always for the top level.
    emit WindowClosing(false, cancel);
}

void WebControl::onRenderProcessTerminated(int status, int exitCode)
{
    if (status == QWebEnginePage::NormalTerminationStatus)
        return;
    emit exception(exitCode, QStringLiteral("QtWebEngine"),
                   QStringLiteral("render process terminated, status %1").arg(status), QString());
}
