/*
 * Runs argon2id work on a bounded thread pool and hands each result back to a coroutine waiting on
 * a future. A request becomes a job in its peer's queue, and a scheduling loop moves jobs into the
 * pool only while a worker is free, so the order is decided here and not by the pool. When a job
 * ends, a queued call to the owner's thread frees its slot and runs the loop again. The queues and
 * the running count are therefore touched on that one thread and need no lock.
 */
#include "backend/password_hasher.h"

#include <algorithm>

#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include <sodium.h>

#include <sys/resource.h>
#include <unistd.h>

namespace lumro::backend {

namespace {

// How much nicer than the process the hashing threads run, so that the event loop comes
// first when they share a core (per thread on Linux).
constexpr int workerNiceness = 5;
// How long work asked for by a peer counts against its next turn.
constexpr std::int64_t turnMemoryMs = 60000;
// Peers remembered before those without waiting or recent work are forgotten.
constexpr std::size_t rememberedPeers = 4096;

void lowerThisThread()
{
    // Being thread_local, this runs once per worker; without it, every job would add another 5 to
    // a reused thread's niceness.
    thread_local const bool lowered = [] {
        const auto tid = static_cast<id_t>(gettid());
        return setpriority(PRIO_PROCESS, tid, getpriority(PRIO_PROCESS, tid) + workerNiceness) == 0;
    }();
    (void)lowered;
}

} // namespace

PasswordCost PasswordCost::interactive()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimal()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

PasswordHasher::PasswordHasher(PasswordCost cost, int threads) : _cost(cost)
{
    // A repeated start returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    // Half the cores, kept within 1 to 4: 1 core gives 0 and so 1, 6 give 3, 16 give 8 and so 4.
    _pool.setMaxThreadCount(threads > 0 ? threads : std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    _clock.start();
}

PasswordHasher::~PasswordHasher()
{
    // Running jobs use this object, so they must end before its members go.
    _pool.clear();
    _pool.waitForDone();
}

std::string PasswordHasher::hashNow(const std::string& password, PasswordCost cost)
{
    char hash[crypto_pwhash_STRBYTES];
    // The text written holds the salt and the cost as well, which is why checking a password takes
    // no cost.
    if (crypto_pwhash_argon2id_str(hash, password.data(), password.size(), cost.ops, cost.memory) != 0) {
        return {};
    }
    return hash;
}

bool PasswordHasher::matchesNow(const std::string& hash, const std::string& password)
{
    // The length is tested first, so an overlong password costs no hashing.
    return !hash.empty() && password.size() <= PasswordHasher::maxPasswordBytes
        && crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The promise is shared because std::function needs copyable callables and QPromise can only be
// moved. A job taken from its queue gets either run or drop, never both, so the future receives
// one result.
template <class T>
QCoro::Task<std::optional<T>> PasswordHasher::onWorker(std::string peer, std::function<T()> work, Wanted wanted)
{
    // The work cannot throw: both kinds report failure in their result.
    auto promise = std::make_shared<QPromise<std::optional<T>>>();
    QFuture<std::optional<T>> future = promise->future();
    promise->start();
    Job job;
    job.run = [promise, work = std::move(work)] {
        promise->addResult(std::optional<T>(work()));
        promise->finish();
    };
    job.drop = [promise] {
        promise->addResult(std::optional<T>());
        promise->finish();
    };
    job.wanted = std::move(wanted);
    job.order = _arrivals++;
    if (_peers.size() >= rememberedPeers) {
        forgetIdlePeers(_clock.elapsed());
    }
    Peer& p = _peers[peer];
    p.asked.push_back(_clock.elapsed());
    p.waiting.push_back(std::move(job));
    startWaiting();
    co_return co_await future;
}

void PasswordHasher::forgetIdlePeers(std::int64_t nowMs)
{
    // A peer with waiting jobs is kept however old, so the map can grow past the bound.
    std::erase_if(_peers, [nowMs](const auto& entry) {
        const Peer& p = entry.second;
        return p.waiting.empty() && (p.asked.empty() || nowMs - p.asked.back() > turnMemoryMs);
    });
}

void PasswordHasher::startWaiting()
{
    const std::int64_t now = _clock.elapsed();
    while (_running < _pool.maxThreadCount()) {
        // The peer that asked for the least work lately; between equals, the oldest job.
        Peer* next = nullptr;
        for (auto& [address, p] : _peers) {
            // Times older than the window leave here, so the queue's size is the peer's count of
            // recent requests, those already done included.
            while (!p.asked.empty() && now - p.asked.front() > turnMemoryMs) {
                p.asked.pop_front();
            }
            if (p.waiting.empty()) {
                continue;
            }
            // With 30 recent requests from one peer and 1 from another, the second goes next, even
            // if its job arrived last.
            if (!next || p.asked.size() < next->asked.size()
                || (p.asked.size() == next->asked.size() && p.waiting.front().order < next->waiting.front().order)) {
                next = &p;
            }
        }
        if (!next) {
            return;
        }
        Job job = std::move(next->waiting.front());
        next->waiting.pop_front();
        // Asked only now, as the wish may have lapsed while waiting; a dropped job takes no slot,
        // and the loop picks again.
        if (job.wanted && !job.wanted()) {
            job.drop();
            continue;
        }
        ++_running;
        _pool.start([this, run = std::move(job.run)] {
            lowerThisThread();
            run();
            // Queued, so that the count changes on the owner's thread and not on this worker.
            QMetaObject::invokeMethod(
                &_owner,
                [this] {
                    --_running;
                    startWaiting();
                },
                Qt::QueuedConnection);
        });
    }
}

QCoro::Task<std::string> PasswordHasher::hash(std::string password, std::string peer)
{
    // Made before the co_await: a temporary in its expression is destroyed twice by this compiler.
    std::function<std::string()> work = [password = std::move(password), cost = _cost] { return hashNow(password, cost); };
    // No wanted test is passed, so this job is never dropped; an empty text means that hashing
    // failed.
    const std::optional<std::string> hash = co_await onWorker<std::string>(std::move(peer), std::move(work), Wanted());
    co_return hash.value_or(std::string());
}

// None means the check was skipped, which callers must keep apart from false, a password that does
// not match.
QCoro::Task<std::optional<bool>> PasswordHasher::matches(std::string hash, std::string password, std::string peer,
    Wanted wanted)
{
    return onWorker<bool>(
        std::move(peer), [hash = std::move(hash), password = std::move(password)] { return matchesNow(hash, password); },
        std::move(wanted));
}

} // namespace lumro::backend
