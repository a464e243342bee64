#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rtl/Exception.h"

namespace host {

// What the administrator asked for on the command line. Only a plain run (Serve) starts the service.
struct CommandLine {
  enum class Action { Serve, Help, Version, CheckConfig, CheckStore };
  Action action = Action::Serve;
  std::optional<std::string> configPath;  // --config: the settings file instead of the one beside the program
  std::optional<std::uint16_t> port;      // --port: the client port, before the settings' [Service] Port
  bool repair = false;                    // --repair with --check-store: mend what the check finds
};

// A command line that cannot be followed; the message says which argument and why.
class EUsage : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

// Reads the arguments after the program's name. Throws EUsage for an unknown option, a missing or wrong
// value, or an argument that is not an option.
CommandLine ParseCommandLine(std::span<const char* const> arguments);

// The lines that show how the program is called, for a wrong command line.
std::string UsageSynopsis();
// The usage text of --help; `defaultConfig` is the settings file read without --config.
std::string UsageText(const std::string& defaultConfig);

}  // namespace host
