/*
 * Reads the miners' switches and sizes from the environment: a switch is on unless its value,
 * lower-cased, is one of the off words, and a size that fails to parse falls back to its default.
 */
#include "core/environment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tanvor {

std::string env_lower_case(const char* text) {
    std::string out(text);
    // Passing the byte as unsigned char keeps std::tolower defined for bytes above 127.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool env_switch_value_on(const char* value) {
    if (value == nullptr || value[0] == '\0') return true;
    const std::string v = env_lower_case(value);
    return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "disable" || v == "disabled");
}

bool env_switch_on(const char* name) { return env_switch_value_on(std::getenv(name)); }

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] == '\0' ? nullptr : value;
}

std::uint64_t env_size(const char* name, std::uint64_t default_value) {
    const char* value = env_value(name);
    if (value == nullptr) return default_value;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    // Overflow, no digits, or trailing text such as "12k" all give the default.
    if (errno == ERANGE || end == value || *end != '\0') return default_value;
    return static_cast<std::uint64_t>(parsed);
}

}  // namespace tanvor
