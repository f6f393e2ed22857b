#pragma once

#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <QTcpServer>

// A tiny HTTP server on 127.0.0.1 with a random port: answers GET requests with the page
// registered for the path (the query is ignored) and remembers every request target.
class PageServer : public QObject
{
    Q_OBJECT

public:
    explicit PageServer(QObject* parent = nullptr);

    bool listen();
    void setPage(const QString& path, const QByteArray& html);
    // http://127.0.0.1:<port><pathAndQuery>
    QString url(const QString& pathAndQuery) const;
    QStringList requestTargets() const { return targets; }

signals:
    void requested(const QString& target);

private:
    void onNewConnection();

    QTcpServer server;
    QHash<QString, QByteArray> pages;
    QStringList targets;
};
