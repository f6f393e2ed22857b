#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Records the messages of the browser plug-in's category ("agent.browser"), debug lines
// included, while it lives; other messages go on to the previous handler. Afterwards the
// category's debug lines are off again.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();

    QList<Line> lines() const;
    void clear();
    // Lines containing the text (case-sensitive).
    int count(const QString& text) const;
    int count(QtMsgType type, const QString& text) const;
    bool contains(const QString& text) const { return count(text) > 0; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    mutable QMutex mutex;
    QList<Line> recorded;
    QtMessageHandler previous = nullptr;
};
