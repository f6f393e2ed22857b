#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

// The figures of both peers, one value per row and round; reported as medians across rounds.
class Figures
{
public:
    enum Peer { Agent, Echo };

    void add(const QString& row, Peer peer, double value);
    double median(const QString& row, Peer peer) const;
    // One line per row, in the order the rows were first added: agent | echo | agent / echo.
    void print() const;

    static double percentile(std::vector<double> values, int percent);

private:
    QStringList m_rows;
    QHash<QString, std::vector<double>> m_values[2];
};
