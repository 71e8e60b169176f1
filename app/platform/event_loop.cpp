#include "app/platform/event_loop.h"

#include <deque>
#include <exception>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include "app/platform/async.h"

namespace lumro {

namespace {

struct Microtask {
    std::coroutine_handle<> resume;
    std::shared_ptr<const void> keepAlive;
    std::function<void()> fn;
};

struct MicrotaskQueue {
    std::deque<Microtask> items;
    bool drainPosted = false; // a drain waits in the event loop's queue
    int running = 0;          // drains on the stack; they take items added meanwhile
};

MicrotaskQueue& microtasks()
{
    static MicrotaskQueue queue;
    return queue;
}

void runOne(Microtask& task)
{
    if (task.resume) {
        task.resume.resume();
        return;
    }
    try {
        task.fn();
    } catch (...) {
        reportUncaughtError(std::current_exception());
    }
}

void enqueue(Microtask task)
{
    MicrotaskQueue& q = microtasks();
    Q_ASSERT_X(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(),
        "scheduleMicrotask", "not on the event loop's thread");
    q.items.push_back(std::move(task));
    if (!q.drainPosted && q.running == 0) {
        q.drainPosted = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                microtasks().drainPosted = false;
                runMicrotasks();
            },
            Qt::QueuedConnection);
    }
}

} // namespace

void postToEventLoop(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(app, "postToEventLoop", "no QCoreApplication");
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void scheduleMicrotask(std::function<void()> fn)
{
    enqueue(Microtask{{}, {}, std::move(fn)});
}

void scheduleResume(std::coroutine_handle<> handle, std::shared_ptr<const void> keepAlive)
{
    enqueue(Microtask{handle, std::move(keepAlive), {}});
}

void runMicrotasks()
{
    MicrotaskQueue& q = microtasks();
    ++q.running;
    while (!q.items.empty()) {
        Microtask task = std::move(q.items.front());
        q.items.pop_front();
        runOne(task);
    }
    --q.running;
}

void drainEventLoop()
{
    // Deferred deletes need their own flag; queued calls come through sendPostedEvents.
    for (int round = 0; round < 1000; ++round) {
        runMicrotasks();
        QCoreApplication::sendPostedEvents(nullptr, 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        runMicrotasks();
        if (!QCoreApplication::instance()->thread()->eventDispatcher()
            || !QCoreApplication::instance()->thread()->eventDispatcher()->processEvents(QEventLoop::AllEvents)) {
            break;
        }
    }
    runMicrotasks();
}

} // namespace lumro
