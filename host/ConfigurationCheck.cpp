/*
 * Runs the administrator's configuration check as a series of independent items, each reported
 * through a Verdicts object that writes one line per item and counts the failures.
 * CheckConfiguration loads the settings file first, and when that fails it stops at once with
 * status 1, since every later item reads from that file. Otherwise it warns about unknown keys,
 * checks the ports and the client perimeter from the INI, then derives data::Settings once and
 * uses it for both the database probes and the picture-root probe. A failed item does not stop
 * later items; the exit status comes from the failure count at the end.
 */
#include "host/ConfigurationCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "data/DataModule_PG.h"
#include "data/DatabaseProbe.h"
#include "host/ServiceSettings.h"
#include "host/SettingsFile.h"
#include "rtl/BracketedHost.h"
#include "rtl/Exception.h"
#include "rtl/Folders.h"
#include "rtl/IniFile.h"
#include "rtl/UniqueFd.h"

namespace host {

namespace {

// As long as the data module's own connection may take.
constexpr std::chrono::milliseconds kDatabaseBound = std::chrono::seconds(10);

// Only Ng adds to the failure count, so Ok and Warn lines never change the exit status.
class Verdicts {
 public:
  explicit Verdicts(std::ostream& out) : out_(out) {}
  void Ok(const std::string& item) { out_ << "OK    " << item << "\n"; }
  void Ng(const std::string& item, const std::string& cause) {
    out_ << "NG    " << item << ": " << cause << "\n";
    ++failed_;
  }
  void Warn(const std::string& text) { out_ << "WARN  " << text << "\n"; }
  // Meant to be called last: it writes the summary line and turns the count into the status, e.g.
  // two Ng calls print "2 check(s) failed." and return 1.
  int Status() {
    out_ << (failed_ == 0 ? "All checks passed.\n" : std::to_string(failed_) + " check(s) failed.\n");
    out_.flush();
    return failed_ == 0 ? 0 : 1;
  }

 private:
  std::ostream& out_;
  int failed_ = 0;
};

// Accepts IPv4 and IPv6 literals only, because inet_pton does not resolve host names; the in6_addr
// buffer is large enough for the output of either family.
bool IsIpAddress(const std::string& text) {
  in6_addr bytes{};
  return ::inet_pton(AF_INET, text.c_str(), &bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), &bytes) == 1;
}

void CheckPorts(const rtl::TIniFile& ini, Verdicts& verdicts) {
  try {
    const std::optional<std::uint16_t> port = ReadServicePort(ini);
    verdicts.Ok("client port " + std::to_string(port.value_or(kDefaultPort)) +
                (port ? " ([Service] Port)" : " (the default)"));
  } catch (const std::exception& failure) {
    verdicts.Ng("client port", failure.what());
  }
  const std::string statusPort = ini.ReadString("Status", "Port", "");
  if (statusPort.empty()) return;
  std::string address = ini.ReadString("Status", "Address", "");
  if (address.empty()) address = "127.0.0.1";
  const std::optional<std::uint16_t> port = ParsePort(statusPort);
  // Zero is refused here as well as unparsable text, so only 1 to 65535 passes.
  if (!port || *port == 0)
    verdicts.Ng("status listener",
                "[Status] Port: '" + statusPort + "' はポート番号 (1〜65535) ではありません");
  else if (!IsIpAddress(address))
    verdicts.Ng("status listener", "[Status] Address: \"" + address +
                                       "\" は IP アドレスではありません (127.0.0.1 や ::1 のように書きます)");
  else
    verdicts.Ok("status listener " + rtl::BracketedHost(address) + ":" + statusPort);
}

// The service does not start on a perimeter it cannot read, so the check names the key as the start would.
void CheckPerimeter(const rtl::TIniFile& ini, Verdicts& verdicts) {
  try {
    // The result is discarded; only whether reading throws decides the verdict.
    ReadServiceSettings(ini);
    verdicts.Ok(
        "client perimeter ([Service] Hosts, AllowedClients, TrustedProxies, ConnectionsPerClient, "
        "ConnectionThreads)");
  } catch (const std::exception& failure) {
    verdicts.Ng("client perimeter", failure.what());
  }
}

// Both databases at once, each on a session of its own made as the data module would make its connection.
void CheckDatabases(const data::Settings& settings, Verdicts& verdicts) {
  const std::vector<data::DatabaseProbe> probes = data::ProbeDatabases(settings, kDatabaseBound);
  const char* const kinds[] = {"wound database", "patient database"};  // in the probes' order
  // The loop is bounded by both sizes, so a probe without a matching name in kinds is skipped
  // rather than indexed past the array.
  for (std::size_t i = 0; i < probes.size() && i < std::size(kinds); ++i) {
    const pg::ConnectionSettings& made = probes[i].parameters;
    const std::string item = std::string(kinds[i]) + " \"" + made.database + "\" on " +
                             (made.server.empty() ? "(the default server)" : made.server) +
                             (made.port.empty() ? "" : " (Port " + made.port + ")") + " as " +
                             (made.user.empty() ? "(the default user)" : made.user);
    if (!probes[i].newSessionFailure) {
      verdicts.Ok(item + ": connected, SELECT 1 answered");
      continue;
    }
    try {
      // Rethrowing is how the stored exception_ptr yields its concrete class name and message;
      // only std::exception-derived failures are caught here.
      std::rethrow_exception(probes[i].newSessionFailure);
    } catch (const std::exception& failure) {
      verdicts.Ng(item, rtl::ClassNameOf(failure) + ": " + failure.what());
    }
  }
}

// Why a file cannot be made and removed in `root`, as the service makes its folders there; empty when it can.
std::string WhyNotWritable(const std::string& root) {
  struct stat status {};
  // stat follows symbolic links, so a link to a directory passes this test.
  if (::stat(root.c_str(), &status) != 0) return rtl::SystemErrorText(errno);
  if (!S_ISDIR(status.st_mode)) return "フォルダではありません";
  // The process id keeps concurrent checks from colliding, e.g. root "/srv/pics" and pid 1234 give
  // "/srv/pics/.check-config-1234"; O_EXCL never reuses an existing file and O_NOFOLLOW refuses a
  // link at that name.
  const std::string probe =
      root + (root.ends_with('/') ? "" : "/") + ".check-config-" + std::to_string(::getpid());
  rtl::UniqueFd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return "ファイルを作成できません: " + rtl::SystemErrorText(errno);
  // fsync is part of success, so a disk that accepts the write but cannot flush it counts as a
  // failure.
  const bool written = ::write(file.Get(), "probe\n", 6) == 6 && ::fsync(file.Get()) == 0;
  // errno is saved at once because closing and unlinking may overwrite it; the file is closed and
  // removed even after a failed write, so no probe is left behind.
  const int writeError = errno;
  file.Reset();
  const bool removed = ::unlink(probe.c_str()) == 0;
  const int removeError = errno;
  if (!written) return "ファイルに書き込めません: " + rtl::SystemErrorText(writeError);
  // The path is named so a probe file left behind can be found and removed by hand.
  if (!removed) return "ファイルを削除できません: " + rtl::SystemErrorText(removeError) + " (" + probe + ")";
  return {};
}

void CheckPictureRoot(const data::Settings& settings, Verdicts& verdicts) {
  if (settings.OutputPath.empty()) {
    verdicts.Ng("picture root",
                "[Picture] OutputPath が空です (写真がファイルシステムのルート直下に保存されます)");
    return;
  }
  const std::string item = "picture root " + settings.OutputPath;
  if (const std::string why = WhyNotWritable(settings.OutputPath); !why.empty())
    verdicts.Ng(item, why);
  else
    verdicts.Ok(item + ": a probe file was written and removed");
}

}  // namespace

int CheckConfiguration(const std::string& iniPath, std::ostream& out) {
  Verdicts verdicts(out);
  // Held in an optional so the INI can be loaded inside the try block and used after it.
  std::optional<rtl::TIniFile> ini;
  try {
    ini = rtl::TIniFile::Load(iniPath);
  } catch (const std::exception& failure) {
    verdicts.Ng("settings file " + iniPath, failure.what());
    return verdicts.Status();
  }
  verdicts.Ok("settings file " + iniPath);
  for (const std::string& warning : UnknownSettings(*ini, iniPath)) verdicts.Warn(warning);
  CheckPorts(*ini, verdicts);
  CheckPerimeter(*ini, verdicts);

  const data::Settings settings = data::ReadSettings(*ini);
  CheckDatabases(settings, verdicts);
  CheckPictureRoot(settings, verdicts);

  // Root may do what the service's own user may not.
  if (::geteuid() == 0)
    out << "Note: checked as root; the service runs as its own user, which may lack rights that root has\n"
           "      (try: sudo -u bedsore bedsore-server --check-config).\n";
  // The root note, when printed, comes before the summary line.
  return verdicts.Status();
}

}  // namespace host
