// The pages and the table of pendra bids, made from the sessions' records:
// sub-01.html, the participant's report (its figures are files beside it in
// sub-01/figures, drawn without any script), and group_qc.tsv and
// group_qc.html, every participant's figures in one table.
#pragma once

#include <string>
#include <vector>

#include "bids_derivatives.h"

namespace pendra {

std::string participantPage(const std::string& participant,
                            const std::vector<SessionRecord>& records, const std::string& command);

// One row per field map: participant_id, session_id, fmapid, found_by,
// field_low_hz, field_high_hz, final_ncc, motion_mm, reliable, corrected;
// "n/a" where a figure is unknown.
std::string groupTable(const std::vector<SessionRecord>& records);
std::string groupPage(const std::vector<SessionRecord>& records, const std::string& command);

}  // namespace pendra
