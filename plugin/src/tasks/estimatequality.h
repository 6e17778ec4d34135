// What an estimate with the new switches states about its result: the head
// motion it found (in the log and in a file beside the maps) and how well the
// corrected pair agrees (in the log, and as a warning when the map cannot be
// trusted).
#pragma once

#include <string>

#include "TNKTLog.h"
#include "reliability.h"
#include "rigidmotion.h"

// "Head motion of pa.fmr relative to ap.fmr: translation 1.002 0.000 -0.013 mm,
// rotation 0.021 1.987 0.004 degrees"
std::string motionLine(const RigidMotion& motion, const std::string& moved,
                       const std::string& reference);

// dir/pa.fmr -> dir/pa_motion.json
std::string motion_filename(const std::string& path);

// Writes the motion of the moved project relative to the reference as a
// small JSON object; throws std::runtime_error naming the file when it cannot
// be written.
void saveMotion(const RigidMotion& motion, const std::string& moved, const std::string& reference,
                const std::string& path);

// "Agreement of the corrected pair: NCC 0.9871, 1.3 % of the head disagreeing"
std::string agreementLine(const Reliability& reliability);

// "The voxel displacement map is unreliable: " + the reason + " The maps were
// saved so that they can be inspected."
std::string unreliableWarning(const Reliability& reliability);
