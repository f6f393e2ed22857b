/*
 * Draws frame masks from a generator that each thread keeps for itself, clock-seeded on first use.
 */
#include "MaskGenerator.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace {

QRandomGenerator& threadGenerator()
{
    thread_local QRandomGenerator generator(quint32(QDateTime::currentMSecsSinceEpoch()));
    return generator;
}

} // namespace

bool MaskGenerator::seed()
{
    threadGenerator().seed(quint32(QDateTime::currentMSecsSinceEpoch()));
    return true;
}

quint32 MaskGenerator::nextMask()
{
    quint32 mask = 0;
    // Draw 0 gives mask 0 and is drawn again; draw 1 gives 131076.
    while (mask == 0) {
        const int draw = int(threadGenerator().bounded(32768));
        mask = quint32(draw / 32767.0 * 4294967295.0);
    }
    return mask;
}
