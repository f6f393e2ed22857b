/*
 * Turns Qt's application-wide state change into a yes-or-no activation signal for whoever is
 * connected, while the native event hook lets everything through.
 */
#include "WinBrowserDlgEventFilter.h"

#include "BrowserLogging.h"

#include <QGuiApplication>

WinBrowserDlgEventFilter::WinBrowserDlgEventFilter(QObject* parent)
    : QObject(parent)
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &WinBrowserDlgEventFilter::onApplicationStateChanged);
}

bool WinBrowserDlgEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, long* result)
{
    Q_UNUSED(eventType)
    Q_UNUSED(message)
    Q_UNUSED(result)
    return false;
}

void WinBrowserDlgEventFilter::onApplicationStateChanged(Qt::ApplicationState state)
{
    // Inactive, hidden and suspended all count as deactivated. A change between two of them emits
    // false again.
    const int activated = state == Qt::ApplicationActive ? 1 : 0;
    qCDebug(lcBrowser) << "WinBrowserDlgEventFilter::nativeEventFilter" << "WM_ACTIVATEAPP" << activated;
    emit appActivateStateChange(activated == 1);
}
