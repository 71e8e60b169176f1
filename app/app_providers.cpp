/*
 * Makes the shared providers lazily: a getter builds its object on the first call and hands back
 * the same one until dispose() runs, after which it throws. The audio coordination getter stands
 * apart, forwarding to the process-wide instance whether or not the tree is disposed. The
 * registered tree pointer is only stored, so its owner must clear or replace it.
 */
#include "app/app_providers.h"

#include "app/platform/exception.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/palette_provider.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/scenes_provider.h"

namespace lumro {
namespace {

AppProviders* g_providers = nullptr;

} // namespace

void AppProviders::setInstance(AppProviders* providers)
{
    g_providers = providers;
}

AppProviders* AppProviders::instance()
{
    return g_providers;
}

// Defaulted here, not in the header, because the unique_ptr members need the provider types
// complete.
AppProviders::AppProviders() = default;

AppProviders::~AppProviders()
{
    dispose();
}

PlaylistRepository& AppProviders::playlistRepository()
{
    if (_disposed) {
        throw Exception("The provider tree was disposed");
    }
    if (!_playlists) {
        _playlists = std::make_unique<PlaylistRepository>();
    }
    return *_playlists;
}

ScenesProvider& AppProviders::scenesProvider()
{
    if (_disposed) {
        throw Exception("The provider tree was disposed");
    }
    if (!_scenes) {
        _scenes = std::make_unique<ScenesProvider>();
    }
    return *_scenes;
}

PaletteProvider& AppProviders::paletteProvider()
{
    if (_disposed) {
        throw Exception("The provider tree was disposed");
    }
    if (!_palette) {
        _palette = std::make_unique<PaletteProvider>();
    }
    return *_palette;
}

AudioCoordinationProvider& AppProviders::audioCoordination()
{
    return AudioCoordinationProvider::instance();
}

void AppProviders::dispose()
{
    if (_disposed) {
        return;
    }
    // Set before the teardown, so a getter called from a provider's own dispose() throws instead
    // of making a new object.
    _disposed = true;
    if (_palette) {
        _palette->dispose();
        _palette.reset();
    }
    if (_scenes) {
        _scenes->dispose();
        _scenes.reset();
    }
    _playlists.reset();
}

} // namespace lumro
