#include "app/platform/worker_thread.h"

#include <QCoreApplication>

namespace lumro {

WorkerThread::WorkerThread() : _thread([this] { loop(); }) {}

WorkerThread::~WorkerThread()
{
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        _jobs.clear();
    }
    _wake.notify_all();
    _thread.join();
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
        const std::lock_guard lock(_mutex);
        if (_stopping) {
            return;
        }
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void WorkerThread::settle()
{
    std::unique_lock lock(_mutex);
    _jobs.clear();
    _idle.wait(lock, [this] { return !_running; });
}

void WorkerThread::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_stopping) {
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
            _running = true;
        }
        job();
        job = nullptr; // what the job holds goes before it counts as ended
        {
            const std::lock_guard lock(_mutex);
            _running = false;
        }
        _idle.notify_all();
    }
}

} // namespace lumro
