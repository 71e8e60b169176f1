// The provider tree above the root view: the shared state the screens read, each value made
// the first time a screen reads it and kept as long as the app runs. In order:
// - PlaylistRepository: a new, empty repository (disposed with the tree);
// - ScenesProvider: a new provider, which loads the scenes at construction (disposed with
//   the tree);
// - the palette provider of the background picture (comes with that screen);
// - AudioCoordinationProvider: the process-wide instance, which the tree never disposes.
#pragma once

#include <memory>

namespace lumro {

class AudioCoordinationProvider;
class PlaylistRepository;
class ScenesProvider;

class AppProviders {
public:
    AppProviders();
    ~AppProviders();
    AppProviders(const AppProviders&) = delete;
    AppProviders& operator=(const AppProviders&) = delete;

    [[nodiscard]] PlaylistRepository& playlistRepository();
    [[nodiscard]] ScenesProvider& scenesProvider();
    [[nodiscard]] AudioCoordinationProvider& audioCoordination();

    // Disposes what the tree made, in reverse order; reading a value afterwards makes none.
    void dispose();

private:
    std::unique_ptr<PlaylistRepository> _playlists;
    std::unique_ptr<ScenesProvider> _scenes;
    bool _disposed = false;
};

} // namespace lumro
