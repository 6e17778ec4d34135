/*
 * Stamps the fixed fields and display range into a host record.
 */
#include "maprecord.h"

void DisplacementMapRecord::fill(KTMapRecord& record) const {
    record.field4 = kField4;
    record.lowerValue = lowerValue;
    record.upperValue = upperValue;
    record.field8 = kField8;
}
