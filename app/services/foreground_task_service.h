// The UI end of the message bridge: senders hand messages to it, and every engine message
// goes to the receiver that init was given (AppState's reader).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/catalogue.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/services/background_task_service_web.h"
#include "common/value.h"

namespace lumro {

class ImageCache;

// Hands one message (a map) to the engine; delivery happens later, in sending order.
class TaskMessageSender {
public:
    virtual ~TaskMessageSender() = default;
    virtual void send(Value message) = 0;
};

class ForegroundTaskService final : public TaskMessageSender {
public:
    using Receiver = std::function<void(const Value& message)>;

    // Pictures preloaded into the cache at each start.
    static constexpr std::size_t kPreloadedImages = 5;

    ForegroundTaskService(TaskBridgeSources sources, ImageCache& imageCache);
    ~ForegroundTaskService() override;
    ForegroundTaskService(const ForegroundTaskService&) = delete;
    ForegroundTaskService& operator=(const ForegroundTaskService&) = delete;

    // The process-wide bridge, made on first use from the sources installSources() gave
    // and the process-wide image cache, unless setInstance() replaced it.
    static ForegroundTaskService& instance();
    // Called once by the app's entry point, before the first instance().
    static void installSources(TaskBridgeSources sources);
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(ForegroundTaskService* service);

    // Starts the bridge's UI end; engine messages go to receiver, each after the engine's
    // step and never twice: a repeated init (a new sign-in) keeps the one subscription and
    // only replaces the receiver. stopped runs at the end of every stop, once the engine is
    // gone: a reply it still owed will not come.
    Task<> init(Receiver receiver, std::function<void()> stopped = {});
    // Reads the catalogue (kept in songs, ambiance, images), starts preloading the first
    // pictures without waiting, then starts the bridge and its engine.
    Task<> start();
    void send(Value message) override;
    Task<> stop();
    // The program's end: the engine is disposed at once and nothing more reaches the receiver.
    void dispose();

    // The process-wide bridge when one was made (or set), else null.
    [[nodiscard]] static ForegroundTaskService* existing();

    [[nodiscard]] BackgroundTaskServiceWeb& backgroundService() { return *_backgroundService; }

    // The catalogue the last start read; none before the first.
    std::optional<std::vector<Song>> songs;
    std::optional<std::vector<Ambiance>> ambiance;
    std::optional<std::vector<LumroImage>> images;

private:
    void _onReceiveTaskData(const Value& message);
    Task<> _preloadImages(std::vector<LumroImage> list);

    Logger _logger{QStringLiteral("ForegroundTaskService")};
    std::function<Task<Catalogue>()> _readCatalogue;
    ImageCache& _imageCache;
    std::unique_ptr<BackgroundTaskServiceWeb> _backgroundService;
    Subscription _dataSubscription;
    Receiver _receiver;
    std::function<void()> _stopped;
    AliveToken _alive;
};

} // namespace lumro
