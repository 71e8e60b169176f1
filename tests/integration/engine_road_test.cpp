// One spoken sentence's whole road through the engine on real parts: the bridge builds the
// engine, the speech library with the tiny generated Whisper-shaped model transcribes audio
// fed as "audioChunk" commands, lumro-backend's offline classifier answers, the mood turns
// to Fighting and the new mood's song plays through the real audio plugin into the null sink.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/platform/assets.h"
#include "app/platform/channel_clients.h"
#include "app/platform/http_client.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/sherpa_onnx_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/background_task_service_web.h"
#include "app/services/lumro_task_handler_core.h"
#include "app/services/remote_config_service.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_app.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"
#include "tests/support/speech_samples.h"
#include "tests/support/temp_preferences.h"
#include "tests/support/tone_wav.h"
#include "tests/support/wait_until.h"
#include "tests/support/qt_print.h"

using namespace lumro;
using test::waitUntil;

namespace {

// Copies a file, making its folder.
void place(const QString& from, const QString& to)
{
    // QFile::copy neither makes missing folders nor overwrites an existing target, so the folder
    // comes first and a second copy to the same place fails the assertion. That assertion leaves
    // only this function: the caller goes on with its next file, though the test is already marked
    // failed.
    QDir().mkpath(QFileInfo(to).absolutePath());
    ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString() << " -> " << to.toStdString();
}

// Two songs long enough to outlast the test, one for each mood, and one loop for both.
Catalogue toneCatalogue(const QString& assets)
{
    // The files land under the same relative paths that the catalogue entries below name, so
    // "calm" becomes tracks/calm.wav inside the assets folder.
    for (const auto& [name, frequency] : {std::pair{"calm", 440.0}, std::pair{"battle", 330.0}, std::pair{"hum", 110.0}}) {
        test::writeFile(assets + QStringLiteral("/tracks/%1.wav").arg(QString::fromLatin1(name)),
            test::wav(test::sine(22050, 60000, frequency), 22050));
    }
    // Each song is tagged with just one of the two moods besides Unspecified. A turn from Casual
    // to Fighting therefore leaves Battle as the only song that fits, which makes the expected
    // song certain.
    const Value casual = Value::parse(R"({"Casual": true, "Unspecified": true})");
    const Value fighting = Value::parse(R"({"Fighting": true, "Unspecified": true})");
    const Value both = Value::parse(R"({"Casual": true, "Fighting": true, "Unspecified": true})");
    Catalogue c;
    c.songs = {Song(QStringLiteral("Calm"), QStringLiteral("Tone"), QStringLiteral("tracks/calm.wav"),
                   QStringLiteral("calm"), casual),
        Song(QStringLiteral("Battle"), QStringLiteral("Tone"), QStringLiteral("tracks/battle.wav"), QStringLiteral("battle"),
            fighting)};
    c.ambiance = {Ambiance(QStringLiteral("hum"), QStringLiteral("tracks/hum.wav"), both)};
    c.images = {LumroImage(QStringLiteral("inn.png"), QStringLiteral("inn.png"), both)};
    return c;
}

// The speech library's model files already in place, so that the engine's preparation finds
// them and downloads nothing.
SherpaOnnxProviderOptions speechInPlace(const QString& folder)
{
    const QString model = folder + QStringLiteral("/generated");
    QDir().mkpath(model);
    // The script's output is used under plain names such as encoder.onnx. The copies below rename
    // it to what the variant settings list, giving support/sherpa_models/<version>/<encoder> and
    // its siblings.
    test::makeTinyWhisper(QStringLiteral(LUMRO_PYTHON), QStringLiteral(LUMRO_TINY_WHISPER_SCRIPT), model);
    SherpaOnnxProviderOptions options;
    options.libraryPath = QStringLiteral(LUMRO_SPEECH_LIBRARY);
    SherpaModelSettings& s = options.modelSettings;
    s.configuredVariant = QStringLiteral("small");
    // With this table empty there is no expected size to hold the tiny generated files against.
    s.expectedModelSizes.clear();
    s.supportDir = folder + QStringLiteral("/support");
    const WhisperModelVariant& small = s.whisperModelVariants.at(s.configuredVariant);
    const QString models = s.supportDir + QStringLiteral("/sherpa_models/");
    place(model + QStringLiteral("/encoder.onnx"), models + small.version + QLatin1Char('/') + small.encoder);
    place(model + QStringLiteral("/decoder.onnx"), models + small.version + QLatin1Char('/') + small.decoder);
    place(model + QStringLiteral("/tokens.txt"), models + small.version + QLatin1Char('/') + small.tokens);
    // The voice detection model sits beside the variant's version folder, not inside it.
    place(QStringLiteral(LUMRO_SILERO_MODEL), models + QStringLiteral("silero_vad/silero_vad.onnx"));
    return options;
}

} // namespace

// Declaration order matters throughout: locals are destroyed in reverse, so the bridge goes before
// the audio provider, the plugin channels, the backend functions and the catalogue that its
// factories hold by reference or pointer.
TEST(EngineRoad, SpokenInitiativeTurnsTheMoodToFightingAndPlaysItsSong)
{
    test::TempPreferences preferences; // no ask-before flags: a mood change applies at once
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    test::BackendProcess backend(dir.filePath(QStringLiteral("data")));
    ASSERT_TRUE(backend.start()) << backend.log().toStdString();
    test::CloudApp app(backend.base(), dir.filePath(QStringLiteral("account")));
    // Creating the account also signs it in, so a user is present before the engine's language
    // model provider is handed this auth client.
    test::runTask(app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("player@example.com"),
        QStringLiteral("secret-123")));
    QtHttpClient http;
    BackendFunctions functions(backend.base(), http);
    RemoteConfigService prompts(loadAssetText, &functions);

    const QString assets = dir.filePath(QStringLiteral("assets"));
    const Catalogue catalogue = toneCatalogue(assets);
    // The plugin is given the temporary assets folder, where the catalogue's tones were just
    // written.
    test::PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, assets.toStdString());
    ChannelAudioPlayerFactory players(borrowedMessenger(channels.app()));
    AudioCoordinationProvider audio(players);

    LumroTaskHandlerCoreOptions options;
    options.audio = &audio;
    const SherpaOnnxProviderOptions speech = speechInPlace(dir.filePath(QStringLiteral("speech")));
    // The options are captured by value, so the lambda does not depend on the local variable, and
    // each call builds a new provider from the same settings.
    options.asr.makeEngine = [speech] { return std::make_unique<SherpaOnnxProvider>(speech); };
    // No recorder is made: the only audio in this test is what the "audioChunk" commands carry.
    options.asr.makeRecorder = [] { return std::unique_ptr<AudioRecorder>(); };
    options.asr.preferredMicrophone = []() -> Task<std::optional<PreferredMicrophone>> { co_return std::nullopt; };
    options.makeLlmProvider = [&] {
        return std::make_unique<LLMProvider>(LLMProvider::Options{&functions, &app.cloud->auth, &prompts, nullptr});
    };
    options.initializePrompts = [&prompts] { return prompts.initialize(); };
    // The journal and the training records have their own integration test.
    options.makeJournal = [] { return std::unique_ptr<CueJournalService>(); };
    options.makeTrainingData = [] { return std::unique_ptr<LlmTrainingDataService>(); };
    // The same loader serves all three places that ask for scenes, so they agree on a list holding
    // just the "no scene" entry.
    const auto scenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{Scene::noScene()}; };
    options.loadAllScenes = scenes;
    options.loadActiveScenes = scenes;

    BackgroundTaskServiceWeb bridge(TaskBridgeSources{[&catalogue]() -> Task<Catalogue> { co_return catalogue; }, scenes,
        LumroTaskHandlerCore::factory(options)});
    std::vector<Value> sent;
    // Declared after the vector, so the subscription is destroyed before the storage its callback
    // fills.
    const Subscription fromEngine = bridge.dataStream().subscribe([&sent](const Value& m) { sent.push_back(m); });
    // The index of the first message with key (holding v unless v is null); sent.size() when none.
    const auto first = [&sent](const char* key, const Value& v) {
        const auto at = std::find_if(sent.begin(), sent.end(),
            [&](const Value& m) { return m.contains(key) && (v.is_null() || m[key] == v); });
        return static_cast<std::size_t>(at - sent.begin());
    };
    const auto has = [&](const char* key, const Value& v) { return first(key, v) < sent.size(); };
    const auto playing = [&audio](const char* file) {
        // The player may still be null, and playing alone proves little because the calm song is
        // already playing when the battle song is awaited. Hence the path is compared as well.
        const auto* music = audio.musicPlayer();
        return music && music->state() == PlayerState::playing
            && music->currentPath() == QStringLiteral("tracks/%1").arg(QString::fromLatin1(file));
    };

    test::runTask(bridge.init());
    test::runTask(bridge.start());
    ASSERT_TRUE(bridge.isReady());
    // Waiting for either outcome ends the wait as soon as loading fails, instead of using up the
    // whole timeout. The next assertion then tells the two apart.
    ASSERT_TRUE(waitUntil([&] { return has("asrReady", true) || has("asrFailed", true); }, 60000));
    ASSERT_TRUE(has("asrReady", true)) << "the speech models in place did not load";
    ASSERT_TRUE(waitUntil([&] { return playing("calm.wav"); })) << "the first song never played";
    ASSERT_TRUE(has("song", Value()));
    // Indexing is valid because the assertion above proved that a "song" message exists; otherwise
    // first would return sent.size().
    EXPECT_EQ(sent[first("song", Value())]["song"], "calm") << "the first song is the calm one";

    bridge.send(Value::parse(R"({"listen": true})"));
    // The silence after the words gives voice detection an end of speech to find.
    const QByteArray pcm =
        test::silencePcm16(1) + test::speakPcm16(test::kTinyWhisperText, dir.path()) + test::silencePcm16(2);
    // An even step keeps every 16-bit sample whole within one chunk. The last chunk may be
    // shorter: 7000 bytes would go out as 3200, 3200 and 600. Base64 lets the raw bytes travel as
    // a text value.
    for (qsizetype at = 0; at < pcm.size(); at += 3200) {
        Value chunk = Value::object();
        chunk["audioChunk"] = pcm.mid(at, 3200).toBase64().toStdString();
        bridge.send(std::move(chunk));
    }

    ASSERT_TRUE(waitUntil([&] { return has("decoded", Value()); }, 60000)) << "nothing was transcribed";
    // Taken as a copy, since later messages are appended to the vector and may move its elements.
    const Value decoded = sent[first("decoded", Value())]["decoded"];
    EXPECT_EQ(decoded["transcript"], test::kTinyWhisperText.toStdString());
    EXPECT_EQ(decoded["isFinal"], true);

    ASSERT_TRUE(waitUntil([&] { return has("mood", moodIndex(GameMood::Fighting)); }, 30000)) << backend.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return playing("battle.wav"); }, 30000)) << "the new mood's song never played";
    // In this order: the transcript, the mood, the new song.
    EXPECT_LT(first("decoded", Value()), first("mood", moodIndex(GameMood::Fighting)));
    // Were the battle song never announced, first would give sent.size() and this comparison would
    // still pass; the check on the next line rules that out.
    EXPECT_LT(first("mood", moodIndex(GameMood::Fighting)), first("song", "battle"));
    EXPECT_TRUE(has("song", "battle"));
    EXPECT_EQ(audio.musicPlayerStateNotifier.value(), PlayerState::playing);

    // The engine stops while the audio provider it uses is still intact, and only then are the
    // players let go, with the plugin channels still alive.
    test::runTask(bridge.stop());
    test::runTask(audio.initialize()); // disposes both channels
}
