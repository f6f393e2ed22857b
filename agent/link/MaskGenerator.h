#pragma once

#include <QMaskGenerator>

// Masks of the frames the agent sends: one of 32767 evenly spread non-zero values, drawn from
// a pseudo-random generator of the calling thread.
class MaskGenerator : public QMaskGenerator
{
    Q_OBJECT

public:
    MaskGenerator() = default;

    // Seeds the thread's generator with the low 32 bits of the time in ms since the epoch.
    bool seed() override;
    quint32 nextMask() override;
};
