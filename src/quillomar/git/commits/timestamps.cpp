// Commit times as the commit store keeps them: ISO-8601 text in UTC with the zero offset written
// out, as the host's own date-time type prints it.
#include "commit_processor.hpp"

#include "common/py.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qm::commits {

namespace {

// The host's date-time type holds the years 1 to 9999.
constexpr std::int64_t FIRST_SECOND = -62135596800;  // 0001-01-01T00:00:00
constexpr std::int64_t LAST_SECOND = 253402300799;   // 9999-12-31T23:59:59

struct UnixTime {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
};

UnixTime from_float(double value) {
    if (!std::isfinite(value)) qm::raise_value_error("Invalid value NaN (not a number)");
    double whole = 0;
    double fraction = std::modf(value, &whole);
    if (whole < static_cast<double>(FIRST_SECOND) - 1 || whole > static_cast<double>(LAST_SECOND) + 1)
        qm::raise_value_error("year is out of range");
    // Rounded half to even, as the host rounds a float time to microseconds.
    auto micro = static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
    UnixTime time{static_cast<std::int64_t>(whole), micro};
    if (time.microseconds >= 1000000) {
        time.seconds += 1;
        time.microseconds -= 1000000;
    } else if (time.microseconds < 0) {
        time.seconds -= 1;
        time.microseconds += 1000000;
    }
    return time;
}

UnixTime read_unix_time(py::handle value) {
    if (qm::is_float(value)) return from_float(qm::float_value(value));
    if (!qm::is_int(value)) {
        throw py::type_error("'" + qm::type_name(value) +
                             "' object cannot be interpreted as a Unix time");
    }
    std::optional<long long> seconds = qm::int_value(value);
    if (!seconds) qm::raise_value_error("year is out of range");
    return {*seconds, 0};
}

}  // namespace

std::string utc_timestamp_text(std::int64_t seconds, std::int64_t microseconds) {
    using namespace std::chrono;
    if (seconds < FIRST_SECOND || seconds > LAST_SECOND) qm::raise_value_error("year is out of range");
    sys_seconds point{std::chrono::seconds{seconds}};
    sys_days day = floor<days>(point);
    year_month_day date{day};
    hh_mm_ss clock{point - day};
    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<long long>(clock.hours().count()),
                               static_cast<long long>(clock.minutes().count()),
                               static_cast<long long>(clock.seconds().count()));
    std::string result(text, static_cast<std::size_t>(length));
    if (microseconds != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(microseconds));
        result += text;
    }
    return result + "+00:00";
}

py::str utc_timestamp(py::handle unix_seconds) {
    UnixTime time = read_unix_time(unix_seconds);
    return py::str(utc_timestamp_text(time.seconds, time.microseconds));
}

}  // namespace qm::commits
