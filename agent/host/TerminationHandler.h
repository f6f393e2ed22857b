#pragma once

#include <QThread>

// Shutdown watchdog: aborts the process unless it is interrupted within the exit timeout.
class TerminationHandler : public QThread
{
    Q_OBJECT
public:
    explicit TerminationHandler(int exitTimeout, QObject* parent = nullptr);

protected:
    void run() override;

private:
    int m_exitTimeout; // seconds
};
