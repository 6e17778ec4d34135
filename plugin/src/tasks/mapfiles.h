// Map files, written and read through the host's map operations on its
// current FMR document. The plug-in never reads or writes their bytes.
#pragma once

#include <string>

#include "engine.h"
#include "volume.h"

// Saves volume (with x and y exchanged when transpose is set) as a new map of
// the current document, with the given lower and upper values.
void saveMap(const Volume<float>& volume, bool transpose, float lower, float upper,
             const std::string& path);
// The map that the host loads from path, in the file's own orientation.
Volume<float> loadMap(const std::string& path);

// The engine's maps as the host's map files.
class HostMapStore : public MapStore {
  public:
    Volume<float> load(const std::string& path) override;
    void save(const Volume<float>& map, MapRole role, const std::string& path) override;
};
