/*
 * Checks the code that screens speech model files and the native speech library before use, and
 * the thread that native jobs run on. Helper functions encode small ONNX files by hand as
 * protobuf, a fixture writes them to a temporary directory, and the tests pass their paths to the
 * reader and the checkers. A checker refuses a file by throwing, which the fixture turns into text
 * so that tables of cases can compare it. The worker tests stand apart: they cover job order,
 * results and exceptions coming back to the caller, and destruction while a job still runs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <QFile>
#include <QTemporaryDir>

#include "app/platform/onnx_model_info.h"
#include "app/platform/sherpa_onnx_api.h"
#include "app/platform/sherpa_onnx_checks.h"
#include "app/platform/worker_thread.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// Just enough protobuf to write ONNX model headers.
QByteArray varint(quint64 v)
{
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 3000
    // becomes B8 17. The loop tests at its end so that 0 still yields one byte.
    QByteArray out;
    do {
        char byte = char(v & 0x7f);
        v >>= 7;
        if (v) {
            byte = char(byte | 0x80);
        }
        out.append(byte);
    } while (v);
    return out;
}
QByteArray field(int number, const QByteArray& payload)
{
    // The tag is the field number shifted left by 3 with wire type 2, meaning a length and that
    // many bytes follow; field 14 gives 114. Strings and nested messages are both written this
    // way.
    return varint(quint64(number) << 3 | 2) + varint(quint64(payload.size())) + payload;
}
QByteArray intField(int number, quint64 value)
{
    // Wire type 0 leaves the low three bits clear and has no length: the value's varint follows
    // the tag directly.
    return varint(quint64(number) << 3) + varint(value);
}

// Nests the messages from the inside out, because a field's length must be known before its
// payload is written. Tensor names go into the graph (inputs in field 11, outputs in 12), metadata
// pairs into field 14 of the model, after the graph, so a reader has to step over the graph
// correctly to find them.
QByteArray onnxModel(const std::vector<std::pair<QByteArray, QByteArray>>& metadata, const QList<QByteArray>& inputs,
    const QList<QByteArray>& outputs)
{
    // Filler that a reader must skip to reach the names. The 3000 bytes need a two-byte length, so
    // a reader that takes lengths as single bytes loses its place.
    QByteArray graph = field(1, field(1, "node-bytes-skipped")) + field(5, QByteArray(3000, '\x07'));
    for (const auto& name : inputs) {
        graph += field(11, field(1, name) + field(2, "type"));
    }
    for (const auto& name : outputs) {
        graph += field(12, field(1, name));
    }
    QByteArray model = intField(1, 8) + field(2, "test") + field(7, graph) + intField(5, 1);
    for (const auto& [key, value] : metadata) {
        model += field(14, field(1, key) + field(2, value));
    }
    return model;
}

// A full set for an English-only model, which the checks accept as it stands. The failing cases
// change or remove one key of a good set, so each error has a single cause.
std::vector<std::pair<QByteArray, QByteArray>> whisperMetadata()
{
    return {{"n_mels", "80"}, {"n_text_layer", "1"}, {"n_text_ctx", "32"}, {"n_text_state", "4"}, {"n_vocab", "12"},
        {"sot", "0"}, {"eot", "1"}, {"blank_id", "2"}, {"no_speech", "3"}, {"translate", "4"}, {"transcribe", "5"},
        {"is_multilingual", "0"}, {"no_timestamps", "6"}, {"sot_sequence", "0"}};
}

class SpeechFiles : public ::testing::Test {
protected:
    // Writing the same name again replaces the old content, which lets the tables of cases reuse
    // one path. The QFile is destroyed on return, so the bytes are flushed and the file closed
    // before the caller opens it.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Gives the message of what fn throws, or an empty string when it returns normally, so
    // emptiness stands for acceptance in the tests below.
    QString error(const std::function<void()>& fn)
    {
        try {
            fn();
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }
    QString decoder()
    {
        return write("dec.onnx", onnxModel({}, {"tokens", "k", "v", "ck", "cv", "offset"}, {"logits", "k2", "v2"}));
    }
    // Besides an ordinary line this has a CRLF ending and a line with an id alone, both of which
    // checkTokensFile accepts.
    QString tokens() { return write("tokens.txt", "cm9sbA== 7\nIGZvcg== 8\r\n9\n"); }

    QTemporaryDir dir;
};

TEST(SpeechLibraryLoader, RefusesAMissingFileAnotherVersionAndMissingFunctions)
{
    const struct {
        QString path;
        QString error;
    } cases[] = {
        {"/nonexistent/libsherpa-onnx-c-api.so",
            "Exception: Cannot open the speech library /nonexistent/libsherpa-onnx-c-api.so"},
        {LUMRO_FAKE_SPEECH_old,
            QString("Exception: Speech library %1 has version \"1.12.0\"; this program needs version 1.13.4")
                .arg(LUMRO_FAKE_SPEECH_old)},
        {LUMRO_FAKE_SPEECH_bare,
            QString("Exception: Speech library %1 lacks the function SherpaOnnxGetGitSha1").arg(LUMRO_FAKE_SPEECH_bare)},
    };
    for (const auto& c : cases) {
        try {
            (void)sherpa::loadApi(c.path);
            ADD_FAILURE() << "loaded " << c.path.toStdString();
        } catch (const Exception& e) {
            // Only the start is compared, so the loader may add details after the expected text.
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(c.error)) << e.what();
        }
    }
}

TEST_F(SpeechFiles, ModelInfoReadsMetadataAndGraphNamesAndRejectsOtherFiles)
{
    // The keys are written out of order on purpose of no kind: the reader returns a sorted map, so
    // the expected value lists model_type first.
    const QString path = write("m.onnx", onnxModel({{"sot", "50258"}, {"model_type", "whisper"}}, {"mel"}, {"k", "v"}));
    const OnnxModelInfo info = readOnnxModelInfo(path);
    EXPECT_EQ(info.metadata, (std::map<QString, QString>{{"model_type", "whisper"}, {"sot", "50258"}}));
    EXPECT_EQ(info.inputs, QStringList{"mel"});
    EXPECT_EQ(info.outputs, (QStringList{"k", "v"}));

    // A web page saved as a model, an empty file, and a model cut off after 40 bytes: its graph
    // field announces 3025 bytes and only 29 of them follow.
    for (const QByteArray& junk : {QByteArray("<html>404 Not Found</html>"), QByteArray(), onnxModel({}, {}, {}).left(40)}) {
        const QString bad = write("bad.onnx", junk);
        EXPECT_TRUE(error([&] {
            (void)readOnnxModelInfo(bad);
        }).startsWith("Exception: " + bad + " is not a valid ONNX model"));
    }
}

TEST_F(SpeechFiles, WhisperChecksCatchWhatWouldEndTheProcess)
{
    const auto with = [](std::vector<std::pair<QByteArray, QByteArray>> meta, const QByteArray& key,
                          const QByteArray& value) {
        // The old entry goes first, or the file would hold the key twice. A null value then means
        // removal only: taking no_speech out leaves 13 of the 14 pairs.
        std::erase_if(meta, [&](const auto& kv) { return kv.first == key; });
        if (!value.isNull()) {
            meta.emplace_back(key, value);
        }
        return meta;
    };
    // Two language tokens stand against two language codes. The "lists differ" case leaves one
    // code for the two tokens, and "no lists" removes the codes altogether.
    auto multilingual = with(with(with(with(whisperMetadata(), "is_multilingual", "1"), "sot_sequence", "0,9,5"),
                                 "all_language_tokens", "9,10"),
        "all_language_codes", "en,de");
    const struct {
        const char* label;
        std::vector<std::pair<QByteArray, QByteArray>> meta;
        QString language;
        QString error; // "" = accepted
    } cases[] = {
        {"english", whisperMetadata(), "xx", ""}, // English-only models ignore the language
        {"missing key", with(whisperMetadata(), "no_speech", QByteArray()), "", "metadata \"no_speech\" is missing"},
        {"negative", with(whisperMetadata(), "n_text_ctx", "-1"), "", "\"n_text_ctx\" is not a non-negative integer"},
        {"no start tokens", with(whisperMetadata(), "sot_sequence", QByteArray()), "", "\"sot_sequence\" is missing"},
        {"multilingual", multilingual, "de", ""},
        {"detect", multilingual, "", ""},
        {"unknown language", multilingual, "xx", "Exception: Language \"xx\" is not supported by the speech model"},
        {"case matters", multilingual, "DE", "Language \"DE\" is not supported"},
        {"lists differ", with(multilingual, "all_language_codes", "en"), "de", "language tokens and codes do not match"},
        {"no lists", with(multilingual, "all_language_codes", QByteArray()), "de", "needs \"all_language_tokens\""},
    };
    // The decoder and tokens files are valid and stay the same for all the cases, so a refusal can
    // only come from the encoder's metadata or the language.
    const QString dec = decoder();
    const QString tok = tokens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString enc = write("enc.onnx", onnxModel(c.meta, {"mel"}, {"k", "v"}));
        const QString got = error([&] { sherpa::checkWhisperModel(enc, dec, tok, c.language); });
        if (c.error.isEmpty()) {
            EXPECT_EQ(got, QString());
        } else {
            EXPECT_TRUE(got.contains(c.error)) << got.toStdString();
        }
    }
    const QString enc = write("enc.onnx", onnxModel(whisperMetadata(), {"mel"}, {"k", "v"}));
    // Here the encoder is the good one and the decoder is short: it has one input where decoder()
    // writes six.
    const QString shortDecoder = write("d2.onnx", onnxModel({}, {"tokens"}, {"logits"}));
    EXPECT_TRUE(error([&] { sherpa::checkWhisperModel(enc, shortDecoder, tok, ""); }).contains("six inputs"));
}

TEST_F(SpeechFiles, TokensFilesTheLibraryCannotParseAreRefused)
{
    // One good line does not excuse the rest: the file with a blank line between two valid ones is
    // refused.
    const struct {
        QByteArray content;
        bool ok;
    } cases[] = {
        {"cm9sbA== 7\nIGZvcg== 8\n", true},
        {"cm9sbA== 7\r\n12\n", true},  // CR and a line with the id only
        {"cm9sbA== 7 extra\n", false}, // three fields
        {"r\xc3\xb6ll 7\n", false},    // not base64
        {"cm9sbA== 7\n\nIGZvcg== 8\n", false},
        {"cm9sbA== seven\n", false},
    };
    for (const auto& c : cases) {
        const QString path = write("t.txt", c.content);
        EXPECT_EQ(error([&] { sherpa::checkTokensFile(path); }).isEmpty(), c.ok) << c.content.toStdString();
    }
}

TEST_F(SpeechFiles, SileroChecksAcceptTheKnownTensorNamesOnly)
{
    // Inputs and outputs both count. The fourth case differs from the first only in "out" for
    // "output", and the fifth pairs the outputs of the third with an unknown input.
    const struct {
        QList<QByteArray> inputs, outputs;
        bool ok;
    } cases[] = {
        {{"input", "sr", "h", "c"}, {"output", "hn", "cn"}, true},
        {{"x", "h", "c"}, {"prob", "new_h", "new_c"}, true},
        {{"input", "state", "sr"}, {"output", "stateN"}, true},
        {{"input", "sr", "h", "c"}, {"out", "hn", "cn"}, false},
        {{"audio"}, {"output", "stateN"}, false},
    };
    for (const auto& c : cases) {
        const QString path = write("vad.onnx", onnxModel({}, c.inputs, c.outputs));
        EXPECT_EQ(error([&] { sherpa::checkSileroModel(path); }).isEmpty(), c.ok);
    }
}

TEST(WorkerThread, RunsJobsInOrderOffTheLoopAndHandsResultsBack)
{
    WorkerThread worker;
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> order;
    std::function<int()> first = [&] {
        // The pause gives the second job time to overtake if the worker ran jobs side by side;
        // order would then start with 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        order.push_back(1);
        // Yields 1 when the job runs on another thread than the test, which is the value expected
        // of the first task below.
        return int(std::this_thread::get_id() != loopThread);
    };
    std::function<int()> second = [&] {
        order.push_back(2);
        return 2;
    };
    std::function<int()> failing = []() -> int { throw Exception("native failure"); };
    auto a = worker.run(std::move(first));
    auto b = worker.run(std::move(second));
    auto c = worker.run(std::move(failing));
    // The tasks are awaited out of order, so a result has to be kept until someone asks for it.
    // The exception of the third crosses threads and is rethrown here to its caller.
    EXPECT_EQ(test::runTask(std::move(b)), 2);
    EXPECT_EQ(test::runTask(std::move(a)), 1);
    EXPECT_THROW(test::runTask(std::move(c)), Exception);
    // Reading the vector without a lock is fine at this point: the jobs that write to it have
    // handed back their results.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(WorkerThread, ItsEndOnAnotherThreadWaitsForNoRunningJob)
{
    // The process ends on a renderer's thread while a job hangs (its sound server gone): the
    // worker made on the loop's thread goes without waiting for the job.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool open = false;
        bool ended = false;
    };
    // The job holds its own reference, so the mutex and flags outlive the worker and even this
    // function, should an assertion end the test early.
    const auto gate = std::make_shared<Gate>();
    auto worker = std::make_unique<WorkerThread>();
    worker->post([gate] {
        std::unique_lock lock(gate->mutex);
        gate->started = true;
        gate->changed.notify_all();
        // Waiting releases the mutex, which lets the test read started and later set open while
        // the job hangs here.
        gate->changed.wait(lock, [&] { return gate->open; });
        gate->ended = true;
        gate->changed.notify_all();
    });
    {
        // Without this wait the worker could be destroyed before the job began, and the test would
        // say nothing about a running one.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->started; }));
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool gone = false;
    // Uses the locals above by reference, so it must be joined before they go out of scope.
    std::thread renderer([&] {
        worker.reset();
        const std::lock_guard lock(doneMutex);
        gone = true;
        doneChanged.notify_all();
    });
    bool goneInTime = false;
    {
        std::unique_lock lock(doneMutex);
        // The outcome is stored and checked only after the join. Leaving the function here with a
        // joinable thread would end the process.
        goneInTime = doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return gone; });
    }
    {
        // Opened only after the outcome is known: earlier, the job could finish and hide a
        // destructor that waits for it. If the destructor does wait, this also lets it return, so
        // the join below cannot hang on it.
        const std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    renderer.join();
    EXPECT_TRUE(goneInTime) << "the worker's end waited for its running job";
    // The job still ends, on its own.
    std::unique_lock lock(gate->mutex);
    EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->ended; }));
}

} // namespace
