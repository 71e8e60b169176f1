// The app's wiring over the real plugins on a headless engine: each client the services look
// up is installed and answers through its plugin, and nothing stays installed after it.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/app_wiring.h"
#include "app/helpers/helper_functions.h"
#include "app/platform/assets.h"
#include "app/platform/audio_recorder.h"
#include "app/platform/cloud.h"
#include "app/platform/url_launcher.h"
#include "app/platform/zstd.h"
#include "app/providers/asr_provider.h"
#include "app/providers/audio_coordination_provider.h"
#include "engine/lumro_engine.h"
#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "plugins/cloud_plugins.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/zstd_plugin.h"
#include "tests/support/run_task.h"

namespace lumro {

TEST(AppWiring, EveryClientIsInstalledOverItsPluginAndRemovedAfterwards)
{
    QTemporaryDir data; // the signed-in account's folder, through XDG_DATA_HOME
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const std::string assetsPath = LUMRO_ASSETS_DIR;
    LumroEngineProperties props{};
    props.assets_path = assetsPath.c_str();
    LumroEngineRef engine = LumroEngineCreateHeadless(&props);
    ASSERT_NE(engine, nullptr);
    const std::pair<void (*)(LumroPluginRegistrarRef), const char*> plugins[] = {
        {AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName},
        {CloudDocumentsPluginRegisterWithRegistrar, kCloudDocumentsPluginName},
        {CloudAuthPluginRegisterWithRegistrar, kCloudAuthPluginName},
        {CloudCorePluginRegisterWithRegistrar, kCloudCorePluginName},
        {CloudStoragePluginRegisterWithRegistrar, kCloudStoragePluginName},
        {AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName},
        {UrlLauncherPluginRegisterWithRegistrar, kUrlLauncherPluginName},
        {ZstdPluginRegisterWithRegistrar, kZstdPluginName},
    };
    for (const auto& [registerPlugin, name] : plugins) {
        registerPlugin(LumroEngineGetPluginRegistrar(engine, name));
    }
    {
        AppWiring wiring(*LumroEngineGetAppHost(engine));

        test::runTask(wiring.initializeCloud());
        EXPECT_FALSE(cloud::auth().currentUser().has_value());

        // The asset reader reads the engine's asset folder.
        EXPECT_TRUE(findAsset(QStringLiteral("assets/fonts/Inter-Regular.otf")).has_value());

        // The audio channels play over the installed player factory.
        test::runTask(AudioCoordinationProvider::instance().initialize());
        EXPECT_NE(AudioCoordinationProvider::instance().musicPlayer(), nullptr);

        // The speech front end lists the microphones through the recorder factory.
        const std::vector<InputDevice> microphones = test::runTask(ASRProvider::instanceOrNew()->listMicrophones());
        EXPECT_TRUE(std::any_of(microphones.begin(), microphones.end(),
            [](const InputDevice& d) { return d.id == QLatin1String("lumro_testmic"); }));

        // The zstd client the model preparation takes compressed models with.
        const QByteArray frame = QByteArray::fromHex("28b52ffd04582900006c756d726ffa8188e7");
        ASSERT_NE(zstd::client(), nullptr);
        EXPECT_EQ(test::runTask(zstd::client()->decompress(frame)), QByteArray("lumro"));

        // The URL launcher: a link the plugin refuses to open fails as callers expect.
        try {
            test::runTask(launchURL(QStringLiteral("file:///etc/hostname")));
            ADD_FAILURE() << "a file link was opened";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Could not launch URL: file:///etc/hostname");
        }
    }
    EXPECT_EQ(zstd::client(), nullptr);
    EXPECT_EQ(audio::makeRecorder(), nullptr);
    EXPECT_THROW((void)urls::launcher(), Exception);
    EXPECT_THROW((void)cloud::auth(), Exception);
    EXPECT_TRUE(assets::folder().isEmpty());
    LumroEngineDestroy(engine);
}

} // namespace lumro
