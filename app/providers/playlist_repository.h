// The catalogue: music tracks, ambience loops and background pictures, read whole from the
// document database in the order it returns them.
#pragma once

#include <optional>
#include <vector>

#include "app/models/ambiance.h"
#include "app/models/catalogue.h"
#include "app/models/lumro_image.h"
#include "app/models/song.h"
#include "app/platform/async.h"
#include "app/platform/cloud.h"

namespace lumro {

class PlaylistRepository {
public:
    static constexpr const char* kMusicCollection = "lumro-music";
    static constexpr const char* kAmbianceCollection = "lumro-ambiance";
    static constexpr const char* kImagesCollection = "lumro-images";

    // documents: the database to read; the default cloud app's when null.
    explicit PlaylistRepository(CloudDocuments* documents = nullptr) : _documents(documents) {}
    ~PlaylistRepository() { *_alive = false; }
    PlaylistRepository(const PlaylistRepository&) = delete;
    PlaylistRepository& operator=(const PlaylistRepository&) = delete;

    // Reads music, ambience and pictures, one whole collection after the other. A failed read
    // or a row without its text columns fails; lists already replaced stay replaced.
    Task<> initialize();

    // Each throws Exception before the first initialize has completed.
    [[nodiscard]] const std::vector<Song>& music() const;
    [[nodiscard]] const std::vector<Ambiance>& ambiance() const;
    [[nodiscard]] const std::vector<LumroImage>& images() const;

    // A new repository's initialize, as one catalogue (how the message bridge reads it).
    static Task<Catalogue> readCatalogue(CloudDocuments* documents = nullptr);

    // Items from catalogue rows (TypeError when a column is missing or not a string).
    static Song songFromRow(const Value& row);
    static Ambiance ambianceFromRow(const Value& row);
    static LumroImage imageFromRow(const Value& row);

private:
    CloudDocuments* _documents;
    std::optional<std::vector<Song>> _music;
    std::optional<std::vector<Ambiance>> _ambiance;
    std::optional<std::vector<LumroImage>> _images;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro
