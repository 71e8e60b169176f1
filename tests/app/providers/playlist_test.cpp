/*
 * Tests how music, ambiance and image rows from cloud documents become catalogue entries, and how
 * the playlist state picks entries by mood and location or takes them over from a room. The
 * repository tests fill a fake document store and read it through initialize or readCatalogue. The
 * state tests build their catalogue with the same row functions, so the column rules are shared by
 * both halves. The provider hands out references to catalogue entries, and some checks ask whether
 * it is the very same entry, not just an equal one.
 */
#include <gtest/gtest.h>

#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"

namespace lumro {
namespace {

using test::finished;

Value row(const char* json)
{
    return Value::parse(json);
}

TEST(PlaylistRepository, ReadsTheThreeCollectionsInOrder)
{
    test::FakeCloudDocuments db;
    // The display name is split at the bars: the first part is the song, the second the artist. A
    // third part stays visible in displayName alone.
    db.put("lumro-music/1",
        row(R"({"Display Name": "Title | Artist | Extra", "Hyperlink": "http://h/1.ogg", "Casual": true})"));
    db.put("lumro-music/2", row(R"({"Display Name": "Lonely", "Hyperlink": "http://h/2.ogg"})"));
    db.put("lumro-ambiance/1", row(R"({"Display Name": "Rain", "Hyperlink": "http://h/rain.ogg"})"));
    db.put("lumro-images/1", row(R"({"Filename": "cave.png", "Hyperlink": "http://h/cave.png", "Credit": "Ann"})"));
    PlaylistRepository repository(&db);
    // Reading before initialize is an error, not an empty list. The cast marks the unused result
    // as intended.
    EXPECT_THROW((void)repository.music(), Exception);
    finished(repository.initialize());

    ASSERT_EQ(repository.music().size(), 2u);
    const Song& first = repository.music()[0];
    EXPECT_EQ(first.songName, QStringLiteral("Title"));
    EXPECT_EQ(first.artistName, QStringLiteral("Artist"));
    EXPECT_EQ(first.displayName, QStringLiteral("Title | Artist | Extra"));
    // The whole row is kept next to the parsed fields, so its flag columns can still be looked up.
    EXPECT_EQ(first.raw["Casual"], true);
    EXPECT_EQ(repository.music()[1].songName, QStringLiteral("Lonely"));
    // A name without a bar is all song title, and the artist falls back to Unknown.
    EXPECT_EQ(repository.music()[1].artistName, QStringLiteral("Unknown"));
    EXPECT_EQ(repository.ambiance().at(0).audioPath, QStringLiteral("http://h/rain.ogg"));
    EXPECT_EQ(repository.images().at(0).credit(), QStringLiteral("Ann"));

    // A number where the name should be text makes the ambiance read fail with a TypeError. Music
    // is read before ambiance, so the third song is already in place by then.
    db.put("lumro-ambiance/2", row(R"({"Display Name": 7, "Hyperlink": "http://h/x.ogg"})"));
    db.put("lumro-music/3", row(R"({"Display Name": "New", "Hyperlink": "http://h/3.ogg"})"));
    EXPECT_THROW(finished(repository.initialize()), TypeError);
    EXPECT_EQ(repository.music().size(), 3u) << "the music read before the failure stays";
    // The failed read leaves the earlier ambiance list as it was, without the bad row and without
    // being emptied.
    EXPECT_EQ(repository.ambiance().size(), 1u);
}

TEST(PlaylistRepository, ReadCatalogueGivesOneFreshReadAsACatalogue)
{
    test::FakeCloudDocuments db;
    db.put("lumro-music/1", row(R"({"Display Name": "A | B", "Hyperlink": "http://h/1.ogg"})"));
    db.put("lumro-images/1", row(R"({"Filename": "cave.png", "Hyperlink": "http://h/cave.png"})"));
    // Needs no repository object: the result is a value of its own, and a later read starts again
    // from the documents.
    const Catalogue first = finished(PlaylistRepository::readCatalogue(&db));
    ASSERT_EQ(first.songs.size(), 1u);
    EXPECT_EQ(first.songs[0].artistName, QStringLiteral("B"));
    // A collection without documents gives an empty list, not an error.
    EXPECT_TRUE(first.ambiance.empty());
    ASSERT_EQ(first.images.size(), 1u);
    db.put("lumro-ambiance/1", row(R"({"Display Name": "Rain", "Hyperlink": "http://h/rain.ogg"})"));
    EXPECT_EQ(finished(PlaylistRepository::readCatalogue(&db)).ambiance.size(), 1u);
}

// Rows: flag columns are listed per item.
class PlaylistStateTest : public ::testing::Test {
protected:
    // The flags are taken by value, because the name and link columns are added to them before the
    // row is parsed.
    static Song song(const char* name, Value flags)
    {
        flags["Display Name"] = name;
        // Starts from a std::string because two C strings cannot be joined with +.
        flags["Hyperlink"] = std::string("http://h/") + name + ".ogg";
        return PlaylistRepository::songFromRow(flags);
    }
    static Ambiance loop(const char* name, Value flags)
    {
        flags["Display Name"] = name;
        flags["Hyperlink"] = std::string("http://h/") + name + ".ogg";
        return PlaylistRepository::ambianceFromRow(flags);
    }
    static LumroImage image(const char* name, Value flags)
    {
        flags["Filename"] = name;
        flags["Hyperlink"] = std::string("http://h/") + name;
        return PlaylistRepository::imageFromRow(flags);
    }

    static QStringList names(const std::vector<SongRef>& list)
    {
        QStringList out;
        for (const auto& s : list) {
            out << s->displayName;
        }
        // Sorted so that the comparisons do not depend on playlist order; expected lists must
        // therefore be written in sorted order too.
        std::sort(out.begin(), out.end());
        return out;
    }

    test::LogCapture quiet{LogLevel::Warning};
    // The songs differ in how their flags are written. FeyWild and Magic Wild both lead to
    // MagicWild, Woods leads to Forest, and No Location leads to Unspecified. Two songs must never
    // match: one has the text "true" instead of a boolean, the other a mood column in lower case.
    PlaylistStateProvider provider{
        {song("fey", row(R"({"Casual": true, "FeyWild": true})")),
            song("spaced", row(R"({"Casual": true, "Magic Wild": true, "stream-friendly": true})")),
            song("anywhere", row(R"({"Casual": true, "Unspecified": true})")),
            song("nowhere", row(R"({"Casual": true, "No Location": true})")),
            song("text flag", row(R"({"Casual": "true", "Forest": true})")),
            song("lower case", row(R"({"casual": true, "Forest": true})")),
            song("forest", row(R"({"Casual": true, "Woods": true, "Fighting": true})"))},
        {loop("fey loop", row(R"({"Casual": true, "MagicWild": true})"))},
        {image("fey.png", row(R"({"Casual": true, "Fairy Realm": true})")),
            image("wood.png", row(R"({"Casual": true, "Forest": true, "Credit": "Bo"})"))}};
};

TEST_F(PlaylistStateTest, RowsMatchTheMoodAndAnyLocationNameExactly)
{
    struct Case {
        GameMood mood;
        GameLocation location;
        QStringList songs;
    };
    // Music needs both flags: for Cave many songs fit the mood, yet the list stays empty. The
    // forest song carries two moods and so turns up under each of them.
    const Case cases[] = {
        {GameMood::Casual, GameLocation::MagicWild, {"fey", "spaced"}},
        {GameMood::Casual, GameLocation::Unspecified, {"anywhere", "nowhere"}},
        {GameMood::Casual, GameLocation::Forest, {"forest"}},
        {GameMood::Fighting, GameLocation::Forest, {"forest"}},
        {GameMood::Casual, GameLocation::Cave, {}},
    };
    for (const auto& c : cases) {
        const auto lists = provider.buildNewPlaylists(c.mood, c.location);
        EXPECT_EQ(names(lists.newMusicPlaylist), c.songs) << locationToString(c.location).toStdString();
    }
    EXPECT_TRUE(provider.musicPlaylist().empty()) << "building changes nothing";
}

TEST_F(PlaylistStateTest, NoMatchesWarnThreeTimes)
{
    test::LogCapture logs(LogLevel::Warning);
    // No row carries this mood or this location. The music warning names both, as music is matched
    // on both, while the other two name the mood alone.
    const auto lists = provider.buildNewPlaylists(GameMood::Unknown, GameLocation::Null);
    EXPECT_TRUE(lists.newMusicPlaylist.empty() && lists.newAmbiancePlaylist.empty() && lists.newImagePlaylist.empty());
    EXPECT_EQ(logs.records,
        (QStringList{
            "PlaylistStateProvider WARNING No music found for both mood GameMood.Unknown and location GameLocation.Null",
            "PlaylistStateProvider WARNING No ambiance found for mood GameMood.Unknown",
            "PlaylistStateProvider WARNING No images found for mood GameMood.Unknown"}));
}

TEST_F(PlaylistStateTest, LoadingPublishesTheFirstEntriesAndMayKeepThePicture)
{
    int songChanges = 0;
    // The counter is declared before the subscription, so it outlives the listener that refers to
    // it.
    auto sub = provider.currentSongNotifier.listen([&](const SongRef&) { ++songChanges; });
    finished(provider.loadByMoodLocation(GameMood::Casual, GameLocation::Forest, false));
    EXPECT_EQ(provider.currentSongIndex(), 0);
    EXPECT_EQ(provider.currentSongNotifier.value()->displayName, QStringLiteral("forest"));
    EXPECT_EQ(provider.currentImageNotifier.value()->fileName, QStringLiteral("wood.png"));
    EXPECT_EQ(songChanges, 1);

    // The forest song is the one match for Fighting too. The playlist is built anew, but its first
    // entry is the same catalogue song, so the notifier stays quiet.
    finished(provider.loadByMoodLocation(GameMood::Fighting, GameLocation::Forest, true));
    EXPECT_EQ(songChanges, 1) << "the same catalogue song does not notify again";

    // With the last argument true the shown picture stays wood.png, although the new image
    // playlist begins with fey.png.
    finished(provider.loadByMoodLocation(GameMood::Casual, GameLocation::MagicWild, true));
    EXPECT_EQ(provider.currentImageNotifier.value()->fileName, QStringLiteral("wood.png"));
    EXPECT_EQ(provider.imagePlaylist().at(0)->fileName, QStringLiteral("fey.png"));
    EXPECT_EQ(provider.currentAmbianceIndex(), 0);

    // Two songs match here, fey and spaced, so 9 is out of range and the index ends up at 1, the
    // last one.
    provider.setSongIndex(9);
    EXPECT_EQ(provider.currentSongIndex(), 1);
    provider.incrementAmbianceIndex();
    EXPECT_EQ(provider.currentAmbianceIndex(), 0) << "wraps around a one-loop playlist";

    // Nothing matches Cave, so there is no current song: the index is empty rather than 0 and the
    // notifier holds null.
    finished(provider.loadByMoodLocation(GameMood::Casual, GameLocation::Cave, false));
    EXPECT_EQ(provider.currentSongIndex(), std::nullopt);
    EXPECT_EQ(provider.currentSongNotifier.value(), nullptr);
    // On an empty playlist even index 0 is refused.
    provider.setSongIndex(0);
    EXPECT_EQ(provider.currentSongIndex(), std::nullopt);
}

TEST_F(PlaylistStateTest, RoomPlaylistDropsUnknownNamesAndPicksTheCurrentSong)
{
    struct Case {
        std::optional<QString> currentSong;
        int roomIndex;
        int expected;
    };
    // Without the unknown name the playlist is fey, spaced, forest, at 0 to 2. A song found by
    // name wins over the room's index, so forest gives 2 despite index 0. If the name is not
    // found, the index counts, limited to the list: 7 becomes 2 and -1 becomes 0.
    const Case cases[] = {{QStringLiteral("forest"), 0, 2}, {QStringLiteral("gone"), 7, 2}, {std::nullopt, -1, 0}};
    for (const auto& c : cases) {
        provider.setPlaylistFromRoom({"fey", "missing", "spaced", "forest"}, {"fey loop", "lost"}, c.roomIndex, 5,
            QStringLiteral("fey loop"), std::nullopt, c.currentSong);
        EXPECT_EQ(provider.musicPlaylist().size(), 3u);
        EXPECT_EQ(provider.currentSongIndex(), c.expected) << c.roomIndex;
        // The room sends ambiance index 5, but just one of its two loops is known, so 0 is the one
        // valid position.
        EXPECT_EQ(provider.currentAmbianceIndex(), 0);
        EXPECT_EQ(provider.currentImageNotifier.value(), nullptr);
    }
    EXPECT_EQ(provider.findSongByDisplayName(QStringLiteral("spaced"))->isStreamFriendly(), true);
    EXPECT_EQ(provider.findSongByDisplayName(QStringLiteral("missing")), nullptr);
}

TEST_F(PlaylistStateTest, RoomPictureInEitherForm)
{
    struct Case {
        const char* map;
        QString fileName;
        QString path;
        std::optional<QString> credit;
        bool fromCatalogue;
    };
    // A known path or a known file name leads to the catalogue entry, whose own path and credit
    // then replace the ones sent: "Other" becomes "Bo". Otherwise a new image is made. Its name
    // may come from the last part of the path, as with sky.jpg, and a Credit inside raw wins over
    // the outer credit.
    const Case cases[] = {
        {R"({"fileName": "wood.png", "imagePath": "http://h/wood.png", "raw": {}})", "wood.png", "http://h/wood.png", "Bo",
            true},
        {R"({"path": "http://h/wood.png", "credit": "Other"})", "wood.png", "http://h/wood.png", "Bo", true},
        {R"({"fileName": "fey.png", "imagePath": "http://elsewhere/x.png"})", "fey.png", "http://h/fey.png", {}, true},
        {R"({"path": "http://new/pics/sky.jpg", "credit": "Cy"})", "sky.jpg", "http://new/pics/sky.jpg", "Cy", false},
        {R"({"imagePath": "http://new/a.png", "fileName": "a.png", "raw": {"Credit": "Raw"}, "credit": "Map"})", "a.png",
            "http://new/a.png", "Raw", false},
    };
    for (const auto& c : cases) {
        provider.setPlaylistFromRoom({}, {}, 0, 0, std::nullopt, Value::parse(c.map), std::nullopt);
        const ImageRef shown = provider.currentImageNotifier.value();
        // ASSERT, because the next lines dereference the picture.
        ASSERT_NE(shown, nullptr) << c.map;
        EXPECT_EQ(shown->fileName, c.fileName) << c.map;
        EXPECT_EQ(shown->imagePath, c.path) << c.map;
        EXPECT_EQ(shown->credit(), c.credit) << c.map;
        // Looks for the reference itself among the catalogue images: found once when the entry was
        // reused, not at all when a new image was made.
        EXPECT_EQ(std::ranges::count(provider.images(), shown) == 1, c.fromCatalogue) << c.map;
    }
    // With neither a path nor a file name there is nothing to show, and the picture left by the
    // last case is cleared.
    provider.setPlaylistFromRoom({}, {}, 0, 0, std::nullopt, Value::parse(R"({"credit": "nobody"})"), std::nullopt);
    EXPECT_EQ(provider.currentImageNotifier.value(), nullptr);
}

} // namespace
} // namespace lumro
