/*
 * Runs a throw-away PostgreSQL server for tests, one per process, whose data folder is copied from
 * a template that initdb makes once per machine and server user under a file lock. The server then
 * starts on a free port, and a login role with a random password is created in it. Spawn runs
 * every outside program (initdb, cp, postgres, psql, pg_basebackup, openssl), with its output in a
 * log file and, under root, as an unprivileged server user. Tests change the running server
 * through Psql and RunSql, through restarts with new pg_hba rules or TLS, and through a streaming
 * standby made from a base backup. The destructor stops the standby and the server only in the
 * process that built the cluster, then deletes its folder.
 */
#include "tests/support/PgCluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/HttpClient.h"

namespace testing_support {

namespace {

// Every server program is taken from this folder; kSuperuser is the role initdb creates and the
// one psql logs in as through the private socket.
const std::string kBinaries = "/usr/lib/postgresql/15/bin/";
const std::string kSuperuser = "postgres";

struct ServerUser {
  uid_t uid;
  gid_t gid;
};

// Root may not run the server; it then runs as an unprivileged user.
ServerUser ChooseServerUser() {
  // Without root the server runs as the test's own user; under root, as the first of postgres or
  // nobody that exists on the machine.
  if (geteuid() != 0) return {geteuid(), getegid()};
  for (const char* name : {"postgres", "nobody"})
    if (const passwd* entry = getpwnam(name)) return {entry->pw_uid, entry->pw_gid};
  throw std::runtime_error("no unprivileged user to run PostgreSQL as");
}

// A missing file reads as an empty text rather than an error, which the readiness loop in
// StartServer relies on before the pid file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

// Starts a program with its output in `outputPath`, as the server user when `asServerUser`. With
// `dieWithParent` it gets SIGQUIT (the server's immediate shutdown) when the thread that started it ends, so
// a test process that crashes leaves no server behind.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& outputPath, bool asServerUser,
            const ServerUser& user, const std::string& workingDirectory, bool dieWithParent = false) {
  // The pointers point into `arguments` and end with the null that execv needs.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) throw std::runtime_error("cannot open " + outputPath);
  // Under root the log is handed to the server user before the child drops its privileges.
  if (asServerUser && geteuid() == 0 && fchown(output, user.uid, user.gid) != 0) {
    close(output);
    throw std::runtime_error("cannot hand " + outputPath + " to the server user");
  }
  const bool switchUser = asServerUser && geteuid() == 0;
  // Taken before the fork so the child can tell whether its parent already ended before the death
  // signal was armed.
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    close(output);
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    int input = open("/dev/null", O_RDONLY);
    // 126 marks a failure to set up the child and 127 a failed exec; both reach RunOrThrow as
    // non-zero codes.
    if (input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(126);
    // Groups are dropped and the group id is set while still root, because after setuid the
    // process may no longer change them.
    if (switchUser && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0))
      _exit(126);
    // Set after the change of user, which would clear it.
    if (dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(126);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy is closed; the child's standard output and error keep the file open.
  close(output);
  return child;
}

int WaitFor(pid_t child) {
  int status = 0;
  // Waiting is retried when a signal interrupts it.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child ended by a signal reports 128, so RunOrThrow treats it as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a program to its end; returns its exit code.
int RunProgram(const std::vector<std::string>& arguments, const std::string& outputPath, bool asServerUser,
               const ServerUser& user, const std::string& workingDirectory) {
  return WaitFor(Spawn(arguments, outputPath, asServerUser, user, workingDirectory));
}

void RunOrThrow(const std::vector<std::string>& arguments, const std::string& outputPath, bool asServerUser,
                const ServerUser& user, const std::string& workingDirectory) {
  // The thrown text carries the program's whole log.
  if (RunProgram(arguments, outputPath, asServerUser, user, workingDirectory) != 0)
    throw std::runtime_error(arguments[0] + " failed: " + ReadFile(outputPath));
}

// Only the private socket reaches the superuser; everyone else shows a password. `tcpRule` says how TCP
// connections log in.
std::string AccessRules(const std::string& tcpRule) {
  return "local all " + kSuperuser + " trust\nlocal all all scram-sha-256\n" + tcpRule + "\n";
}

// The template data folder, made once per machine and server user by initdb; copying it is much faster than
// running initdb for every test process.
std::string TemplateDirectory(const ServerUser& user) {
  // One template per server uid; the .lock file makes test processes on the machine wait for each
  // other.
  const std::string path = "/tmp/bedsore-pg15-template-" + std::to_string(user.uid);
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock lasts until Unlock closes the descriptor, on return or on a throw.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path + ".lock");
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  // PG_VERSION appears only through the rename below, so it shows that a build finished.
  if (std::filesystem::exists(path + "/PG_VERSION")) return path;

  const std::string building = path + ".building";
  // Clears what a builder that died part-way left behind.
  std::filesystem::remove_all(building);
  const std::string log = "/tmp/bedsore-pg15-template-" + std::to_string(user.uid) + ".log";
  RunOrThrow({kBinaries + "initdb", "-D", building, "-U", kSuperuser, "-A", "trust", "-E", "UTF8",
              "--no-locale", "--no-sync", "--no-instructions"},
             log, true, user, "/tmp");
  // The lines are appended because later settings in postgresql.conf override earlier ones;
  // durability is switched off since the data is thrown away.
  std::ofstream conf(building + "/postgresql.conf", std::ios::app);
  conf << "\n# throw-away test cluster\n"
          "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
          "shared_buffers = 16MB\nmax_connections = 60\nmax_wal_size = 64MB\n"
          "password_encryption = 'scram-sha-256'\nlogging_collector = off\n";
  conf.close();
  // Only the private socket reaches the superuser; everyone else shows a password.
  WriteFile(building + "/pg_hba.conf", AccessRules("host all all 127.0.0.1/32 scram-sha-256"));
  // The rename makes the finished template appear in one step, so no process sees half of it.
  std::filesystem::rename(building, path);
  return path;
}

std::string RandomPassword() {
  std::random_device random;
  std::string password = "pw";
  // Letters and digits only, so the password needs no escaping inside the SQL literals built from
  // it.
  for (int i = 0; i < 24; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  return password;
}

std::string QuotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  // A double quote inside the name is doubled, so a"b becomes "a""b".
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

PgCluster& PgCluster::Shared() {
  // Built on first use and destroyed when the program exits.
  static PgCluster cluster;
  return cluster;
}

// The creating process is recorded so that the destructor can tell a forked child apart.
PgCluster::PgCluster() : ownerProcess_(getpid()) {
  const ServerUser user = ChooseServerUser();
  serverUid_ = user.uid;
  serverGid_ = user.gid;
  const std::string templateDirectory = TemplateDirectory(user);

  char directory[] = "/tmp/bedsore-pg-XXXXXX";
  if (!mkdtemp(directory)) throw std::runtime_error("cannot make a temporary folder");
  directory_ = directory;
  if (geteuid() == 0 && chown(directory, user.uid, user.gid) != 0)
    throw std::runtime_error("cannot hand the cluster folder to the server user");
  // The folder is kept private to the server user.
  chmod(directory, 0700);
  dataDirectory_ = directory_ + "/data";
  // cp -a runs as the server user and keeps modes and owners, because the server refuses a data
  // folder that others may read.
  RunOrThrow({"/bin/cp", "-a", templateDirectory, dataDirectory_}, directory_ + "/cp.log", true, user,
             directory_);

  password_ = RandomPassword();
  // The free port may be taken before the server binds it, so a new port is tried up to five times
  // and the fifth failure is rethrown.
  for (int attempt = 0;; ++attempt) {
    port_ = FreePort();
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
  RunSql("postgres", "CREATE ROLE " + std::string(kUser) + " LOGIN PASSWORD '" + password_ + "';");
}

PgCluster::~PgCluster() {
  if (getpid() != ownerProcess_) return;  // a forked child must not stop its parent's server
  // The standby is stopped first, because it streams from the primary.
  StopStandby();
  if (running_) {
    // SIGQUIT is the server's immediate shutdown; nothing needs saving here.
    kill(serverProcess_, SIGQUIT);
    WaitFor(serverProcess_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

pid_t PgCluster::StartServer(const std::string& dataDirectory, const std::string& socketDirectory,
                             const std::string& address, const std::string& log) {
  const ServerUser user{serverUid_, serverGid_};
  const pid_t server = Spawn({kBinaries + "postgres", "-D", dataDirectory, "-p", std::to_string(port_), "-k",
                              socketDirectory, "-c", "listen_addresses=" + address},
                             log, true, user, directory_, true);
  // Ready when the server's pid file names it and says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    // A server that has already exited fails the start at once, with its log.
    if (waitpid(server, &status, WNOHANG) == server)
      throw std::runtime_error("postgres ended at start: " + ReadFile(log));
    std::istringstream pidFile(ReadFile(dataDirectory + "/postmaster.pid"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(pidFile, line);) lines.push_back(line);
    // The first line must name this process, so a stale pid file from an earlier run does not
    // count; the eighth line holds the status.
    if (lines.size() >= 8 && lines[0] == std::to_string(server) && lines[7].starts_with("ready")) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(server, SIGQUIT);
      WaitFor(server);
      throw std::runtime_error("postgres did not become ready: " + ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

void PgCluster::Start() {
  serverProcess_ = StartServer(dataDirectory_, directory_, "127.0.0.1", directory_ + "/server.log");
  running_ = true;
  // libpq clients in the test pick this port up from PGPORT when none is given.
  setenv("PGPORT", std::to_string(port_).c_str(), 1);
}

void PgCluster::StartStandby(const std::string& address) {
  // At most one standby runs at a time.
  StopStandby();
  const ServerUser user{serverUid_, serverGid_};
  const std::string standby = directory_ + "/standby";
  const std::string socket = directory_ + "/standby-socket";
  std::error_code ignored;
  std::filesystem::remove_all(standby, ignored);
  // The superuser may replicate through the private socket; the standby copies the rules, and takes the
  // login role's connections from any loopback address.
  std::ofstream(dataDirectory_ + "/pg_hba.conf", std::ios::app)
      << "local replication " << kSuperuser << " trust\nhost all all 127.0.0.0/8 scram-sha-256\n";
  // The reload applies the appended rules before pg_basebackup connects.
  RunSql("postgres", "SELECT pg_reload_conf();");
  // -R writes the standby's connection settings, -X stream copies the WAL during the backup, and
  // -c fast asks for an immediate checkpoint.
  RunOrThrow({kBinaries + "pg_basebackup", "-h", directory_, "-p", std::to_string(port_), "-U", kSuperuser,
              "-D", standby, "-R", "-X", "stream", "-c", "fast", "--no-sync"},
             directory_ + "/basebackup.log", true, user, directory_);
  // mkdir runs as the server user so the standby's socket folder belongs to it.
  RunOrThrow({"/bin/mkdir", "-p", "-m", "0700", socket}, directory_ + "/mkdir.log", true, user, directory_);
  standbyProcess_ = StartServer(standby, socket, address, directory_ + "/standby.log");
}

void PgCluster::StopStandby() {
  if (standbyProcess_ == 0) return;
  // SIGINT is a fast shutdown; the wait reaps the process before the pid is cleared.
  kill(standbyProcess_, SIGINT);
  WaitFor(standbyProcess_);
  standbyProcess_ = 0;
}

void PgCluster::Stop() {
  if (!running_) return;
  kill(serverProcess_, SIGINT);  // fast shutdown: open sessions are cut
  WaitFor(serverProcess_);
  running_ = false;
}

std::string PgCluster::Psql(const std::string& database, const std::string& sql) {
  const std::string script = directory_ + "/script.sql";
  // Every call overwrites the same script file.
  WriteFile(script, sql);
  const ServerUser user{serverUid_, serverGid_};
  // -X skips the user's psqlrc, and ON_ERROR_STOP makes a failing statement end psql with a
  // non-zero code, so RunOrThrow throws; psql runs as the test's own user.
  RunOrThrow({kBinaries + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", directory_, "-p",
              std::to_string(port_), "-U", kSuperuser, "-d", database, "-f", script},
             directory_ + "/psql.log", false, user, directory_);
  // The log holds both psql's output and its errors.
  return ReadFile(directory_ + "/psql.log");
}

void PgCluster::RunSql(const std::string& database, const std::string& sql) {
  Psql(database, sql);
}

void PgCluster::RestartWithTcpRule(const std::string& tcpRule) {
  Stop();
  // The whole pg_hba file is rewritten, so the rules StartStandby appended are dropped; the port
  // stays the same.
  WriteFile(dataDirectory_ + "/pg_hba.conf", AccessRules(tcpRule));
  Start();
}

PgCluster::Tls PgCluster::RequireTls() {
  const std::string folder = directory_ + "/tls";
  std::filesystem::create_directories(folder);
  const ServerUser user{serverUid_, serverGid_};
  const std::string log = folder + "/openssl.log";
  // openssl runs inside the folder, so the relative file names below land there.
  const auto openssl = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    RunOrThrow(arguments, log, false, user, folder);
  };
  // Elliptic-curve keys: made in milliseconds.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes"};
  // Two self-signed authorities; the other one signs nothing, which gives a client an authority
  // that the server's certificate does not match.
  for (const std::string name : {"authority", "other-authority"}) {
    std::vector<std::string> arguments = {
        "req",     "-x509",       "-days", "2",          "-subj", "/CN=bedsore test " + name,
        "-keyout", name + ".key", "-out",  name + ".crt"};
    arguments.insert(arguments.end(), newKey.begin(), newKey.end());
    openssl(arguments);
  }
  std::vector<std::string> request = {"req",        "-subj", "/CN=localhost", "-keyout",
                                      "server.key", "-out",  "server.csr"};
  request.insert(request.end(), newKey.begin(), newKey.end());
  openssl(request);
  WriteFile(folder + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // The server certificate is signed by the first authority and names localhost and 127.0.0.1.
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "authority.crt", "-CAkey", "authority.key",
           "-set_serial", "1", "-days", "2", "-extfile", "server.ext", "-out", "server.crt"});
  // The server refuses a key that others may read.
  for (const char* file : {"server.key", "server.crt"}) {
    const std::string path = folder + "/" + file;
    if (geteuid() == 0 && chown(path.c_str(), serverUid_, serverGid_) != 0)
      throw std::runtime_error("cannot hand " + path + " to the server user");
    // The key file is readable by its owner only.
    chmod(path.c_str(), 0600);
  }
  std::ofstream(dataDirectory_ + "/postgresql.conf", std::ios::app)
      << "\nssl = on\nssl_cert_file = '" << folder << "/server.crt'\nssl_key_file = '" << folder
      << "/server.key'\n";
  // hostssl admits TCP logins only over TLS.
  RestartWithTcpRule("hostssl all all 127.0.0.1/32 scram-sha-256");
  return {folder + "/authority.crt", folder + "/other-authority.crt"};
}

void PgCluster::AuthenticateTcpWith(const std::string& method) {
  // A password stored for SCRAM makes an md5 rule log in with SCRAM after all.
  if (method == "md5")
    RunSql("postgres", "SET password_encryption = 'md5';\nALTER ROLE " + std::string(kUser) + " PASSWORD '" +
                           password_ + "';");
  RestartWithTcpRule("host all all 127.0.0.1/32 " + method);
}

void PgCluster::CreateDatabase(const std::string& name, const std::string& sql) {
  // FORCE drops the database even while sessions are connected to it.
  Psql("postgres", "DROP DATABASE IF EXISTS " + QuotedIdentifier(name) + " WITH (FORCE);\nCREATE DATABASE " +
                       QuotedIdentifier(name) + " OWNER " + kUser + ";\n");
  // SET ROLE makes the objects the script creates belong to the login role rather than the
  // superuser.
  Psql(name, "SET ROLE " + std::string(kUser) + ";\n" + sql);
}

}  // namespace testing_support
