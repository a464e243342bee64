#pragma once

#include <string>

namespace host {

// `bedsore-server --check-store [--repair]`: checks the picture store of the settings file `iniPath` (and
// with `repair` mends what it can), printing one line per problem and a summary on standard output and a
// progress line now and then on standard error, without the window or a display. Returns the exit status: 0
// when all is well (after a repair: when everything was repaired), 1 otherwise.
int RunCheckStoreCommand(const std::string& iniPath, bool repair);

}  // namespace host
