/*
 * Routes Qt's process-wide message handler into the live capture. The handler is a plain function
 * without a user pointer, so it finds its object through a file-level pointer, which holds one
 * capture at a time. The mutex guards the recorded lines, as messages can come from several
 * threads.
 */
#include "LogCapture.h"

#include <QLoggingCategory>
#include <QMutexLocker>

namespace {
LogCapture* current = nullptr;
}

LogCapture::LogCapture()
{
    // Set before the handler is installed, so that the handler's first message already finds its
    // capture.
    current = this;
    QLoggingCategory::setFilterRules(QStringLiteral("agent.browser.debug=true"));
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    current = nullptr;
    QLoggingCategory::setFilterRules(QStringLiteral("agent.browser.debug=false"));
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogCapture* capture = current;
    if (!capture)
        return;
    if (qstrcmp(context.category, "agent.browser") == 0) {
        QMutexLocker lock(&capture->mutex);
        capture->recorded.append({ type, message });
        // A recorded line stops here and does not reach the previous handler.
        return;
    }
    if (capture->previous)
        capture->previous(type, context, message);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return recorded;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    recorded.clear();
}

int LogCapture::count(const QString& text) const
{
    QMutexLocker lock(&mutex);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    for (const Line& line : recorded)
        n += line.text.contains(text) ? 1 : 0;
    return n;
}

int LogCapture::count(QtMsgType type, const QString& text) const
{
    QMutexLocker lock(&mutex);
    int n = 0;
    for (const Line& line : recorded)
        n += line.type == type && line.text.contains(text) ? 1 : 0;
    return n;
}
