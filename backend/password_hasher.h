// Password hashes (argon2id), slow on purpose: made and checked on a small pool of worker
// threads so that the event loop keeps serving while sign-ins are checked. The pool is
// bounded because each hash holds its cost's memory (64 MiB at the interactive cost).
// Waiting work is taken by the peer address it is for: first that of the address that asked
// for the least work in the last minute, so that a crowd of requests from some addresses
// delays another address by one hashing step at the most.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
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
    // Longer passwords are refused at sign-up and never match.
    static constexpr std::size_t maxPasswordBytes = 4096;

    // threads 0: half the cores, at most 4.
    explicit PasswordHasher(PasswordCost cost, int threads = 0);
    ~PasswordHasher();
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    // Tells whether the work is still wanted (its client is still there); empty: always.
    using Wanted = std::function<bool()>;

    // On a worker thread, in the turn of peer; the caller resumes on the thread that made the
    // hasher (all calls come from that thread). Work no longer wanted when its turn comes is
    // not done: its result is none.
    QCoro::Task<std::string> hash(std::string password, std::string peer = {});
    QCoro::Task<std::optional<bool>> matches(std::string hash, std::string password, std::string peer = {},
        Wanted wanted = {});

    // On the calling thread (any thread). hashNow gives "" when memory runs out.
    [[nodiscard]] static std::string hashNow(const std::string& password, PasswordCost cost);
    [[nodiscard]] static bool matchesNow(const std::string& hash, const std::string& password);

    [[nodiscard]] int threads() const { return _pool.maxThreadCount(); }

private:
    struct Job {
        std::function<void()> run;  // on a worker
        std::function<void()> drop; // on the owner's thread, instead of run
        Wanted wanted;
        std::uint64_t order = 0; // of arrival
    };
    struct Peer {
        std::deque<Job> waiting;
        std::deque<std::int64_t> asked; // when it asked for work, in the last minute
    };

    template <class T>
    QCoro::Task<std::optional<T>> onWorker(std::string peer, std::function<T()> work, Wanted wanted);
    // Starts waiting work while a worker is free.
    void startWaiting();
    void forgetIdlePeers(std::int64_t nowMs);

    PasswordCost _cost;
    int _running = 0;
    std::uint64_t _arrivals = 0;
    std::map<std::string, Peer> _peers;
    QElapsedTimer _clock;
    QObject _owner; // finished work is told on its thread
    QThreadPool _pool;
};

} // namespace lumro::backend
