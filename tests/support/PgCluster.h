#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testing_support {

// A throw-away PostgreSQL 15 server for the tests of one process: its own data folder (copied from a template
// that the first test process of the machine makes with initdb), a private socket folder, TCP on 127.0.0.1 at
// a free port, and a login role with a password. The superuser is reachable only through the private socket.
// When the tests run as root, the server runs as the unprivileged user "postgres" (or "nobody").
//
// Starting sets PGPORT in this process, because the data module's settings carry no port and the client
// library then uses PGPORT. The server is a child of the thread that starts it and ends with that thread, so
// start it from the main thread.
class PgCluster {
 public:
  // The one cluster of this test process: started at first use, stopped and removed when the process ends.
  static PgCluster& Shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  static constexpr const char* kUser = "bedsore_app";
  const std::string& Password() const { return password_; }
  std::uint16_t Port() const { return port_; }
  const std::string& SocketDirectory() const { return directory_; }

  // Makes database `name` afresh (dropping one of that name) and runs `sql` in it as the login role, so that
  // the role owns what the script creates. Throws std::runtime_error with psql's output on failure.
  void CreateDatabase(const std::string& name, const std::string& sql);
  // Runs `sql` as the superuser in database `database`.
  void RunSql(const std::string& database, const std::string& sql);

  // A fast shutdown (open connections are cut), and a start on the same port with the same data.
  void Stop();
  void Start();
  bool Running() const { return running_; }

  // Certificate authorities for a cluster that takes TLS.
  struct Tls {
    std::string authority;       // the file of the authority that signed the server's certificate
    std::string otherAuthority;  // an authority that signed nothing of this server's
  };
  // Restarts the server with TLS on, with a certificate for "localhost" and 127.0.0.1 that an authority of
  // this cluster's own (made here with openssl) signed, and takes the login role's TCP connections only over
  // TLS (hostssl, scram-sha-256).
  Tls RequireTls();
  // Restarts the server taking the login role's plain TCP connections with `method` (password, md5,
  // scram-sha-256), the role's password stored as the method needs it.
  void AuthenticateTcpWith(const std::string& method);

  // A hot standby of this cluster, made with pg_basebackup -R and kept up to date by streaming replication,
  // listening on `address` (another loopback address, such as 127.0.0.2) at the same port, so that a list
  // of servers in the settings can name both. Stopped with the cluster.
  void StartStandby(const std::string& address);
  void StopStandby();

 private:
  PgCluster();
  std::string Psql(const std::string& database, const std::string& sql);
  // Restarts the server with `tcpRule` as the pg_hba.conf line for TCP connections.
  void RestartWithTcpRule(const std::string& tcpRule);
  pid_t StartServer(const std::string& dataDirectory, const std::string& socketDirectory,
                    const std::string& address, const std::string& log);

  pid_t ownerProcess_;
  pid_t serverProcess_ = 0;
  uid_t serverUid_ = 0;
  gid_t serverGid_ = 0;
  std::string directory_;  // the cluster's temporary folder; also the socket folder
  std::string dataDirectory_;
  std::uint16_t port_ = 0;
  std::string password_;
  bool running_ = false;
  pid_t standbyProcess_ = 0;
};

}  // namespace testing_support
