// Motion and agreement lines, and the motion file.
#include "estimatequality.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "estimatelog.h"
#include "replacingfile.h"
#include "stringmanipulation.h"

namespace {

// Three numbers with three decimals; a value that rounds to zero is written
// without its sign, one that is not finite as kUndefinedText.
std::string triple(const glm::dvec3& values) {
    // Each axis brings its own leading space, except the first, so an axis that is skipped as
    // undefined still leaves the three entries evenly separated and the text without a trailing
    // space.
    std::string text;
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(values[axis])) {
            text += std::string(axis == 0 ? "" : " ") + kUndefinedText;
            continue;
        }
        // snprintf is given the size of this buffer, so a value of extreme magnitude is cut short
        // instead of running past the end.
        char number[32];
        const double value =
            values[axis] == 0.0 || std::fabs(values[axis]) < 5e-4 ? 0.0 : values[axis];
        // The limit 5e-4 above belongs to these three decimals: -0.0004 would print as "-0.000"
        // and is replaced by 0.0, while -0.0006 stays and prints as "-0.001". Change both
        // together.
        std::snprintf(number, sizeof number, "%s%.3f", axis == 0 ? "" : " ", value);
        text += number;
    }
    return text;
}

// A JSON string: the path's backslashes and quotes escaped, control
// characters written as \u escapes.
std::string quoted(const std::string& text) {
    std::string result = "\"";
    // The text is handled byte by byte. The cast to unsigned char matters where char is signed: a
    // byte of a UTF-8 sequence would be negative there, count as below 0x20 and be escaped,
    // whereas now it passes through unchanged.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            result += escape;
        } else {
            result += c;
        }
    }
    return result + "\"";
}

std::string jsonTriple(const glm::dvec3& values) {
    std::string text = "[";
    for (int axis = 0; axis < 3; ++axis) {
        // JSON has no NaN: a value that is not finite is null.
        if (!std::isfinite(values[axis])) {
            text += axis == 0 ? "null" : ", null";
            continue;
        }
        char number[32];
        // Six decimals here, so the limit for dropping the sign is 5e-7, again half of the last
        // digit: -0.0000004 is written as 0.000000.
        std::snprintf(number, sizeof number, "%s%.6f", axis == 0 ? "" : ", ",
                      std::fabs(values[axis]) < 5e-7 ? 0.0 : values[axis]);
        text += number;
    }
    return text + "]";
}

}  // namespace

std::string motionLine(const RigidMotion& motion, const std::string& moved,
                       const std::string& reference) {
    return "Head motion of " + moved + " relative to " + reference + ": translation " +
           triple(motion.translation) + " mm, rotation " + triple(motion.rotation) + " degrees";
}

std::string motion_filename(const std::string& path) {
    return addToFileNameNewExtension(path, "_motion.json");
}

void saveMotion(const RigidMotion& motion, const std::string& moved, const std::string& reference,
                const std::string& path) {
    ReplacingFile file(path);
    if (file.isOpen()) {
        file.stream() << "{\n"
                      << "  \"MovedImage\": " << quoted(moved) << ",\n"
                      << "  \"ReferenceImage\": " << quoted(reference) << ",\n"
                      << "  \"TranslationMillimetres\": " << jsonTriple(motion.translation) << ",\n"
                      << "  \"RotationDegrees\": " << jsonTriple(motion.rotation) << ",\n"
                      << "  \"Convention\": \"The head point at r (mm, image axes) in the "
                         "reference image lies at R (r - c) + c + t in the moved image; c is the "
                         "centre of the image grid, R = Rz Ry Rx rotates about x first, then y, "
                         "then z.\"\n"
                      << "}\n";
    }
    // Both failures end in one error number, with 0 for success: the error of opening when the
    // file never opened, otherwise what commit returns. Commit has to come after the whole object
    // was streamed.
    const int error = file.isOpen() ? file.commit() : file.error();
    if (error != 0) {
        throw std::runtime_error("Cannot write the head motion to " + path + ": " +
                                 std::strerror(error) + ".");
    }
}

std::string agreementLine(const Reliability& reliability) {
    char text[120];
    // The disagreement is held as a fraction and shown as a percentage, so 0.013 appears as 1.3 %.
    std::snprintf(text, sizeof text,
                  "Agreement of the corrected pair: NCC %.4f, %.1f %% of the head disagreeing",
                  reliability.ncc, 100.0 * reliability.disagreement);
    return text;
}

std::string unreliableWarning(const Reliability& reliability) {
    // Only a space follows the reason, so it has to bring its own full stop.
    return "The voxel displacement map is unreliable: " + reliability.reason +
           " The maps were saved so that they can be inspected.";
}
