// The miners' settings as read from the process environment, anew at every
// call that uses them: one on/off parse for every switch and one whole-number
// parse for every size. Malformed values never fail; they fall back to the
// default of their variable.
#pragma once

#include <cstdint>
#include <string>

namespace tanvor {

// Every byte lower-cased by the current locale's per-character mapping.
std::string env_lower_case(const char* text);

// The one on/off parse of the miners' switches: unset (nullptr) or empty means
// on; otherwise off exactly for "0", "no", "off", "false", "disable" or
// "disabled" in any case, without trimming (" off" is on).
bool env_switch_value_on(const char* value);
// The switch named `name` read from the environment.
bool env_switch_on(const char* name);

// The variable `name` when it is set and not empty: only then is a value
// parsed at all. Null otherwise.
const char* env_value(const char* name);

// The variable `name` as a whole unsigned base-10 number (strtoull rules: "-1"
// wraps to 2^64 - 1), else default_value.
std::uint64_t env_size(const char* name, std::uint64_t default_value);

}  // namespace tanvor
