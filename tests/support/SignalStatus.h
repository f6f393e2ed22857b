#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

// What the kernel shows of a process's signals in /proc.

// A signal mask of a status file, e.g. "SigCgt:" of "/proc/<pid>/status": bit n-1 for signal n;
// 0 when there is no such file or line.
inline quint64 signalMask(const QString& statusFile, const char* field)
{
    QFile status(statusFile);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

// Whether `signal` waits, undelivered, for the thread `tid` (sent to that thread) or, with tid
// 0, for any thread of the process (sent to the process).
inline bool isPending(qint64 pid, qint64 tid, int signal)
{
    const QString file = tid ? QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(tid)
                             : QStringLiteral("/proc/%1/status").arg(pid);
    return signalMask(file, tid ? "SigPnd:" : "ShdPnd:") & (quint64(1) << (signal - 1));
}
