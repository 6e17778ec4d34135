// DMR project: a diffusion-weighted series kept as a text header (".dmr") and
// a binary DWI data file named after the header's "Prefix:" line. It reads
// and writes like the FMR project, adds the gradient lines and the gradient
// table, and stores each volume as one contiguous block.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "line.h"
#include "projectdata.h"
#include "projectheader.h"
#include "volume.h"

class DMR : public ProjectHeaderLines {
  public:
    // Reads the header; with loadData also the DWI file (LoadDWI).
    DMR(std::string fileName, bool loadData);
    ~DMR();
    // Moving keeps the volumes; copying copies them.
    DMR(DMR&&) noexcept = default;
    DMR& operator=(DMR&&) noexcept = default;
    DMR(const DMR&) = default;
    DMR& operator=(const DMR&) = default;

    // Replaces volumes by the content of the DWI file; only storage format 3
    // can be read.
    void LoadDWI();
    void PrintTo(std::ostream& out);
    // Writes the header and, when volumes are loaded, the DWI file.
    void Save();
    // Loads the data if needed, takes the new name and its base name as
    // prefix, and saves: the copy's data file lies beside the new header.
    void SaveAs(std::string newName);

    std::string fileName;

    // The first block's own line, between SegmentOffset and ProtocolFile.
    Line<int> DisplayVolume;

    // After FirstDataSourceFile.
    Line<bool> GradientDirectionsVerified;  // "YES"/"NO"
    Line<int> GradientXDirInterpretation;
    Line<int> GradientYDirInterpretation;
    Line<int> GradientZDirInterpretation;
    Line<bool> GradientInformationAvailable;  // "YES"/"NO"

    // Row i of the gradient table: direction i and value i.
    std::vector<glm::vec3> gradientDirections;
    std::vector<float> gradientValues;
    std::vector<Volume<float>> volumes;

  private:
    std::string dwiFileName() const;
};
