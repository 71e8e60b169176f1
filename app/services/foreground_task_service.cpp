/*
 * Connects the UI to the background engine service: messages go out through send, and the engine's
 * data stream comes back through one subscription to the current receiver. init sets up that
 * return path, while start reads the catalogue before it starts the engine. Both suspend, so each
 * checks the alive token after a wait before it touches members again. dispose and the destructor
 * end that token, which makes a start or init still waiting return quietly.
 */
#include "app/services/foreground_task_service.h"

#include "app/platform/image_cache.h"

namespace lumro {
namespace {

ForegroundTaskService* g_foregroundTasks = nullptr;

TaskBridgeSources& installedSources()
{
    // A function-local static is built on first use, so sources can be installed before anything
    // else here exists.
    static TaskBridgeSources sources;
    return sources;
}

// One picture into the cache; a failure is logged and ends only this one.
Task<> preloadOne(ImageCache& cache, Logger logger, QString imagePath)
{
    // Catching here keeps one failed picture from ending the loop in _preloadImages that waits for
    // the others.
    try {
        co_await cache.file(imagePath);
    } catch (...) {
        logger.warning(QStringLiteral("Failed to preload image %1: %2")
                           .arg(imagePath, describeException(std::current_exception())));
    }
}

} // namespace

// Members initialise in declaration order, so _readCatalogue is copied before sources is moved
// into the background service. Declaring _backgroundService ahead of it would copy from a
// moved-from object.
ForegroundTaskService::ForegroundTaskService(TaskBridgeSources sources, ImageCache& imageCache)
    : _readCatalogue(sources.readCatalogue), _imageCache(imageCache),
      _backgroundService(createBackgroundTaskServiceImpl(std::move(sources)))
{
}

ForegroundTaskService::~ForegroundTaskService()
{
    _alive.end();
}

ForegroundTaskService& ForegroundTaskService::instance()
{
    // The static is built once, from the sources installed by then; installing others later does
    // not change it. After setInstance(nullptr) the next call returns that same object again.
    if (!g_foregroundTasks) {
        static ForegroundTaskService service(installedSources(), ImageCache::instance());
        g_foregroundTasks = &service;
    }
    return *g_foregroundTasks;
}

ForegroundTaskService* ForegroundTaskService::existing()
{
    return g_foregroundTasks;
}

void ForegroundTaskService::installSources(TaskBridgeSources sources)
{
    installedSources() = std::move(sources);
}

void ForegroundTaskService::setInstance(ForegroundTaskService* service)
{
    g_foregroundTasks = service;
}

Task<> ForegroundTaskService::init(Receiver receiver, std::function<void()> stopped)
{
    _logger.info(QStringLiteral("Initializing ForegroundTaskService"));
    auto alive = _alive.guard();
    co_await _backgroundService->init();
    if (!alive) {
        co_return;
    }
    // Replaced only after the wait, so until then a repeated init leaves messages going to the
    // earlier receiver.
    _receiver = std::move(receiver);
    _stopped = std::move(stopped);
    if (!_dataSubscription.isActive()) {
        _dataSubscription =
            _backgroundService->dataStream().subscribe([this](const Value& message) { _onReceiveTaskData(message); });
    }
    _logger.info(QStringLiteral("Initializing complete."));
}

Task<> ForegroundTaskService::start()
{
    _logger.info(QStringLiteral("Starting foreground task service"));
    if (!_readCatalogue) {
        throw Exception("No catalogue source is installed");
    }
    auto alive = _alive.guard();
    // The local copy keeps the callable alive while its task runs, even if this service is
    // destroyed meanwhile.
    std::function<Task<Catalogue>()> read = _readCatalogue;
    Catalogue catalogue = co_await read();
    if (!alive) {
        co_return;
    }
    songs = std::move(catalogue.songs);
    ambiance = std::move(catalogue.ambiance);
    images = std::move(catalogue.images);
    // The list is passed by value, so a later start may replace images while this preload still
    // runs.
    startDetached(_preloadImages(*images));
    co_await _backgroundService->start();
    if (!alive) {
        co_return;
    }
    _logger.info(QStringLiteral("Foreground task service started successfully"));
}

void ForegroundTaskService::send(Value message)
{
    _backgroundService->send(std::move(message));
}

Task<> ForegroundTaskService::stop()
{
    auto alive = _alive.guard();
    std::exception_ptr error;
    try {
        co_await _backgroundService->stop();
    } catch (...) {
        // The failure is held back so that the stopped callback runs first, then passed on to the
        // caller.
        error = std::current_exception(); // the engine is gone all the same
    }
    if (alive && _stopped) {
        // Called through a copy, because the callback may itself call init or dispose, which
        // replace _stopped while it runs.
        std::function<void()> stopped = _stopped;
        stopped();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void ForegroundTaskService::dispose()
{
    // Ended first, so that an init still waiting cannot subscribe again after the cancel below.
    _alive.end();
    _dataSubscription.cancel();
    _receiver = {};
    _stopped = {};
    _backgroundService->dispose();
}

void ForegroundTaskService::_onReceiveTaskData(const Value& message)
{
    if (!_receiver) {
        return;
    }
    // A reader that fails on one message must not stop the ones after it.
    try {
        _receiver(message);
    } catch (...) {
        reportUncaughtError(std::current_exception());
    }
}

Task<> ForegroundTaskService::_preloadImages(std::vector<LumroImage> list)
{
    if (list.empty()) {
        co_return;
    }
    // A list of 3 preloads 3, a list of 12 only the first 5.
    const std::size_t n = std::min(list.size(), kPreloadedImages);
    _logger.info(QStringLiteral("Preloading %1 images before ASR\u2026").arg(n));
    auto alive = _alive.guard();
    // Each download gets its own logger copy and can report a failure without reaching into this
    // object.
    const Logger logger = _logger;
    std::vector<Task<>> downloads;
    downloads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        downloads.push_back(preloadOne(_imageCache, logger, list[i].imagePath));
    }
    for (Task<>& download : downloads) {
        co_await download;
    }
    if (alive) {
        _logger.info(QStringLiteral("Image preload complete"));
    }
}

} // namespace lumro
