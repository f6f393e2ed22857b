#pragma once

#include <QWebEnginePage>

class WebControl;

// The page of a WebControl: hands every navigation request to the control before it starts.
class WebControlPage : public QWebEnginePage
{
    Q_OBJECT

public:
    WebControlPage(QWebEngineProfile* profile, WebControl* control);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    WebControl* control;
};
