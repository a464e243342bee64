/*
 * Runs the built server program as a child process through ServerProcess and checks how it reads
 * its command line. Options that only report something (help, version, usage errors) form a
 * parameterized table. Each case gets a fresh free port placed in front of its arguments, and the
 * test checks the exit code, a fragment of each output stream, and that nothing answers on that
 * port afterwards. Further tests check that the version text comes from the build, that --port
 * overrides the settings file's [Service] Port while --config chooses which file is read, and that
 * --check-config prints one verdict per item, exits 0 only when every item passes and never shows
 * the password.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host/Version.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

using host_testing::ProgramRun;
using host_testing::ServerProcess;

// Every output check goes through this. Because find of an empty part returns 0, an empty part
// always matches, which is why Options treats an empty expectation separately.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit code of a program that ends by itself, or -1 when it did not end or ended otherwise.
int ExitCode(ServerProcess& program) {
  // Here WaitForExit gives -1 when the program has not ended within 20 seconds. WIFEXITED rules
  // out a death by signal, so both a hang and a crash read as -1 and can never match an expected 0
  // or 2.
  const int status = program.WaitForExit(std::chrono::seconds(20));
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every option that only tells something: it answers at once and never starts the service.
struct OptionCase {
  // These are the arguments as the case lists them; the test puts its own --port pair in front of
  // them.
  std::vector<std::string> arguments;
  // This is the expected WEXITSTATUS: 0 for help and version, 2 for every usage error in the table
  // below.
  int exitCode;
  std::string standardOutput;  // a part of it; empty: nothing at all
  std::string standardError;   // likewise
};

// Parameterized fixture: each OptionCase in the CommandLine instantiation becomes one test.
class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, AnswerWithoutStartingTheService) {
  const OptionCase& option = GetParam();
  const std::uint16_t port = testing_support::FreePort();
  // The arguments are copied into the run, so putting the port in front does not change the shared
  // parameter.
  ProgramRun run{.arguments = option.arguments};
  // A port of its own, in case the option were taken for a plain run.
  run.arguments.insert(run.arguments.begin(), {"--port", std::to_string(port)});
  // The settings hold only an empty [Database] section; a reporting option ends before any
  // database would be needed.
  ServerProcess program("Options", std::string("[Database]\n"), run);
  EXPECT_EQ(ExitCode(program), option.exitCode);
  // Standard output is paired with the stdout part and Output() with the stderr part. An empty
  // expectation requires the stream to be exactly empty, because Contains would accept anything.
  for (const auto& [written, expected] : {std::pair{program.StandardOutput(), option.standardOutput},
                                          {program.Output(), option.standardError}}) {
    if (expected.empty())
      EXPECT_EQ(written, "");
    else
      EXPECT_TRUE(Contains(written, expected)) << written;
  }
  // The absence of the start message shows the option was answered before the service began.
  EXPECT_FALSE(Contains(program.Output(), "サービスを開始しました"));
  EXPECT_TRUE(host_testing::Refuses(port));
}

// The two --help cases check different fragments of the same usage text. The --port cases cover
// both the separate-value and the = form. The --repair cases show it is accepted only with
// --check-store, and an unknown option after --check-store is still rejected.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Options,
    testing::Values(
        OptionCase{{"--help"}, 0, "Usage: bedsore-server [--config FILE] [--port N]\n", ""},
        OptionCase{{"-h"}, 0, "  --check-config  check the settings file", ""},
        OptionCase{{"--version"}, 0, "bedsore-server " + host::BuildVersion().Text() + "\n", ""},
        OptionCase{{"--verbose"}, 2, "", "bedsore-server: unknown option '--verbose'\nUsage: bedsore-server"},
        OptionCase{
            {"--port", "x1"}, 2, "", "bedsore-server: --port: 'x1' is not a port number (0 to 65535)\n"},
        OptionCase{{"--port=65536"}, 2, "", "'65536' is not a port number"},
        OptionCase{{"--config"}, 2, "", "bedsore-server: --config needs a value\n"},
        OptionCase{{"Jokusou.ini"}, 2, "", "bedsore-server: unexpected argument 'Jokusou.ini'\n"},
        OptionCase{{"--help"}, 0, "  --check-store   check the picture store", ""},
        OptionCase{{"--repair"}, 2, "", "bedsore-server: --repair goes only with --check-store\n"},
        OptionCase{
            {"--check-config", "--repair"}, 2, "", "bedsore-server: --repair goes only with --check-store\n"},
        OptionCase{{"--check-store", "--verbose"}, 2, "", "bedsore-server: unknown option '--verbose'\n"}));

TEST(CommandLine, VersionComesFromTheBuild) {
  EXPECT_FALSE(host::BuildVersion().version.empty());
  // --version prints Text(), so the bare version must be a non-empty part of it.
  EXPECT_TRUE(Contains(host::BuildVersion().Text(), host::BuildVersion().version));
}

// The port field starts from [Service] Port, the command line's --port wins over it, and --config reads
// another settings file than the one beside the program.
TEST(CommandLine, PortComesFromTheCommandLineThenTheSettingsAndConfigNamesTheFile) {
  // These database names are not used by the other tests.
  testing_support::CreateClinicalDatabases("wound_options", "patient_options");
  const std::uint16_t settingsPort = testing_support::FreePort();
  const std::string ini = host_testing::ClusterIni("wound_options", "patient_options", "/tmp") +
                          "[Service]\nPort=" + std::to_string(settingsPort) + "\n";
  {
    // No arguments are given, so the port can only come from [Service] Port in the settings beside
    // the program. The scope ends this run before the second one starts.
    ServerProcess program("PortFromSettings", ini);
    ASSERT_TRUE(program.AnswersWithin(settingsPort, std::chrono::seconds(30))) << program.Output();
  }
  const std::uint16_t commandPort = testing_support::FreePort();
  const testing_support::ScratchFolder elsewhere("OtherConfig");
  // The same settings are written to another folder, where only --config can lead the second run.
  std::ofstream(elsewhere / "other.ini") << ini;
  // Beside the program, settings that could not be used: they must not be the ones read.
  ServerProcess program("PortFromCommandLine", std::string("\xFF\xFE"),
                        ProgramRun{.arguments = {"--port", std::to_string(commandPort), "--config",
                                                 (elsewhere / "other.ini").string()}});
  // commandPort answering while settingsPort is refused shows that --port won over the file's
  // Port.
  ASSERT_TRUE(program.AnswersWithin(commandPort, std::chrono::seconds(30))) << program.Output();
  EXPECT_TRUE(host_testing::Refuses(settingsPort));
  const auto lists = testing_support::Get(commandPort, "/WardKubunList");
  // A ward list containing 内科 shows that the databases named in other.ini were reached, so that
  // file really was the one read.
  EXPECT_TRUE(Contains(lists.body, "内科")) << lists.body;
}

// --check-config: each item's verdict, exit 0 only when all pass, never the password.
TEST(CommandLine, CheckConfigGivesAVerdictPerItem) {
  testing_support::CreateClinicalDatabases("wound_check", "patient_check");
  const testing_support::ScratchFolder pictures("CheckPictures");
  // The cluster password is used only to check that it never appears in either stream.
  const std::string password = testing_support::PgCluster::Shared().Password();
  {
    // There is no [Service] section and no --config, so the port falls back to 8080 and the
    // settings path is the one in the program's folder.
    ServerProcess good("CheckGood",
                       host_testing::ClusterIni("wound_check", "patient_check", pictures.Path().string()),
                       ProgramRun{.arguments = {"--check-config"}});
    EXPECT_EQ(ExitCode(good), 0) << good.StandardOutput();
    const std::string said = good.StandardOutput();
    for (const std::string& line : std::vector<std::string>{
             "OK    settings file " + (good.Folder() / "Jokusou.ini").string() + "\n",
             std::string("OK    client port 8080 (the default)\n"),
             std::string("OK    client perimeter ([Service] Hosts, AllowedClients, TrustedProxies, "
                         "ConnectionsPerClient, ConnectionThreads)\n"),
             "OK    wound database \"wound_check\" on 127.0.0.1 as bedsore_app: connected, SELECT 1 "
             "answered\n",
             "OK    patient database \"patient_check\" on 127.0.0.1 as bedsore_app: connected, SELECT 1 "
             "answered\n",
             "OK    picture root " + pictures.Path().string() + ": a probe file was written and removed\n",
             std::string("All checks passed.\n")})
      EXPECT_TRUE(Contains(said, line)) << line << "\n---\n" << said;
    // With valid settings, no verdict anywhere may be NG.
    EXPECT_FALSE(Contains(said, "NG")) << said;
    EXPECT_FALSE(Contains(said + good.Output(), password));
    // The probe file that the check writes must be gone afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(pictures.Path()));
  }
  // The prefix guarantees this password differs from the real one.
  const std::string wrongPassword = "Wr0ng-" + password;
  // There are five faults at once: a wrong password, a missing patient database, a picture folder
  // that does not exist, a [Status] Address that is a host name, and an AllowedClients entry with
  // an octet of 300. The misspelled [Servce] section only warns.
  ServerProcess broken("CheckBroken",
                       host_testing::ClusterIni("wound_check", "no_such_patient_db",
                                                (pictures / "missing").string(), wrongPassword) +
                           "[Status]\nPort=9180\nAddress=localhost\n[Servce]\nPort=1\n"
                           "[Service]\nAllowedClients=10.1.4.0/24, 10.1.4.300\n",
                       ProgramRun{.arguments = {"--check-config"}});
  // Failed checks exit with 1, unlike the 2 for usage errors.
  EXPECT_EQ(ExitCode(broken), 1);
  const std::string said = broken.StandardOutput();
  for (const std::string& part : std::vector<std::string>{
           std::string("\nWARN  ") + (broken.Folder() / "Jokusou.ini").string() +
               " の 13 行目: [Servce] は知らないセクションです (中のキーは使われません)\n",
           std::string(
               "\nNG    status listener: [Status] Address: \"localhost\" は IP アドレスではありません"),
           std::string(
               "\nNG    wound database \"wound_check\" on 127.0.0.1 as bedsore_app: EDatabaseError: "),
           std::string("password authentication failed"),
           std::string("\nNG    patient database \"no_such_patient_db\""),
           "\nNG    picture root " + (pictures / "missing").string() + ": No such file or directory\n",
           std::string("\nNG    client perimeter: Jokusou.ini の [Service] AllowedClients: '10.1.4.300' は "
                       "IP アドレスでも CIDR 形式の範囲でもありません\n"),
           std::string("5 check(s) failed.\n")})
    EXPECT_TRUE(Contains(said, part)) << part << "\n---\n" << said;
  // The wrong password must not leak either, including into error texts passed on from the
  // database.
  EXPECT_FALSE(Contains(said + broken.Output(), wrongPassword)) << said;
}

}  // namespace
