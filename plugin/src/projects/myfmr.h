// FMR project: a functional time series kept as a text header (".fmr") and a
// binary STC data file named after the header's "Prefix:" line, in the same
// directory. The header is read into one Line per known key; lines that were
// present are written back in a fixed order at the column they had, unknown
// keys are dropped.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "line.h"
#include "projectdata.h"
#include "projectheader.h"
#include "volume.h"

class FMR : public ProjectHeaderLines {
  public:
    // Reads the header; with loadData also the STC file (LoadSTC).
    FMR(std::string fileName, bool loadData);
    ~FMR();
    // Moving keeps the volumes; copying copies them.
    FMR(FMR&&) noexcept = default;
    FMR& operator=(FMR&&) noexcept = default;
    FMR(const FMR&) = default;
    FMR& operator=(const FMR&) = default;

    // Replaces volumes by the content of the STC file of fileName and Prefix.
    void LoadSTC();
    void PrintTo(std::ostream& out);
    // Writes the header and, when volumes are loaded, the STC file.
    void Save();
    // Loads the data if needed, takes the new name and its base name as
    // prefix, and saves: the copy's data file lies beside the new header.
    void SaveAs(std::string newName);

    std::string fileName;

    // The first block's own line, between SegmentOffset and ProtocolFile.
    Line<int> NrOfLinkedProtocols;

    // After FirstDataSourceFile.
    Line<int> MultibandSequence;
    Line<int> SliceTimingTableSize;

    std::vector<float> sliceTimingTable;
    std::vector<Volume<float>> volumes;

  private:
    std::string stcFileName() const;
};
