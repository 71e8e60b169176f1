/*
 * Checks the requests the classifier sends, both byte for byte against stored golden files and by
 * reading single fields from the parsed JSON. Each case drives an LlmFixture, which records
 * requests in sending order, and the tests pick them out by index: a classify call adds three, a
 * wrong-scene evaluation adds one. Because of this indexing, the order of the calls in a test
 * matters as much as their arguments.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "tests/app/providers/llm_fixture.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// A failed ASSERT in here leaves this helper, not the calling test, so the bodies that follow are
// still compared.
void expectGolden(const QString& name, const QByteArray& actual)
{
    const QString path = QStringLiteral(LUMRO_GOLDEN_DIR "/") + name + QStringLiteral(".json");
    QFile file(path);
    // The variable counts as set even when its value is empty. In that mode the golden file is
    // overwritten with the actual body and nothing is compared.
    if (qEnvironmentVariableIsSet("LUMRO_UPDATE_GOLDEN")) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(actual);
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(file.readAll().toStdString(), actual.toStdString()) << name.toStdString();
}

TEST(LlmRequests, BodiesMatchTheGoldenFilesByteForByte)
{
    struct Case {
        QString name;
        Scene scene;
        std::vector<Scene> active;
    };
    const std::vector<Case> cases{
        {QStringLiteral("no_scene"), Scene::noScene(), {}},
        {QStringLiteral("restricted_scene"), tavernScene(), {tavernScene(), dungeonScene()}},
    };
    for (const Case& c : cases) {
        LlmFixture f;
        // This call fills requests 0 to 2, which are not compared; the next one fills 3 to 5, so
        // the golden bodies come from a fixture that already has one utterance behind it.
        f.classify(QStringLiteral("We walk into the Inn \u2014 \"finally\""), Scene::noScene(), {});
        f.classify(QStringLiteral("the bard starts to sing"), c.scene, c.active, GameLocation::MagicWild,
            GameMood::Whimsical);
        // ASSERT, not EXPECT, because the loop below indexes up to request 5.
        ASSERT_EQ(f.http.requests.size(), 6u);
        for (std::size_t i = 3; i < 6; ++i) {
            const HttpRequest& r = f.http.requests[i];
            EXPECT_EQ(r.method, QStringLiteral("POST"));
            EXPECT_EQ(r.url, QStringLiteral("http://backend/proxy_gemini"));
            EXPECT_EQ(r.headers,
                (HttpHeaders{{QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")},
                    {QStringLiteral("Authorization"), QStringLiteral("Bearer token-u1")}}));
            EXPECT_EQ(r.timeout, Millis(30000));
            // The file name joins the request kind and the case name, so request 3 of the first
            // case is compared with location_no_scene.json.
            expectGolden(QString::fromStdString(kindOf(r)) + u'_' + c.name, r.body);
        }
        EXPECT_EQ(kindOf(f.http.requests[3]), "location") << "location is asked first";

        // A fixed time keeps whatever the body derives from it the same on every run.
        const QDateTime at(QDate(2026, 3, 4), QTime(20, 15, 7, 42), Qt::LocalTime);
        std::vector<WrongSceneIndicatorRecord> indicators;
        std::vector<TranscriptionRecord> transcriptions;
        // The no_scene case leaves both lists empty, so its golden file covers an evaluation
        // without any records.
        if (!c.active.empty()) {
            indicators = {{QStringLiteral("Cave"), QStringLiteral("we climb down\n\ninto the cave"), at},
                {QStringLiteral("Fighting"), std::nullopt, at.addSecs(5)}};
            transcriptions = {{at, QStringLiteral("we climb down")}, {at.addSecs(2), QStringLiteral("into the cave")}};
        }
        // The task is kept but not awaited: the request must already be recorded when the call
        // hands back control.
        auto evaluation = f.llm.evaluateWrongScene(c.active, c.scene, indicators, transcriptions);
        ASSERT_EQ(f.http.requests.size(), 7u);
        expectGolden(QStringLiteral("wrong_scene_") + c.name, f.http.requests[6].body);
    }
}

TEST(LlmRequests, SceneWithoutListsOffersEverything)
{
    LlmFixture f;
    f.classify(QStringLiteral("hello"), Scene(QStringLiteral("Open"), std::nullopt, std::nullopt, std::nullopt, QString()));
    const Value mood = bodyOf(f.http.requests[1]);
    const Value location = bodyOf(f.http.requests[0]);
    const std::string moodText = mood["contents"][0]["parts"][0]["text"];
    const std::string locationText = location["contents"][0]["parts"][0]["text"];
    // The searched text runs from the scene line straight into the location line, so a description
    // line between them would make the search fail.
    EXPECT_NE(moodText.find("\nCurrent scene: Open\nCurrent location: No Location"), std::string::npos)
        << "an empty description adds no scene info";
    EXPECT_NE(moodText.find("Moods allowed in this scene: All moods (no scene restriction)"), std::string::npos);
    EXPECT_NE(locationText.find("Locations allowed in this scene: All locations (no scene restriction)"), std::string::npos);
    const Value& moodProps = mood["tools"][0]["functionDeclarations"][0]["parameters"]["properties"];
    const Value& locationProps = location["tools"][0]["functionDeclarations"][0]["parameters"]["properties"];
    // Without a restriction both guesses offer the same values. The size checks pin the full count
    // as well, since two equally shortened lists would still be equal.
    EXPECT_EQ(moodProps["moodSceneGuess"]["enum"], moodProps["moodGeneralGuess"]["enum"]);
    EXPECT_EQ(moodProps["moodGeneralGuess"]["enum"].size(), 7u);
    EXPECT_EQ(locationProps["locationSceneGuess"]["enum"], locationProps["locationGeneralGuess"]["enum"]);
    EXPECT_EQ(locationProps["locationGeneralGuess"]["enum"].size(), 22u);
}

} // namespace
