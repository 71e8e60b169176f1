// The C++ client of the engine's C interface, compiled into the host and the plugins.
// The host talks to the engine through the abstract EngineLibrary (faked in tests);
// plugins reach their channels through PluginRegistrar.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/binary_messenger.h"
#include "engine/lumro_engine.h"

namespace lumro::engine {

// The host side of the channels over a C messenger.
class MessengerClient final : public channels::BinaryMessenger {
public:
    explicit MessengerClient(LumroMessengerRef messenger) : _messenger(messenger) {}
    MessengerClient(const MessengerClient&) = delete;
    MessengerClient& operator=(const MessengerClient&) = delete;
    ~MessengerClient() override;

    void send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply = {}) override;
    void setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler) override;

private:
    static void onMessage(LumroMessengerRef messenger, const LumroPlatformMessage* message, void* userData);
    // One slot per channel, kept until the client goes: a handler may replace itself while
    // it runs, so the C side's user data must stay valid.
    struct Slot {
        LumroMessengerRef messenger;
        std::shared_ptr<channels::BinaryMessageHandler> handler;
    };
    LumroMessengerRef _messenger;
    std::map<std::string, std::unique_ptr<Slot>> _slots;
};

// What a plugin gets at registration. Copies share one messenger client, which removes its
// handlers when the last copy goes.
class PluginRegistrar {
public:
    explicit PluginRegistrar(LumroPluginRegistrarRef registrar);

    [[nodiscard]] channels::BinaryMessenger& messenger() const { return *_messenger; }
    [[nodiscard]] std::string assetsPath() const;

    // The engine destroys the plugin when it shuts down.
    template <class P>
    void addPlugin(std::unique_ptr<P> plugin)
    {
        LumroPluginRegistrarAddPlugin(_registrar, plugin.release(), [](void* p) { delete static_cast<P*>(p); });
    }

private:
    LumroPluginRegistrarRef _registrar;
    std::shared_ptr<MessengerClient> _messenger;
};

// The project folder handed to the engine.
struct Project {
    std::string assetsPath;
    std::string icuDataPath;
    std::string aotLibraryPath;
    std::vector<std::string> entrypointArguments;

    // folder/app_assets, folder/icudtl.dat and folder/app.so.
    [[nodiscard]] static Project fromFolder(const std::string& folder);
};

class Engine {
public:
    virtual ~Engine() = default;
    [[nodiscard]] virtual LumroPluginRegistrarRef registrarForPlugin(const std::string& name) = 0;
    virtual void reloadSystemFonts() = 0;
    // One-shot: called on the UI thread after the next frame.
    virtual void setNextFrameCallback(std::function<void()> callback) = 0;
};

class ViewController {
public:
    virtual ~ViewController() = default;
    // Null when the engine or the view could not be made.
    [[nodiscard]] virtual Engine* engine() = 0;
    [[nodiscard]] virtual std::optional<std::uintptr_t> viewNativeWindow() = 0;
    virtual void forceRedraw() = 0;
    [[nodiscard]] virtual std::optional<std::intptr_t> handleTopLevelWindowProc(std::uintptr_t window, std::uint32_t message,
        std::uintptr_t wparam, std::intptr_t lparam) = 0;
};

class EngineLibrary {
public:
    virtual ~EngineLibrary() = default;
    // Null after a message on the error output when the engine cannot start.
    [[nodiscard]] virtual std::unique_ptr<ViewController> createViewController(int width, int height,
        const Project& project) = 0;
    [[nodiscard]] virtual unsigned dpiForMonitor(std::uintptr_t monitor) = 0;
    virtual void resyncOutputStreams() = 0;

    // The engine library behind the C interface.
    static EngineLibrary& native();
};

} // namespace lumro::engine
