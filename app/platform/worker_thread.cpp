/*
 * Runs queued functions on a background thread that sleeps until a job or the stop flag appears.
 * Queue, flags and mutex sit in a block that the thread co-owns, so it can finish its last job
 * after the object is gone. Destruction and settle both discard the jobs that have not begun.
 */
#include "app/platform/worker_thread.h"

#include <QCoreApplication>

namespace lumro {

WorkerThread::WorkerThread() : _thread([shared = _shared] { loop(shared); }) {}

WorkerThread::~WorkerThread()
{
    {
        const std::lock_guard lock(_shared->mutex);
        _shared->stopping = true;
        _shared->jobs.clear();
    }
    _shared->wake.notify_all();
    if (std::this_thread::get_id() == _maker) {
        _thread.join();
    } else {
        _thread.detach();
    }
}

void WorkerThread::deliver(std::function<void()> fn)
{
    if (QCoreApplication::instance()) {
        postToEventLoop(std::move(fn));
    }
}

void WorkerThread::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(_shared->mutex);
        if (_shared->stopping) {
            return;
        }
        _shared->jobs.push_back(std::move(job));
    }
    _shared->wake.notify_one();
}

// Must not be called from a job: that job's own running flag would keep it waiting forever.
void WorkerThread::settle()
{
    std::unique_lock lock(_shared->mutex);
    _shared->jobs.clear();
    _shared->idle.wait(lock, [this] { return !_shared->running; });
}

void WorkerThread::loop(const std::shared_ptr<Shared>& shared)
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&shared] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->stopping) {
                return;
            }
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            // Set under the same lock as the pop, so settle cannot find nothing running while a
            // job is already in hand.
            shared->running = true;
        }
        job();
        job = nullptr; // what the job holds goes before it counts as ended
        {
            const std::lock_guard lock(shared->mutex);
            shared->running = false;
        }
        shared->idle.notify_all();
    }
}

} // namespace lumro
