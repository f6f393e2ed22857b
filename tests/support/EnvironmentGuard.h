/*
 * The first change to a variable records its earlier value, and the destructor walks those records
 * to restore them. The list overload goes through the single-variable one, so both share one
 * record.
 */
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Sets (or, for a null value, unsets) environment variables of the test process and puts them
// back when it goes.
class EnvironmentGuard
{
public:
    EnvironmentGuard() = default;
    // A copy would restore the same variables a second time.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    ~EnvironmentGuard()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }

    void set(const QByteArray& name, const QString& value)
    {
        // Only the first call saves: after X goes from "a" to "b" to "c", "a" must come back, not
        // "b".
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name.constData()) ? qgetenv(name.constData()) : QByteArray());
        if (value.isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), value.toUtf8());
    }

    // "NAME=value" entries.
    void set(const QStringList& assignments)
    {
        for (const QString& assignment : assignments) {
            // Splits at the first '=', so "A=b=c" gives A the value "b=c".
            const int equals = assignment.indexOf(QLatin1Char('='));
            set(assignment.left(equals).toUtf8(), assignment.mid(equals + 1));
        }
    }

private:
    // A null value marks a variable that was unset.
    QMap<QByteArray, QByteArray> m_saved;
};
