#include "WebControl.h"

#include "WebControlPage.h"

#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

const QString commandScheme = QStringLiteral("orvo");

// The schemes the engine loads itself; any other address goes to the desktop's handler.
bool isWebScheme(const QString& scheme)
{
    static const QStringList schemes {
        QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("data"),
        QStringLiteral("about"), QStringLiteral("blob"), QStringLiteral("ftp"), QStringLiteral("qrc"),
    };
    return schemes.contains(scheme, Qt::CaseInsensitive);
}

} // namespace

WebControl::WebControl(QWidget* parent)
    : QWebEngineView(parent)
    , retiredPages(new QObject(this))
{
    webPage = createPage();
    setPage(webPage);
}

WebControlPage* WebControl::createPage()
{
    // The view owns its page and deletes it when it is replaced or goes itself.
    auto* page = new WebControlPage(QWebEngineProfile::defaultProfile(), this, this);
    // Pages give their commands by script navigations to the command scheme, which the engine
    // would otherwise block before they are ever reported.
    page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);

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
    refusedNavigationPending = false;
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
    const bool command = url.scheme().compare(commandScheme, Qt::CaseInsensitive) == 0;
    const bool scriptHandOver = !isWebScheme(url.scheme()) && type != QWebEnginePage::NavigationTypeLinkClicked;
    if (command || scriptHandOver) {
        if (isMainFrame)
            refusedNavigationPending = true;
        return false;
    }
    return !cancel;
}

void WebControl::onUrlChanged(const QUrl& url)
{
    QVariant address(url.toString());
    emit NavigateComplete2(webPage, address);
}

void WebControl::onLoadFinished(bool ok)
{
    const bool refused = refusedNavigationPending;
    refusedNavigationPending = false;
    QVariant address(webPage->url().toString());
    if (ok) {
        emit DocumentComplete(webPage, address);
        return;
    }
    if (refused)
        return;
    // The engine does not tell why a load failed; there is no status code to pass on.
    QVariant frame{ QString() };
    QVariant statusCode{ qint64(0) };
    bool cancel = false;
    emit NavigateError(webPage, address, frame, statusCode, cancel);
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
