// The whole catalogue as one read gives it: music tracks, ambience loops and pictures.
#pragma once

#include <vector>

#include "app/models/ambiance.h"
#include "app/models/lumro_image.h"
#include "app/models/song.h"

namespace lumro {

struct Catalogue {
    std::vector<Song> songs;
    std::vector<Ambiance> ambiance;
    std::vector<LumroImage> images;
};

} // namespace lumro
