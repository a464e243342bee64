/*
 * Tests ReadServiceSettings on the [Service] section of a Jokusou.ini. The cases are the defaults
 * with an empty section, keys in any case, empty values keeping their defaults, and an
 * EConvertError naming the key for each value that cannot be read. The last test starts the real
 * program with such a value. It checks that the program exits with status 1 after a level-3
 * journal line and never logs a start.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "host/ServiceSettings.h"
#include "rtl/Exception.h"
#include "rtl/IniFile.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/IniText.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

// The [Service] section of an INI file holding `lines`.
host::ServiceSettings Read(const std::string& lines) {
  // The folder and its file last only until Read returns, so the settings are read before then.
  const testing_support::ScratchFolder folder("ServiceSettings");
  testing_support::IniText()
      .Set("Database", "PatientDBName", "p")
      .Append("[Service]\n" + lines)
      .WriteTo(folder / "Jokusou.ini");
  return host::ReadServiceSettings(rtl::TIniFile((folder / "Jokusou.ini").string()));
}

TEST(ServiceSettings, WithoutTheSectionEveryClientIsServedAndBrowsersAreRefused) {
  const host::ServiceSettings settings = Read("");
  EXPECT_TRUE(settings.perimeter.allowedClients.Empty());
  EXPECT_TRUE(settings.perimeter.trustedProxies.Empty());
  EXPECT_TRUE(settings.perimeter.hosts.Empty());
  EXPECT_EQ(settings.perimeter.connectionsPerClient, 256u);
  EXPECT_EQ(settings.perimeter.connectionThreads, 512u);
  EXPECT_TRUE(settings.perimeter.refuseBrowsers);
}

TEST(ServiceSettings, KeysAreReadInAnyCaseAndEmptyOnesKeepTheirDefault) {
  // The keys come in four different cases, list entries are separated by a comma and a space, and
  // the TrustedProxies value is quoted; all read as plain values do.
  const host::ServiceSettings settings = Read(
      "allowedclients = 10.1.4.0/24, "
      "2001:db8:1:4::/64\nTRUSTEDPROXIES=\"10.1.2.5\"\nHosts=bedsore.ward.example\n"
      "ConnectionsPerClient=32\nconnectionthreads=64\n");
  const http::Perimeter& perimeter = settings.perimeter;
  EXPECT_TRUE(perimeter.Allows(*http::IpAddress::Parse("10.1.4.200")));
  EXPECT_TRUE(perimeter.Allows(*http::IpAddress::Parse("2001:db8:1:4::9")));
  EXPECT_FALSE(perimeter.Allows(*http::IpAddress::Parse("10.1.5.1")));
  EXPECT_TRUE(perimeter.trustedProxies.Contains(*http::IpAddress::Parse("10.1.2.5")));
  EXPECT_TRUE(perimeter.hosts.Includes("bedsore.ward.example:8080", -1));
  EXPECT_EQ(perimeter.connectionsPerClient, 32u);
  EXPECT_EQ(perimeter.connectionThreads, 64u);
  // An empty value reads as if the key were absent.
  EXPECT_TRUE(Read("AllowedClients=\nConnectionsPerClient=\n").perimeter.allowedClients.Empty());
  EXPECT_EQ(Read("ConnectionThreads=\n").perimeter.connectionThreads, 512u);
}

// A value that cannot be read is named with its key: the service must not run with a wider perimeter than
// the one written.
TEST(ServiceSettings, AValueThatCannotBeReadIsAnErrorNamingItsKey) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"AllowedClients=10.1.4.0/24 10.1.4.300",
       "Jokusou.ini の [Service] AllowedClients: '10.1.4.300' は IP アドレスでも CIDR "
       "形式の範囲でもありません"},
      {"TrustedProxies=haproxy.ward.example",
       "Jokusou.ini の [Service] TrustedProxies: 'haproxy.ward.example' は IP アドレスでも CIDR "
       "形式の範囲でもありません"},
      {"Hosts=bedsore/ward",
       "Jokusou.ini の [Service] Hosts: 'bedsore/ward' はホスト名でも IP アドレスでもありません"},
      {"ConnectionsPerClient=0",
       "Jokusou.ini の [Service] ConnectionsPerClient: '0' は 1 以上の整数ではありません"},
      {"ConnectionsPerClient=many",
       "Jokusou.ini の [Service] ConnectionsPerClient: 'many' は整数ではありません"},
      {"ConnectionThreads=-4",
       "Jokusou.ini の [Service] ConnectionThreads: '-4' は 1 以上の整数ではありません"},
  };
  // Each line is read alone. An exception other than EConvertError leaves the loop and fails the
  // test, and a line read without one is reported by ADD_FAILURE.
  for (const Case& c : cases) {
    try {
      Read(std::string(c.line) + "\n");
      ADD_FAILURE() << c.line << " was read";
    } catch (const rtl::EConvertError& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

// Without a screen nobody would see a box: the program says why on the journal and ends with a failure
// status, never having listened.
TEST(ServiceSettings, TheProgramRefusesToStartOnAValueThatCannotBeRead) {
  const host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  // The expected line quotes the whole value, so the semicolon neither separates entries nor
  // starts a comment.
  host_testing::ServerProcess server(
      "ServiceSettingsProgram",
      "[Picture]\nOutputPath=/tmp\n[Service]\nAllowedClients=10.1.4.0/24;10.1.5.0/24\n");
  // WaitForExit gives -1 if the program is still running after 60 s, which WIFEXITED rejects; the
  // server object then kills it.
  const int status = server.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status)) << status << server.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> lines = server.OutputLines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "<3>Jokusou.ini の [Service] AllowedClients: '10.1.4.0/24;10.1.5.0/24' は IP アドレスでも CIDR "
          "形式の範囲でもありません (設定を直して起動し直すまで、サービスを開始しません)"),
      lines.end())
      << server.Output();
  // No line may carry the start message, so the program never began serving.
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("サービスを開始しました"), std::string::npos) << line;
}

}  // namespace
