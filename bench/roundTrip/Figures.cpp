/*
 * Collects values per row and peer and reduces them to medians when asked, so rounds may be added
 * in any order.
 */
#include "Figures.h"

#include <algorithm>
#include <cstdio>

namespace {

QString number(double value)
{
    // Keeps small values readable: 250 prints as "250", 2.5 as "2.50" and 0.25 as "0.250".
    const int decimals = value >= 100 ? 0 : value >= 1 ? 2 : 3;
    return QString::number(value, 'f', decimals);
}

} // namespace

void Figures::add(const QString& row, Peer peer, double value)
{
    if (!m_rows.contains(row))
        m_rows.append(row);
    m_values[peer][row].push_back(value);
}

double Figures::median(const QString& row, Peer peer) const
{
    return percentile(m_values[peer].value(row), 50);
}

void Figures::print() const
{
    std::printf("%-40s %12s %12s %12s\n", "", "agent", "echo", "agent/echo");
    for (const QString& row : m_rows) {
        const double agent = median(row, Agent);
        const double echo = median(row, Echo);
        std::printf("%-40s %12s %12s %12.2f\n", qPrintable(row), qPrintable(number(agent)), qPrintable(number(echo)),
                    echo != 0 ? agent / echo : 0.0);
    }
}

double Figures::percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    // The rank is not interpolated: four values at 50 percent give rank 2, the third smallest.
    const size_t rank = std::min(values.size() - 1, values.size() * percent / 100);
    // Reorders the values, which is why they are taken as a copy.
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    return values[rank];
}
