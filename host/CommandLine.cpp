/*
 * Parses the server's arguments into a CommandLine and holds its usage text. Flags are only noted
 * in the loop and the action is chosen after it, so their order does not matter. Options with a
 * value accept it joined by '=' or as the next argument, and anything else is rejected with
 * EUsage.
 */
#include "host/CommandLine.h"

#include <string_view>

#include "host/SettingsFile.h"

namespace host {

namespace {

// An option's value: after "=" in the same argument, or the next argument.
std::string ValueOf(std::string_view option, std::span<const char* const> arguments, std::size_t& i) {
  const std::string_view argument = arguments[i];
  // A longer argument is taken as option, '=', value, which the caller's `is` has checked:
  // '--port=80' gives '80' and '--config=' gives an empty value.
  if (argument.size() > option.size()) return std::string(argument.substr(option.size() + 1));
  // Only a bare option reaches here; as the last argument it has no value and is an error.
  if (i + 1 >= arguments.size()) throw EUsage(std::string(option) + " needs a value");
  // Advancing i makes the caller's loop skip the value, so '--config -x' takes '-x' as the file
  // name.
  return arguments[++i];
}

}  // namespace

CommandLine ParseCommandLine(std::span<const char* const> arguments) {
  CommandLine line;
  bool help = false, version = false, checkConfig = false, checkStore = false;
  // Matches the option alone or followed by '=', so '--portal' is not taken as '--port' and falls
  // to unknown option.
  auto is = [](std::string_view argument, std::string_view option) {
    return argument == option || (argument.starts_with(option) && argument.size() > option.size() &&
                                  argument[option.size()] == '=');
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // These flags take no value: '--help=1' is not equal to '--help' and ends as an unknown
    // option.
    if (argument == "-h" || argument == "--help") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else if (argument == "--check-config") {
      checkConfig = true;
    } else if (argument == "--check-store") {
      checkStore = true;
    } else if (argument == "--repair") {
      line.repair = true;
    } else if (is(argument, "--config")) {
      line.configPath = ValueOf("--config", arguments, i);
      // An empty name, as from '--config=', is refused here.
      if (line.configPath->empty()) throw EUsage("--config needs a file name");
    } else if (is(argument, "--port")) {
      const std::string value = ValueOf("--port", arguments, i);
      // An empty result means the text was not a port; 0 is accepted and, as the usage text says,
      // lets the system choose.
      line.port = ParsePort(value);
      if (!line.port) throw EUsage("--port: '" + value + "' is not a port number (0 to 65535)");
    } else if (argument.starts_with("-")) {
      throw EUsage("unknown option '" + std::string(argument) + "'");
    } else {
      throw EUsage("unexpected argument '" + std::string(argument) + "'");
    }
  }
  // Precedence when several are given: help, then version, check-config, check-store; with none,
  // the action keeps CommandLine's default.
  if (help)
    line.action = CommandLine::Action::Help;
  else if (version)
    line.action = CommandLine::Action::Version;
  else if (checkConfig)
    line.action = CommandLine::Action::CheckConfig;
  else if (checkStore)
    line.action = CommandLine::Action::CheckStore;
  // A repair changes the store: it is never taken as asked for with another action, nor run without a check.
  if (line.repair && line.action != CommandLine::Action::CheckStore)
    throw EUsage("--repair goes only with --check-store");
  return line;
}

// The synopsis alone, which also opens UsageText.
std::string UsageSynopsis() {
  return "Usage: bedsore-server [--config FILE] [--port N]\n"
         "       bedsore-server --check-config [--config FILE]\n"
         "       bedsore-server --check-store [--repair] [--config FILE]\n"
         "       bedsore-server --help | --version\n";
}

// defaultConfig is the settings path shown as the --config default.
std::string UsageText(const std::string& defaultConfig) {
  return UsageSynopsis() +
         "\n"
         "The ward's wound-photo server: answers the ward clients over HTTP and files their photographs.\n"
         "With a display it shows its control window; without one (DISPLAY unset) it runs as a service.\n"
         "\n"
         "Options:\n"
         "  --config FILE   the settings file (default: " +
         defaultConfig +
         ")\n"
         "  --port N        the client port (default: [Service] Port of the settings, else 8080;\n"
         "                  0 lets the system choose one)\n"
         "  --check-config  check the settings file, both databases (a connection and SELECT 1) and the\n"
         "                  picture root (a probe file written and removed), print OK or NG for each and\n"
         "                  exit; nothing is served\n"
         "  --check-store   check the picture store: every photograph decodes, both its copies are there\n"
         "                  with their sizes and made from it, no leftover or backup files; print each\n"
         "                  problem and a summary and exit (0 all well, 1 problems); safe beside the "
         "service\n"
         "  --repair        with --check-store: remake missing and wrong copies, put back the backups of a\n"
         "                  whole earlier set, remove leftovers and copies without a photograph\n"
         "  -h, --help      show this text and exit\n"
         "  --version       show the version and exit\n"
         "\n"
         "Exit status: 0 after a stop (SIGTERM, SIGINT, the window closed) or a passed check; 1 when the\n"
         "service cannot start without a display (a port that cannot be bound, a settings file that cannot\n"
         "be used), a display that cannot be reached, or a failed check; 2 for a wrong command line.\n"
         "SIGHUP ends the program like SIGTERM when it runs in a terminal; otherwise (a service, the\n"
         "desktop) it is logged and ignored: the settings are read at start only.\n"
         "\n"
         "See bedsore-server(1) and /usr/share/doc/bedsore-server/README.md.\n";
}

}  // namespace host
