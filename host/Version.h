#pragma once

#include <string>

namespace host {

// The program's version as the build gives it: the project's version, and the source's git description
// ("ea36ff6", "v1.0.0-3-gea36ff6-dirty") when the build was configured in a git checkout.
struct ProgramVersion {
  std::string version;         // "1.0.0"
  std::string gitDescription;  // empty when the build had none
  // "1.0.0 (git ea36ff6)", or "1.0.0".
  std::string Text() const;
};

const ProgramVersion& BuildVersion();

}  // namespace host
