// Password hashes (argon2id), slow on purpose: made and checked on a small pool of worker
// threads so that the event loop keeps serving while sign-ins are checked. The pool is
// bounded because each hash holds its cost's memory (64 MiB at the interactive cost).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <QThreadPool>

namespace lumro::backend {

struct PasswordCost {
    unsigned long long ops;
    std::size_t memory;
    static PasswordCost interactive();
    static PasswordCost minimal(); // tests only
};

class PasswordHasher {
public:
    // threads 0: half the cores, at most 4.
    explicit PasswordHasher(PasswordCost cost, int threads = 0);
    ~PasswordHasher();
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    // On a worker thread; the caller resumes on its own thread.
    QCoro::Task<std::string> hash(std::string password);
    QCoro::Task<bool> matches(std::string hash, std::string password);

    // On the calling thread (any thread). hashNow gives "" when memory runs out.
    [[nodiscard]] static std::string hashNow(const std::string& password, PasswordCost cost);
    [[nodiscard]] static bool matchesNow(const std::string& hash, const std::string& password);

    [[nodiscard]] int threads() const { return _pool.maxThreadCount(); }

private:
    template <class T>
    QCoro::Task<T> onWorker(std::function<T()> work);

    PasswordCost _cost;
    QThreadPool _pool;
};

} // namespace lumro::backend
