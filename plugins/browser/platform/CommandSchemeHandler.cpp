/*
 * Registers the command scheme with the engine and attaches to a profile a handler that denies
 * each request to load from it. Registration has to come first, before any profile is used.
 */
#include "CommandSchemeHandler.h"

#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

const QByteArray CommandSchemeHandler::scheme = QByteArrayLiteral("orvo");

CommandSchemeHandler::CommandSchemeHandler(QObject* parent)
    : QWebEngineUrlSchemeHandler(parent)
{
}

void CommandSchemeHandler::registerScheme()
{
    // A second engine of the plug-in finds it known already; the engine has started by then.
    if (!QWebEngineUrlScheme::schemeByName(scheme).name().isEmpty())
        return;
    QWebEngineUrlScheme command(scheme);
    // Path syntax means an address has no host or port, just content after the colon.
    command.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(command);
}

void CommandSchemeHandler::installOn(QWebEngineProfile* profile)
{
    // The profile is the handler's parent and deletes it.
    if (!profile->urlSchemeHandler(scheme))
        profile->installUrlSchemeHandler(scheme, new CommandSchemeHandler(profile));
}

void CommandSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
}
