// The correction of a series volume by volume: volumes come from a source
// in order, are corrected side by side on the plug-in's threads, and go to a
// sink in order. At most a few volumes per thread are in memory at once,
// however long the series, and the sink's own per-volume work (converting
// to the file's elements, compressing) runs on the threads as well.
#pragma once

#include <functional>
#include <vector>

#include <glm/glm.hpp>

#include "correction.h"
#include "openproject.h"
#include "projectseries.h"
#include "volume.h"

// Where the volumes of a series come from.
class VolumeSource {
  public:
    virtual ~VolumeSource() = default;
    virtual int volumeCount() const = 0;
    virtual glm::ivec3 extents() const = 0;
    // Reads the next volume, in order from the first, into volume (of the
    // source's extents). Called on one thread at a time.
    virtual void readNext(Volume<float>& volume) = 0;
};

// Where the corrected volumes go.
class VolumeSink {
  public:
    virtual ~VolumeSink() = default;
    // The bytes that stand for corrected volume t in the sink's file.
    // Called on several threads at once, for different volumes.
    virtual void encode(int t, const Volume<float>& corrected,
                        std::vector<unsigned char>& bytes) = 0;
    // Stores them; called in the order of t, one at a time.
    virtual void write(int t, const std::vector<unsigned char>& bytes) = 0;
};

// Told after every volume written: volumes done, of total.
using SeriesProgress = std::function<void(int done, int total)>;

// Corrects every volume of source into sink, each volume as correction
// corrects it alone: the same values for any number of threads. The
// source's extents are the correction's. An exception of the source, the
// sink or the correction stops the series and reaches the caller.
void correctSeries(const Correction& correction, VolumeSource& source, VolumeSink& sink,
                   const SeriesProgress& progress);

// Corrects project (opened without its data, ProjectData::HeaderOnly) volume
// by volume from volumes (its data file) into its "_undist" copy, the files
// that correctProject writes, byte for byte; returns the copy's path.
std::string correctProjectSeries(const Correction& correction, Project& project,
                                 ProjectVolumeReader& volumes, const SeriesProgress& progress);
