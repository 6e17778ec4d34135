// The text header of the FMR and DMR projects: the lines both share, and one
// table per project of {key, member, layout} from which the header is both
// read and written. The header is a sequence of "Key: value" lines in three
// sections: the first block, the position block (after the word
// "PositionInformationFromImageHeaders", up to "GapThickness:"), and the
// lines after it.
#pragma once

#include <initializer_list>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "line.h"

// The header lines both projects have, in file order.
struct ProjectHeaderLines {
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
    // Here each project has one line of its own (see header_table).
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
};

namespace project_header {

template <typename Owner>
using LineMember = std::variant<Line<int> Owner::*, Line<float> Owner::*, Line<bool> Owner::*,
                                Line<std::string> Owner::*>;

// Plain lines keep their value as written; YesNo lines hold "YES" or "NO".
enum class LineFormat { Plain, YesNo };

// One header line: its key (the token, colon included), where it is kept,
// and how it is written: followed by newlines line breaks.
template <typename Owner>
struct HeaderKey {
    const char* key;
    LineMember<Owner> member;
    int newlines;
    LineFormat format = LineFormat::Plain;
};

// The shared lines by section, in file order. The project's own line of the
// first block goes between beforeOwnLine and afterOwnLine.
struct SharedHeaderKeys {
    std::vector<HeaderKey<ProjectHeaderLines>> beforeOwnLine;
    std::vector<HeaderKey<ProjectHeaderLines>> afterOwnLine;
    std::vector<HeaderKey<ProjectHeaderLines>> positionBlock;
    std::vector<HeaderKey<ProjectHeaderLines>> trailing;
};

const SharedHeaderKeys& shared_header_keys();

// Every line of one project, by section, in the order they are written.
template <typename Project>
struct HeaderTable {
    std::vector<HeaderKey<Project>> firstBlock;
    std::vector<HeaderKey<Project>> positionBlock;
    std::vector<HeaderKey<Project>> trailing;
};

template <typename Project>
HeaderKey<Project> as_project_key(const HeaderKey<ProjectHeaderLines>& shared) {
    return std::visit(
        [&](auto member) {
            return HeaderKey<Project>{shared.key, LineMember<Project>(member), shared.newlines,
                                      shared.format};
        },
        shared.member);
}

// The table of a project: the shared lines with ownLine in the first block,
// and ownTrailing after the shared lines that follow the position block.
template <typename Project>
HeaderTable<Project> header_table(const HeaderKey<Project>& ownLine,
                                  std::initializer_list<HeaderKey<Project>> ownTrailing) {
    const SharedHeaderKeys& shared = shared_header_keys();
    HeaderTable<Project> table;
    for (const auto& key : shared.beforeOwnLine) {
        table.firstBlock.push_back(as_project_key<Project>(key));
    }
    table.firstBlock.push_back(ownLine);
    for (const auto& key : shared.afterOwnLine) {
        table.firstBlock.push_back(as_project_key<Project>(key));
    }
    for (const auto& key : shared.positionBlock) {
        table.positionBlock.push_back(as_project_key<Project>(key));
    }
    for (const auto& key : shared.trailing) {
        table.trailing.push_back(as_project_key<Project>(key));
    }
    table.trailing.insert(table.trailing.end(), ownTrailing);
    return table;
}

// Reads the line of token into p when token is one of keys: the key found,
// else nullptr.
template <typename Project>
const char* read_known_line(std::istream& in, const std::string& token, Project& p,
                            const std::vector<HeaderKey<Project>>& keys) {
    for (const HeaderKey<Project>& entry : keys) {
        if (token != entry.key) {
            continue;
        }
        std::visit(
            [&](auto member) {
                auto& line = p.*member;
                if constexpr (std::is_same_v<std::decay_t<decltype(line)>, Line<bool>>) {
                    if (entry.format == LineFormat::YesNo) {
                        readYesNo(line, in, token);
                        return;
                    }
                }
                line.readLine(in, token);
            },
            entry.member);
        return entry.key;
    }
    return nullptr;
}

template <typename Project>
void print_lines(std::ostream& out, Project& p, const std::vector<HeaderKey<Project>>& keys) {
    for (const HeaderKey<Project>& entry : keys) {
        std::visit(
            [&](auto member) {
                auto& line = p.*member;
                if constexpr (std::is_same_v<std::decay_t<decltype(line)>, Line<bool>>) {
                    if (entry.format == LineFormat::YesNo) {
                        printYesNoIfAllSet(line, out, entry.newlines);
                        return;
                    }
                }
                line.printLineIfAllSet(out, entry.newlines);
            },
            entry.member);
    }
}

// The header's token loop: every token goes to topLevel; after the token
// "PositionInformationFromImageHeaders" the tokens up to and including
// "GapThickness:" go to positionBlock only; then the current token goes to
// trailing. Reading ends at the end of the file or at the first value that
// cannot be parsed.
template <typename TopLevel, typename PositionBlock, typename Trailing>
void read_header_tokens(std::istream& in, TopLevel topLevel, PositionBlock positionBlock,
                        Trailing trailing) {
    std::string token;
    while (in >> token) {
        topLevel(token);
        if (token == "PositionInformationFromImageHeaders") {
            while (in.good() && token != "GapThickness:") {
                if (!(in >> token)) {
                    break;
                }
                positionBlock(token);
            }
        }
        trailing(token);
        if (!in.good()) {
            break;
        }
    }
}

// Reads the header of in into p by table. FileVersion starts at -1 so that a
// header without it is told apart. After a line of the last section has been
// read, afterTrailing(in, key) may read what follows it (the projects'
// tables).
template <typename Project, typename AfterTrailing>
void read_header(std::istream& in, Project& p, const HeaderTable<Project>& table,
                 AfterTrailing afterTrailing) {
    p.FileVersion.value() = -1;
    read_header_tokens(
        in, [&](const std::string& token) { read_known_line(in, token, p, table.firstBlock); },
        [&](const std::string& token) { read_known_line(in, token, p, table.positionBlock); },
        [&](const std::string& token) {
            if (const char* key = read_known_line(in, token, p, table.trailing)) {
                afterTrailing(in, std::string(key));
            }
        });
}

// Writes the header lines of the table, from the leading empty line through
// the last line of the last section; the position block's heading comes
// before it when PosInfosVerified is set.
template <typename Project>
void print_header(std::ostream& out, Project& p, const HeaderTable<Project>& table) {
    out << "\n";
    print_lines(out, p, table.firstBlock);
    if (p.PosInfosVerified.isSet()) {
        out << "\nPositionInformationFromImageHeaders\n\n";
    }
    print_lines(out, p, table.positionBlock);
    print_lines(out, p, table.trailing);
}

}  // namespace project_header
