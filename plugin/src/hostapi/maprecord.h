// What a saved displacement map's record holds besides its extents: the
// constants of fields 4 and 8 and the display range of fields 5 and 6, one
// range for maps and one for their derivatives. Whoever writes a map file
// (the plug-in through the host, the command and the phantom directly) takes
// them from here.
#pragma once

#include <cstdint>

struct DisplacementMapRecord {
    static constexpr std::int32_t kField4 = 1;
    static constexpr std::int32_t kField8 = 0;

    float lowerValue = 1.0f;
    float upperValue = 5.0f;

    // A voxel displacement map: 1 to 5.
    static constexpr DisplacementMapRecord displacement() { return {1.0f, 5.0f}; }
    // A map's derivative along the phase-encoding axis: 0.1 to 1.
    static constexpr DisplacementMapRecord derivative() { return {0.1f, 1.0f}; }

    // Sets fields 4, 5, 6 and 8 of a record: the host's KTMapRecord, or a
    // map file's record of the same field names; the others stay.
    template <typename Record>
    void fill(Record& record) const {
        record.field4 = kField4;
        record.lowerValue = lowerValue;
        record.upperValue = upperValue;
        record.field8 = kField8;
    }
};
