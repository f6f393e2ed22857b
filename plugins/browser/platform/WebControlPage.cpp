#include "WebControlPage.h"

#include "WebControl.h"

WebControlPage::WebControlPage(QWebEngineProfile* profile, WebControl* control)
    : QWebEnginePage(profile, control)
    , control(control)
{
}

bool WebControlPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    return control->beforeNavigate(url, int(type), isMainFrame);
}
