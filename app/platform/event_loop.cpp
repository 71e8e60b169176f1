#include "app/platform/event_loop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QThread>

namespace lumro {

void postToEventLoop(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(app, "postToEventLoop", "no QCoreApplication");
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void drainEventLoop()
{
    // Deferred deletes need their own flag; queued calls come through sendPostedEvents.
    for (int round = 0; round < 1000; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!QCoreApplication::instance()->thread()->eventDispatcher()
            || !QCoreApplication::instance()->thread()->eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
            break;
        }
    }
}

} // namespace lumro
