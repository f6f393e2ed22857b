#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the messages of one type and category that the process logs while it lives, in place
// of the test framework's handler: a test can then see that nothing was logged, which
// QTest::ignoreMessage alone does not check. One at a time.
class MessageCapture
{
public:
    MessageCapture(QtMsgType type, const char* category)
    {
        s_type = type;
        s_category = QString::fromLatin1(category);
        s_messages.clear();
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() { qInstallMessageHandler(m_previous); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    QStringList messages() const { return s_messages; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == s_type && s_category == QLatin1String(context.category ? context.category : "default"))
            s_messages.append(message);
    }

    QtMessageHandler m_previous = nullptr;
    static inline QtMsgType s_type = QtDebugMsg;
    static inline QString s_category;
    static inline QStringList s_messages;
};
