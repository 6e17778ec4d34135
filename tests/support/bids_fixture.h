// Small BIDS datasets of the head phantom for the tests of pendra bids and of
// the reports: NIfTI images of 2.5 mm voxels whose j axis points posterior
// (so that phase encoding j runs from anterior to posterior, as dir-AP), or
// anterior when asked, with their sidecars.
#pragma once

#include <nifti2_io.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nifti_image.h"
#include "phantom.h"
#include "scratch_directory.h"
#include "volume.h"

namespace pendra_test {

// The phantom's pair: up has its signal moved towards higher j by the true
// map (phase encoding j), down towards lower j (j-); truth is the map that
// corrects up, mask 1 inside the object.
struct PhantomSeries {
    std::vector<Volume<float>> up, down;
    Volume<float> truth, mask;
};

inline Volume<float> volumeOf(const std::vector<float>& values, int nx, int ny, int nz) {
    Volume<float> volume(nx, ny, nz);
    volume.copyData(values.data());
    return volume;
}

inline PhantomSeries phantomSeries(int volumes, std::uint32_t seed = 1,
                                   float maxDisplacement = 2.0f, int nx = 32, int ny = 32,
                                   int nz = 16) {
    PhantomSeries series;
    for (int t = 0; t < volumes; ++t) {
        phantom::Options options;
        options.nx = nx;
        options.ny = ny;
        options.nz = nz;
        options.maxDisplacement = maxDisplacement;
        options.seed = seed + static_cast<std::uint32_t>(t);
        const phantom::Pair pair = phantom::makePair(options);
        series.up.push_back(volumeOf(pair.ap, nx, ny, nz));
        series.down.push_back(volumeOf(pair.pa, nx, ny, nz));
        if (t == 0) {
            series.truth = volumeOf(pair.displacement, nx, ny, nz);
            std::vector<float> mask(pair.mask.begin(), pair.mask.end());
            series.mask = volumeOf(mask, nx, ny, nz);
        }
    }
    return series;
}

enum class JAxis { Posterior, Anterior };

// Writes the volumes as a NIfTI image of 2.5 mm voxels, i towards the right,
// k superior and j as asked (qform and sform alike), its folders made.
inline void writeImage(const std::filesystem::path& path, const std::vector<Volume<float>>& volumes,
                       JAxis j = JAxis::Posterior) {
    std::filesystem::create_directories(path.parent_path());
    pendra::NiftiImage image =
        pendra::NiftiImage::blank(volumes.front().dimensions(), glm::dvec3(2.5),
                                  static_cast<int>(volumes.size()), pendra::kNiftiFloat32);
    const double sign = j == JAxis::Posterior ? -1.0 : 1.0;
    nifti_image& header = image.header();
    header.qform_code = header.sform_code = NIFTI_XFORM_SCANNER_ANAT;
    header.qto_xyz =
        nifti_quatern_to_dmat44(0.0, 0.0, 0.0, -40.0, sign * -40.0, -20.0, 2.5, 2.5, 2.5, 1.0);
    if (sign < 0) {
        // A half turn about x flips j and k; k is flipped back by qfac -1.
        header.qto_xyz =
            nifti_quatern_to_dmat44(1.0, 0.0, 0.0, -40.0, 40.0, -20.0, 2.5, 2.5, 2.5, -1.0);
    }
    nifti_dmat44_to_quatern(header.qto_xyz, &header.quatern_b, &header.quatern_c, &header.quatern_d,
                            &header.qoffset_x, &header.qoffset_y, &header.qoffset_z, nullptr,
                            nullptr, nullptr, &header.qfac);
    header.sto_xyz = header.qto_xyz;
    for (std::size_t t = 0; t < volumes.size(); ++t) {
        image.setVolume(static_cast<int>(t), volumes[t]);
    }
    image.write(path.string());
}

inline std::string sidecar(const std::string& direction, const std::string& more = "") {
    return "{\"PhaseEncodingDirection\": \"" + direction + "\", \"TotalReadoutTime\": 0.05" + more +
           "}";
}

}  // namespace pendra_test
