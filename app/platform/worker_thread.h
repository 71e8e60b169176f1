// One background thread for blocking native work (the speech recognizer's decode): jobs run
// one at a time in the order they were queued, and each result is handed back through the
// event loop, so awaiters always resume on the loop's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/async.h"
#include "app/platform/event_loop.h"

namespace lumro {

class WorkerThread {
public:
    WorkerThread();
    // Drops the queued jobs. On the thread that made the worker it lets the running job finish
    // and joins the thread; elsewhere (the process ending on a renderer's thread when its
    // display went) it waits for nothing: the thread ends by itself after its job.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Queues job; its result (or its exception) arrives on the event loop. Pass a named
    // std::function (std::move(job)): g++ 12 destroys a lambda converted to the parameter
    // inside a co_await expression twice.
    template <class T>
    Task<T> run(std::function<T()> job)
    {
        Completer<T> result;
        post([result, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    job();
                    deliver([result]() mutable { result.complete(); });
                } else {
                    deliver([result, value = job()]() mutable { result.complete(std::move(value)); });
                }
            } catch (...) {
                deliver([result, error = std::current_exception()]() mutable { result.fail(error); });
            }
        });
        if constexpr (std::is_void_v<T>) {
            co_await result;
        } else {
            co_return co_await result;
        }
    }

    // Queues job without a result (it must not throw).
    void post(std::function<void()> job);

    // Drops the queued jobs and waits until the running one (if any) has ended. Jobs queued
    // later run as before.
    void settle();

private:
    // Hands fn to the event loop; dropped when the application has already gone.
    static void deliver(std::function<void()> fn);

    // What the thread shares with this object: it outlives a worker that did not wait.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        bool running = false;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    static void loop(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    std::thread::id _maker = std::this_thread::get_id();
    std::thread _thread;
};

} // namespace lumro
