/*
 * Turns an assignment too long for its record into the fatal exception report, naming the capacity
 * in characters.
 */
#include "SimpleString.h"

#include "Common/Diagnostics/KelvaronReports.h"

namespace kel {
namespace detail {

void ReportSimpleStringOverflow(int capacity) {
    ReportExceptionAt("String lenght exceeds " + std::to_string(capacity), "Common/CommonTypes/SimpleString",
                      "operator=", __LINE__);
}

}  // namespace detail
}  // namespace kel
