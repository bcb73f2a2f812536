/*
 * Raises the fused paths' timeout error, naming the label, once the deadline passes.
 */
#include "core/timeout.h"

#include <stdexcept>

namespace tanvor {

void check_timeout_deadline(const Deadline& deadline, const std::string& label) {
    if (deadline_passed(deadline)) throw std::runtime_error("tanvor_timeout: " + label + " exceeded timeout_s");
}

}  // namespace tanvor
