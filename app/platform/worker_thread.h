// One background thread for blocking native work (the speech recognizer's decode): jobs run
// one at a time in the order they were queued, and each result is handed back through the
// event loop, so awaiters always resume on the loop's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/platform/async.h"
#include "app/platform/event_loop.h"

namespace lumro {

class WorkerThread {
public:
    WorkerThread();
    // Lets the running job finish, drops the queued ones and joins the thread.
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

    void loop();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    bool _running = false;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace lumro
