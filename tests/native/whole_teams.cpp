// Teams in the native tests keep every thread they ask for, so that a thread
// case runs on a team however busy the machine running the tests is.
#include "core/team_pace.h"

namespace {
const bool kWholeTeams = [] {
    tanvor::team_pace().watch(false);
    return true;
}();
}  // namespace
