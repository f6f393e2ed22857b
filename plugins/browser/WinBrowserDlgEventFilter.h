#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

// Tells the browser window when the application is activated or deactivated.
//
// On X11 the activation of the application is what Qt derives from the focus events of its
// windows, so the filter follows the application's state and consumes no native event.
class WinBrowserDlgEventFilter : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit WinBrowserDlgEventFilter(QObject* parent = nullptr);

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

signals:
    void appActivateStateChange(bool active);

private:
    void onApplicationStateChanged(Qt::ApplicationState state);
};
