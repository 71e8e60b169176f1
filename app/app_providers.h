// The provider tree above the root view: the shared state the screens read, each value made
// the first time a screen reads it and kept as long as the app runs. In order:
// - PlaylistRepository: a new, empty repository (disposed with the tree);
// - ScenesProvider: a new provider, which loads the scenes at construction (disposed with
//   the tree);
// - PaletteProvider: the screen tint of the background picture, with no colour (disposed
//   with the tree);
// - AudioCoordinationProvider: the process-wide instance, which the tree never disposes.
#pragma once

#include <memory>

namespace lumro {

class AudioCoordinationProvider;
class PaletteProvider;
class PlaylistRepository;
class ScenesProvider;

class AppProviders {
public:
    AppProviders();
    ~AppProviders();
    AppProviders(const AppProviders&) = delete;
    // The tree the running app shows its screens under; null before it is built.
    static void setInstance(AppProviders* providers);
    [[nodiscard]] static AppProviders* instance();
    AppProviders& operator=(const AppProviders&) = delete;

    [[nodiscard]] PlaylistRepository& playlistRepository();
    [[nodiscard]] ScenesProvider& scenesProvider();
    [[nodiscard]] PaletteProvider& paletteProvider();
    [[nodiscard]] AudioCoordinationProvider& audioCoordination();

    // Disposes what the tree made, in reverse order; reading a value afterwards makes none.
    void dispose();

private:
    std::unique_ptr<PlaylistRepository> _playlists;
    std::unique_ptr<ScenesProvider> _scenes;
    std::unique_ptr<PaletteProvider> _palette;
    bool _disposed = false;
};

} // namespace lumro
