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

constexpr std::size_t maxPasswordBytes = 4096;
// How much nicer than the process the hashing threads run, so that the event loop comes
// first when they share a core (per thread on Linux).
constexpr int workerNiceness = 5;

void lowerThisThread()
{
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
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    _pool.setMaxThreadCount(threads > 0 ? threads : std::clamp(QThread::idealThreadCount() / 2, 1, 4));
}

PasswordHasher::~PasswordHasher()
{
    _pool.clear();
    _pool.waitForDone();
}

std::string PasswordHasher::hashNow(const std::string& password, PasswordCost cost)
{
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_argon2id_str(hash, password.data(), password.size(), cost.ops, cost.memory) != 0) {
        return {};
    }
    return hash;
}

bool PasswordHasher::matchesNow(const std::string& hash, const std::string& password)
{
    return !hash.empty() && password.size() <= maxPasswordBytes
        && crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

template <class T>
QCoro::Task<T> PasswordHasher::onWorker(std::function<T()> work)
{
    // The work cannot throw: both kinds report failure in their result.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    _pool.start([promise, work = std::move(work)] {
        lowerThisThread();
        promise->addResult(work());
        promise->finish();
    });
    co_return co_await future;
}

QCoro::Task<std::string> PasswordHasher::hash(std::string password)
{
    return onWorker<std::string>([password = std::move(password), cost = _cost] { return hashNow(password, cost); });
}

QCoro::Task<bool> PasswordHasher::matches(std::string hash, std::string password)
{
    return onWorker<bool>([hash = std::move(hash), password = std::move(password)] { return matchesNow(hash, password); });
}

} // namespace lumro::backend
