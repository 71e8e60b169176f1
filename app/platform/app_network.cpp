/*
 * Keeps a shared list of live network managers so that each is deleted either by its owner's
 * destructor or by a routine run at the application object's end, whichever comes first. The
 * owner's QPointer turns null when the routine deletes its manager, so the destructor then has
 * nothing left to free.
 */
#include "app/platform/app_network.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QThread>

namespace lumro {
namespace {

std::mutex gMutex;
std::vector<QNetworkAccessManager*> gManagers; // every AppNetworkManager's, while it has one
bool gEndScheduled = false;                     // for the application object of now

// Run by the application object's destructor, on its thread: the managers of that thread go.
void endManagers()
{
    std::vector<QNetworkAccessManager*> ending;
    {
        const std::lock_guard lock(gMutex);
        // Cleared so that a manager made under a later application object schedules the routine
        // again.
        gEndScheduled = false;
        const auto others = std::stable_partition(gManagers.begin(), gManagers.end(),
            [](QNetworkAccessManager* m) { return m->thread() == QThread::currentThread(); });
        ending.assign(gManagers.begin(), others);
        gManagers.erase(gManagers.begin(), others);
    }
    // Deletion runs after the lock is released, so code it triggers can take gMutex without
    // deadlock.
    for (QNetworkAccessManager* m : ending) {
        delete m;
    }
}

} // namespace

AppNetworkManager::AppNetworkManager() : _manager(new QNetworkAccessManager())
{
    const std::lock_guard lock(gMutex);
    gManagers.push_back(_manager.data());
    // Without an application object nothing is scheduled yet; a later constructor's routine covers
    // this manager too.
    if (!gEndScheduled && QCoreApplication::instance()) {
        qAddPostRoutine(endManagers);
        gEndScheduled = true;
    }
}

AppNetworkManager::~AppNetworkManager()
{
    QNetworkAccessManager* manager = _manager.data();
    if (!manager) {
        return;
    }
    {
        const std::lock_guard lock(gMutex);
        gManagers.erase(std::remove(gManagers.begin(), gManagers.end(), manager), gManagers.end());
    }
    delete manager;
}

QNetworkAccessManager* AppNetworkManager::get() const
{
    return _manager.data();
}

} // namespace lumro
