#include "app/platform/event_loop.h"

#include <exception>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include "app/platform/uncaught_errors.h"

namespace lumro {

namespace {

struct Microtask {
    std::coroutine_handle<> resume;
    std::shared_ptr<const void> keepAlive;
    std::function<void()> fn;
};

// A vector read from next onwards keeps its capacity between drains: no allocation per item.
struct MicrotaskQueue {
    std::vector<Microtask> items;
    std::size_t next = 0;
    bool drainPosted = false; // a drain waits in the event loop's queue
    int running = 0;          // drains on the stack; they take items added meanwhile
};

MicrotaskQueue& microtasks()
{
    static auto* queue = new MicrotaskQueue; // never destroyed: usable during static destruction
    return *queue;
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
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(!app || QThread::currentThread() == app->thread(), "scheduleMicrotask", "not on the event loop's thread");
    q.items.push_back(std::move(task));
    // Without an application (the process is ending) nothing runs any more.
    if (app && !q.drainPosted && q.running == 0) {
        q.drainPosted = true;
        QMetaObject::invokeMethod(
            app,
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
    while (q.next < q.items.size()) {
        Microtask task = std::move(q.items[q.next++]);
        runOne(task);
        if (q.next >= 4096 && q.next * 2 >= q.items.size()) { // a long chain: drop what ran
            q.items.erase(q.items.begin(), q.items.begin() + static_cast<std::ptrdiff_t>(q.next));
            q.next = 0;
        }
    }
    q.items.clear();
    q.next = 0;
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
