/*
 * Wraps the engine's C functions in C++ objects for the host and the plugins. A channel message
 * comes in through one static callback, whose user data is the channel's slot, and the slot's
 * handler answers through the message's response handle. An outgoing message that wants an answer
 * carries its reply along as user data. On the host side the library object makes a view
 * controller, which owns the C controller and a thin engine wrapper that only borrows its handle.
 */
#include "engine/engine_client.h"

#include <cstdio>

#include "common/reply_trampoline.h"

namespace lumro::engine {

void MessengerClient::onMessage(LumroMessengerRef messenger, const LumroPlatformMessage* message, void* userData)
{
    // The local shared_ptr keeps the running handler alive when it replaces or removes itself,
    // since setMessageHandler then drops the slot's own reference.
    std::shared_ptr<channels::BinaryMessageHandler> handler = static_cast<Slot*>(userData)->handler;
    if (!handler) {
        // The handle must be answered even with no handler left; size 0 tells the sender that the
        // message was not handled.
        LumroMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
        return;
    }
    // The message struct may be gone once this callback returns, while the reply may come later,
    // so the handle is copied out. The first response deletes the handle, hence answerOnce around
    // the lambda.
    LumroMessageResponseHandle* handle = message->response_handle;
    (*handler)(codec::ByteView(message->message, message->message_size),
        channels::answerOnce([messenger, handle](codec::ByteView reply) {
            LumroMessengerSendResponse(messenger, handle, reply.data(), reply.size());
        }));
}

MessengerClient::~MessengerClient()
{
    // The C side holds raw slot pointers, so the callbacks are removed before the map frees the
    // slots. The messenger must still exist here.
    for (const auto& [channel, slot] : _slots) {
        LumroMessengerSetCallback(_messenger, channel.c_str(), nullptr, nullptr);
    }
}

void MessengerClient::send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply)
{
    if (!reply) {
        LumroMessengerSend(_messenger, channel.c_str(), message.data(), message.size());
        return;
    }
    void* pending = channels::replyUserData(std::move(reply));
    // A false result means the C side did not take the reply and will not call the trampoline, so
    // pending is still ours to drop.
    if (!LumroMessengerSendWithReply(_messenger, channel.c_str(), message.data(), message.size(), channels::replyTrampoline,
            pending)) {
        channels::dropReplyUserData(pending);
    }
}

void MessengerClient::setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler)
{
    if (!handler) {
        LumroMessengerSetCallback(_messenger, channel.c_str(), nullptr, nullptr);
        if (auto it = _slots.find(channel); it != _slots.end()) {
            it->second->handler.reset();
        }
        return;
    }
    auto& slot = _slots[channel];
    if (!slot) {
        slot = std::make_unique<Slot>(Slot{_messenger, nullptr});
    }
    // The handler is in place before the callback is set, so a message that arrives at once finds
    // it. Storing a new shared_ptr leaves a call in progress on the old handler.
    slot->handler = std::make_shared<channels::BinaryMessageHandler>(std::move(handler));
    LumroMessengerSetCallback(_messenger, channel.c_str(), onMessage, slot.get());
}

PluginRegistrar::PluginRegistrar(LumroPluginRegistrarRef registrar)
    : _registrar(registrar), _messenger(std::make_shared<MessengerClient>(LumroPluginRegistrarGetMessenger(registrar)))
{
}

std::string PluginRegistrar::assetsPath() const
{
    const char* path = LumroPluginRegistrarGetAssetsPath(_registrar);
    return path ? path : "";
}

Project Project::fromFolder(const std::string& folder)
{
    Project p;
    p.assetsPath = folder + "/app_assets";
    p.icuDataPath = folder + "/icudtl.dat";
    p.aotLibraryPath = folder + "/app.so";
    return p;
}

namespace {

class NativeEngine final : public Engine {
public:
    explicit NativeEngine(LumroEngineRef engine) : _engine(engine) {}
    LumroPluginRegistrarRef registrarForPlugin(const std::string& name) override
    {
        return LumroEngineGetPluginRegistrar(_engine, name.c_str());
    }
    void reloadSystemFonts() override { LumroEngineReloadSystemFonts(_engine); }
    void setNextFrameCallback(std::function<void()> callback) override
    {
        // Stored before the C call, which gets only this object as user data; a callback still
        // waiting is replaced.
        _nextFrame = std::move(callback);
        LumroEngineSetNextFrameCallback(
            _engine,
            [](void* self) {
                auto* me = static_cast<NativeEngine*>(self);
                // The callback is moved out before it runs, so it can set the next one without
                // that being cleared afterwards.
                if (auto cb = std::exchange(me->_nextFrame, {})) {
                    cb();
                }
            },
            this);
    }

private:
    LumroEngineRef _engine;
    std::function<void()> _nextFrame;
};

class NativeViewController final : public ViewController {
public:
    explicit NativeViewController(LumroViewControllerRef controller) : _controller(controller)
    {
        if (LumroEngineRef e = LumroViewControllerGetEngine(controller)) {
            _engine = std::make_unique<NativeEngine>(e);
        }
    }
    // The controller goes in the destructor body, before _engine is destroyed as a member, because
    // the C engine may still hold the NativeEngine as its next-frame user data.
    ~NativeViewController() override { LumroViewControllerDestroy(_controller); }

    Engine* engine() override { return _engine.get(); }
    std::optional<std::uintptr_t> viewNativeWindow() override
    {
        LumroViewRef view = LumroViewControllerGetView(_controller);
        const std::uintptr_t window = view ? LumroViewGetNativeWindow(view) : 0;
        return window ? std::optional<std::uintptr_t>(window) : std::nullopt;
    }
    void forceRedraw() override { LumroViewControllerForceRedraw(_controller); }
    std::optional<std::intptr_t> handleTopLevelWindowProc(std::uintptr_t window, std::uint32_t message,
        std::uintptr_t wparam, std::intptr_t lparam) override
    {
        std::intptr_t result = 0;
        if (LumroViewControllerHandleTopLevelWindowProc(_controller, window, message, wparam, lparam, &result)) {
            return result;
        }
        return std::nullopt;
    }

private:
    LumroViewControllerRef _controller;
    std::unique_ptr<NativeEngine> _engine;
};

class NativeLibrary final : public EngineLibrary {
public:
    std::unique_ptr<ViewController> createViewController(int width, int height, const Project& project) override
    {
        // argv and props only point into project's strings, so project must not change until
        // LumroViewControllerCreate returns.
        std::vector<const char*> argv;
        for (const auto& a : project.entrypointArguments) {
            argv.push_back(a.c_str());
        }
        LumroEngineProperties props{};
        props.assets_path = project.assetsPath.c_str();
        props.icu_data_path = project.icuDataPath.c_str();
        props.aot_library_path = project.aotLibraryPath.c_str();
        props.entrypoint_argc = static_cast<int>(argv.size());
        props.entrypoint_argv = argv.data();
        LumroViewControllerRef controller = LumroViewControllerCreate(width, height, &props);
        if (!controller) {
            std::fprintf(stderr, "Failed to create view controller.\n");
            return nullptr;
        }
        return std::make_unique<NativeViewController>(controller);
    }
    unsigned dpiForMonitor(std::uintptr_t monitor) override { return LumroDesktopGetDpiForMonitor(monitor); }
    void resyncOutputStreams() override { LumroDesktopResyncOutputStreams(); }
};

} // namespace

EngineLibrary& EngineLibrary::native()
{
    static NativeLibrary library;
    return library;
}

} // namespace lumro::engine
