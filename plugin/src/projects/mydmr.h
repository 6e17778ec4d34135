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
#include "myfmr.h"
#include "volume.h"

class DMR {
  public:
    // Reads the header; with loadData also the DWI file (LoadDWI).
    DMR(std::string fileName, bool loadData);
    ~DMR();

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

    Line<int> FileVersion;
    Line<int> NrOfVolumes;
    Line<int> NrOfSlices;
    Line<int> NrOfSkippedVolumes;
    Line<std::string> Prefix;
    Line<int> DataStorageFormat;
    Line<int> DataType;
    Line<int> TR;
    Line<int> InterSliceTime;
    Line<bool> TimeResolutionVerified;
    Line<int> TE;
    Line<int> SliceAcquisitionOrder;
    Line<bool> SliceAcquisitionOrderVerified;
    Line<int> ResolutionX;
    Line<int> ResolutionY;
    Line<std::string> LoadAMRFile;
    Line<bool> ShowAMRFile;
    Line<int> ImageIndex;
    Line<int> LayoutNColumns;
    Line<int> LayoutNRows;
    Line<int> LayoutZoomLevel;
    Line<int> SegmentSize;
    Line<int> SegmentOffset;
    Line<int> DisplayVolume;
    Line<std::string> ProtocolFile;
    Line<float> InplaneResolutionX;
    Line<float> InplaneResolutionY;
    Line<float> SliceThickness;
    Line<float> SliceGap;
    Line<bool> VoxelResolutionVerified;

    // Position block, recognised only after "PositionInformationFromImageHeaders".
    Line<bool> PosInfosVerified;
    Line<int> CoordinateSystem;
    Line<float> Slice1CenterX;
    Line<float> Slice1CenterY;
    Line<float> Slice1CenterZ;
    Line<float> SliceNCenterX;
    Line<float> SliceNCenterY;
    Line<float> SliceNCenterZ;
    Line<float> RowDirX;
    Line<float> RowDirY;
    Line<float> RowDirZ;
    Line<float> ColDirX;
    Line<float> ColDirY;
    Line<float> ColDirZ;
    Line<int> NRows;
    Line<int> NCols;
    Line<float> FoVRows;
    Line<float> FoVCols;
    Line<float> PosInfoSliceThickness;  // the block's "SliceThickness:"
    Line<float> GapThickness;

    Line<int> NrOfPastSpatialTransformations;
    Line<std::string> LeftRightConvention;
    Line<std::string> FirstDataSourceFile;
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
