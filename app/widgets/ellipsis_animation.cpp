/*
 * Cycles the dot count on a periodic timer; _count % 3 + 1 turns 3 into 1, never 0.
 */
#include "app/widgets/ellipsis_animation.h"

namespace lumro {

EllipsisModel::EllipsisModel(Clock& clock, QObject* parent) : QObject(parent)
{
    _timer = clock.periodic(kStep, [this] {
        _count = _count % 3 + 1;
        Q_EMIT countChanged();
    });
}

EllipsisModel::~EllipsisModel()
{
    _timer.cancel();
}

} // namespace lumro
