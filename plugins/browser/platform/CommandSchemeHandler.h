#pragma once

#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

// The scheme by which the hosted pages give their commands ("orvo"). Known to the engine, its
// navigations come to the page's navigation check as a web address's do, instead of going to the
// desktop's handler under the policy for unknown schemes. Whatever would load from it (an image,
// a fetch) gets nothing.
class CommandSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT

public:
    static const QByteArray scheme;

    // The engine takes a scheme only until it starts, which the first web object does.
    static void registerScheme();
    // Gives the profile its handler of the scheme, once.
    static void installOn(QWebEngineProfile* profile);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    explicit CommandSchemeHandler(QObject* parent);
};
