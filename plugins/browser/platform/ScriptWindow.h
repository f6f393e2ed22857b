#pragma once

#include <QObject>

// What the scripts of a page may ask of the window that shows it, through the page's web channel:
// to close it, and nothing else.
class ScriptWindow : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    void close() { emit closeRequested(); }

signals:
    void closeRequested();
};
