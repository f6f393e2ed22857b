#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>

class QWidget;

// The browser window as the plug-in hands it out. reserved1, reserved2 and reserved3 hold their
// places in the interface and do nothing.
class IAgentWebBrowser
{
public:
    virtual void navigate(const QUrl& url) = 0;
    virtual void reserved1() = 0;
    virtual void reserved2() = 0;
    virtual void reserved3(const QVariant& value) = 0;
    virtual QUrl url() const = 0;
    virtual QString title() const = 0;
    virtual void setTitle(const QString& title) = 0;
    virtual QWidget* widget() = 0;

protected:
    // Never deleted through this interface.
    ~IAgentWebBrowser() = default;
};
