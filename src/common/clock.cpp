#include "clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qm {

std::string utc_now_iso(Microseconds microseconds) {
    using namespace std::chrono;
    long long since_epoch = duration_cast<std::chrono::microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t whole_seconds = static_cast<std::time_t>(since_epoch / 1'000'000);
    long long micros = since_epoch % 1'000'000;
    std::tm utc{};
    gmtime_r(&whole_seconds, &utc);
    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                               utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (micros != 0 || microseconds == Microseconds::always) {
        length += std::snprintf(text + length, sizeof text - length, ".%06lld", micros);
    }
    std::snprintf(text + length, sizeof text - length, "+00:00");
    return text;
}

}  // namespace qm
