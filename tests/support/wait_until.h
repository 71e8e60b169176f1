// Runs the event loop until a condition holds, for tests on real time or real I/O.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace lumro::test {

// Runs the event loop until done() holds; false when limit passed first (a guard against
// hanging, not a speed check).
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace lumro::test
