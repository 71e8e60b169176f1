/*
 * Shows notices one at a time: _next() moves the front one into _text and starts the timer, whose
 * timeout runs the same dismiss() as a call from outside.
 */
#include "app/widgets/snack_bar_host.h"

namespace lumro {

SnackBarQueue::SnackBarQueue(QObject* parent) : QObject(parent)
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &SnackBarQueue::dismiss);
}

void SnackBarQueue::show(const QString& text, int durationMs)
{
    _queue.push_back(Notice{text, durationMs > 0 ? durationMs : 4000});
    if (!_showing) {
        _next();
    }
}

void SnackBarQueue::dismiss()
{
    if (!_showing) {
        return;
    }
    _timer.stop();
    _showing = false;
    // With another notice waiting, receivers see showing go false and then true again.
    Q_EMIT currentChanged();
    _next();
}

void SnackBarQueue::_next()
{
    if (_queue.empty()) {
        return;
    }
    const Notice notice = _queue.front();
    _queue.pop_front();
    _text = notice.text;
    _showing = true;
    _timer.start(notice.durationMs);
    Q_EMIT currentChanged();
}

} // namespace lumro
