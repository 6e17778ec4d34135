// The labelled-value text reader on any text. The input is the file's text,
// then optionally a NUL byte and a script: each byte picks one load operation
// and one of the labels below. Without a script every operation is tried on
// every label in turn. The reader never throws, so any exception is a find.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "tntextfilereader.h"

namespace {

const std::array<const char*, 8> kLabels = {"Count", "Scale",  "Name",    "Flag",
                                            "Upper", "Quoted", "Section", ""};
constexpr int kOperations = 8;

struct Values {
    int number = 0;
    float real = 0.0f;
    std::string text;
    bool flag = false;
};

void run(TNTextFileReader& reader, int operation, const std::string& label, Values& values) {
    switch (operation) {
        case 0:
            reader.load(values.number, label);
            break;
        case 1:
            reader.load(values.real, label);
            break;
        case 2:
            reader.load(values.text, label);
            break;
        case 3:
            reader.loadAsInt(values.flag, label);
            break;
        case 4:
            reader.loadYesNo(values.flag, label);
            break;
        case 5:
            reader.loadQuoted(values.text, label);
            break;
        case 6:
            reader.readSectionHeader(label);
            break;
        default:
            reader.readLabel(label);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput input = fuzz::splitAtFirstNul(data, size);
    const std::string path = fuzz::writeScratchFile("values.txt", input.text, input.textSize);
    TNTextFileReader reader(path);
    Values values;
    if (input.restSize == 0) {
        for (const char* label : kLabels) {
            for (int operation = 0; operation < kOperations; ++operation) {
                run(reader, operation, label, values);
            }
        }
        return 0;
    }
    for (std::size_t i = 0; i < input.restSize; ++i) {
        const std::uint8_t step = input.rest[i];
        run(reader, step % kOperations, kLabels[(step / kOperations) % kLabels.size()], values);
    }
    return 0;
}
