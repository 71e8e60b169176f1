/*
 * Loads three collections of catalogue rows from a document store, one after the other, and turns
 * each row into a model object. initialize() has to finish before the lists are read; until a list
 * is loaded, its accessor throws rather than pass off an empty list as the catalogue. A list is
 * replaced as a whole, once all its rows are built.
 */
#include "app/providers/playlist_repository.h"

#include "app/models/catalog_row.h"
#include "app/platform/exception.h"

namespace lumro {
namespace {

// Hands out a reference to the stored list, which a second initialize() overwrites; name only
// serves the message.
template <class T>
const std::vector<T>& loaded(const std::optional<std::vector<T>>& list, const char* name)
{
    if (!list) {
        throw Exception(std::string("PlaylistRepository.") + name + " read before initialize");
    }
    return *list;
}

template <class T, class Build>
std::vector<T> items(const QuerySnapshot& snapshot, Build build)
{
    std::vector<T> out;
    out.reserve(snapshot.docs.size());
    for (const auto& doc : snapshot.docs) {
        out.push_back(build(doc.data));
    }
    return out;
}

} // namespace

Song PlaylistRepository::songFromRow(const Value& row)
{
    const QString displayName = catalog_json::requireString(row, kMusicCollection, "Display Name");
    const QString audioPath = catalog_json::requireString(row, kMusicCollection, "Hyperlink");
    auto [title, artist] = Song::splitDisplayName(displayName);
    return Song(std::move(title), std::move(artist), audioPath, displayName, row);
}

Ambiance PlaylistRepository::ambianceFromRow(const Value& row)
{
    return Ambiance(catalog_json::requireString(row, kAmbianceCollection, "Display Name"),
        catalog_json::requireString(row, kAmbianceCollection, "Hyperlink"), row);
}

LumroImage PlaylistRepository::imageFromRow(const Value& row)
{
    return LumroImage(catalog_json::requireString(row, kImagesCollection, "Filename"),
        catalog_json::requireString(row, kImagesCollection, "Hyperlink"), row);
}

Task<> PlaylistRepository::initialize()
{
    CloudDocuments& db = _documents ? *_documents : cloud::documents();
    // The coroutine's own copy of the flag can be tested after each read, when the repository
    // itself may be gone.
    auto alive = _alive;
    const QuerySnapshot music = co_await db.getCollection(QString::fromLatin1(kMusicCollection));
    if (!*alive) {
        co_return;
    }
    // Stored before the next read starts: if a later collection fails, the lists before it stay
    // available.
    _music = items<Song>(music, songFromRow);
    const QuerySnapshot ambiance = co_await db.getCollection(QString::fromLatin1(kAmbianceCollection));
    if (!*alive) {
        co_return;
    }
    _ambiance = items<Ambiance>(ambiance, ambianceFromRow);
    const QuerySnapshot images = co_await db.getCollection(QString::fromLatin1(kImagesCollection));
    if (!*alive) {
        co_return;
    }
    _images = items<LumroImage>(images, imageFromRow);
}

// The repository lives in this coroutine's frame and so outlasts the load. An exception from any
// of the three loads passes to the caller, so no partial Catalogue is returned.
Task<Catalogue> PlaylistRepository::readCatalogue(CloudDocuments* documents)
{
    PlaylistRepository repository(documents);
    co_await repository.initialize();
    co_return Catalogue{repository.music(), repository.ambiance(), repository.images()};
}

const std::vector<Song>& PlaylistRepository::music() const
{
    return loaded(_music, "music");
}

const std::vector<Ambiance>& PlaylistRepository::ambiance() const
{
    return loaded(_ambiance, "ambiance");
}

const std::vector<LumroImage>& PlaylistRepository::images() const
{
    return loaded(_images, "images");
}

} // namespace lumro
