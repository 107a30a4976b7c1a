// Wall-clock time as the stores record it.
#pragma once

#include <string>

namespace qm {

enum class Microseconds { unless_zero, always };

// The current UTC time as ISO-8601 with a numeric zero offset ("2024-05-01T12:00:00.250000+00:00").
std::string utc_now_iso(Microseconds microseconds = Microseconds::unless_zero);

}  // namespace qm
