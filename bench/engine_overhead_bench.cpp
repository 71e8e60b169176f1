// The pipeline engine's own overhead on one transcript's road: from a final transcript
// leaving the recognizer to the new mood's song reported as playing. The recognizer's time
// is not in it (the transcript is handed to the engine's decoded stream), the classifier
// answers at once (its initiative rule needs no request), and the players are fakes on
// virtual time, so fades and timers cost only the work they do. Also the longest single
// step of the event loop over the road.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/platform/event_loop.h"
#include "app/platform/logging.h"
#include "app/services/background_task_service_web.h"
#include "app/services/lumro_task_handler_core.h"
#include "tests/support/catalogue_rows.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/silent_speech_engine.h"
#include "tests/support/temp_preferences.h"

using namespace lumro;
using test::row;

namespace {

using Wall = std::chrono::steady_clock;

double msSince(Wall::time_point t)
{
    return std::chrono::duration<double, std::milli>(Wall::now() - t).count();
}

// A catalogue of 200 songs, half of them for a fight.
Value playlistData()
{
    Catalogue catalogue;
    for (int i = 0; i < 200; ++i) {
        const QString name = QStringLiteral("Track %1").arg(i);
        catalogue.songs.emplace_back(name, QStringLiteral("Artist"), name + QStringLiteral(".ogg"),
            name + QStringLiteral(" | Artist"), i % 2 ? row({"Fighting", "Unspecified"}) : row({"Casual", "Unspecified"}));
    }
    catalogue.ambiance.emplace_back(QStringLiteral("rain"), QStringLiteral("rain.ogg"),
        row({"Casual", "Fighting", "Unspecified"}));
    catalogue.images.emplace_back(QStringLiteral("inn.png"), QStringLiteral("inn.png"),
        row({"Casual", "Fighting", "Unspecified"}));
    return BackgroundTaskServiceWeb::playlistData(catalogue, {Scene::noScene()});
}

void BM_FinalTranscriptToNewSongPlaying(benchmark::State& state)
{
    Logger::setRootLevel(LogLevel::Warning);
    const auto previousPrint = setPrintHandler([](const QString&) {});
    test::TempPreferences preferences;
    const Value data = playlistData();
    double longestStep = 0;
    double total = 0;
    for (auto _ : state) {
        VirtualClock clock;
        test::FakeAudioPlayerFactory factory;
        AudioCoordinationProvider audio{factory, clock};
        bool newSongPlaying = false;
        bool fightingSong = false;

        TaskEngineCallbacks callbacks;
        bool armed = false;
        callbacks.sendToUi = [&](Value m) {
            if (const Value* song = value::find(m, "song"); armed && song && song->is_string()) {
                // Odd tracks are the fight's.
                const QString name = QString::fromStdString(song->get<std::string>()).section(QLatin1Char(' '), 1, 1);
                fightingSong = name.toInt() % 2 == 1;
            }
            if (const Value* s = value::find(m, "musicPlayerState"); s && *s == 2 && fightingSong) {
                newSongPlaying = true;
            }
        };
        callbacks.getData = [&data](QString) -> Task<Value> { co_return data; };
        LumroTaskHandlerCoreOptions options;
        options.audio = &audio;
        options.clock = &clock;
        options.asr.makeEngine = [] { return std::make_unique<test::SilentSpeechEngine>(); };
        options.asr.makeRecorder = [] { return std::unique_ptr<AudioRecorder>(); };
        options.asr.preferredMicrophone = []() -> Task<std::optional<PreferredMicrophone>> { co_return std::nullopt; };
        options.initializePrompts = []() -> Task<> { co_return; };
        options.makeJournal = [] { return std::unique_ptr<CueJournalService>(); };
        options.makeTrainingData = [] { return std::unique_ptr<LlmTrainingDataService>(); };
        options.loadAllScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{Scene::noScene()}; };
        options.loadActiveScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{}; };
        LumroTaskHandlerCore engine(std::move(callbacks), std::move(options));
        startDetached(engine.initialize());
        drainEventLoop();
        clock.advance(Millis(5000)); // the first song plays, the post-start steps end

        armed = true;
        const auto asr = ASRProvider::instanceOrNew();
        const Wall::time_point start = Wall::now();
        asr->decoded().send(DecodedTranscript{QStringLiteral("roll for initiative, the goblins attack"), true,
            QDateTime::currentDateTime()});
        Wall::time_point step = Wall::now();
        drainEventLoop();
        longestStep = std::max(longestStep, msSince(step));
        for (int i = 0; i < 1000 && !newSongPlaying; ++i) {
            step = Wall::now();
            clock.advance(Millis(10));
            longestStep = std::max(longestStep, msSince(step));
        }
        const double elapsed = msSince(start);
        total += elapsed;
        state.SetIterationTime(elapsed / 1000.0);
        if (!newSongPlaying) {
            state.SkipWithError("the new song never played");
            break;
        }
        startDetached(engine.dispose());
        drainEventLoop();
    }
    state.counters["road_ms"] =
        benchmark::Counter(total / double(std::max<benchmark::IterationCount>(1, state.iterations())));
    state.counters["longest_step_ms"] = longestStep;
    setPrintHandler(previousPrint);
}

} // namespace

BENCHMARK(BM_FinalTranscriptToNewSongPlaying)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
