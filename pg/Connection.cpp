#include "pg/Connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>

#include "pg/EDatabaseError.h"
#include "rtl/BracketedHost.h"
#include "rtl/WaitReady.h"

namespace pg {

namespace {

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

bool IsDottedIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string WithoutTrailingNewlines(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// A port as the settings give it: decimal digits, 1 to 65535. Throws naming `what` otherwise, so that a
// mistyped port never passes as the default one.
std::string CheckedPort(const std::string& port, const std::string& what) {
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
    throw EDatabaseError(what + ": \"" + port + "\" is not a port number (1 to 65535)",
                         EDatabaseError::Stage::Connecting);
  return std::to_string(std::stoi(port));
}

// One server of the setting: a host (name, address or socket folder) and the port it carries, if any.
struct Server {
  std::string host;
  std::string port;
};

// "db", "db:5433", "10.1.2.10:5433", "[2001:db8::5]:5433", "[::1]", "::1" (a bare IPv6 address carries no
// port), "/run/postgresql" (a socket folder is taken whole).
Server SplitServer(const std::string& entry) {
  const std::string what = "server \"" + entry + "\"";
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos || close == 1)
      throw EDatabaseError(what + ": an IPv6 address in brackets needs its closing \"]\"",
                           EDatabaseError::Stage::Connecting);
    const std::string rest = entry.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      throw EDatabaseError(what + ": only \":port\" may follow \"]\"", EDatabaseError::Stage::Connecting);
    return {entry.substr(1, close - 1), rest.empty() ? "" : CheckedPort(rest.substr(1), what)};
  }
  const std::size_t colon = entry.find(':');
  if (entry.starts_with('/') || colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos)
    return {entry, ""};
  return {entry.substr(0, colon), CheckedPort(entry.substr(colon + 1), what)};
}

// A list split at its commas, each item without the blanks around it, empty items left out.
std::vector<std::string> SplitAtCommas(const std::string& list) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const auto first = item.find_first_not_of(" \t");
    item = first == std::string::npos ? "" : item.substr(first, item.find_last_not_of(" \t") - first + 1);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

// The server setting: several servers of one database (a primary and its standbys), tried in this order.
std::vector<Server> ServerList(const std::string& server) {
  std::vector<Server> servers;
  for (const std::string& entry : SplitAtCommas(server)) servers.push_back(SplitServer(entry));
  return servers;
}

// libpq's SSL modes; a value the library does not know would only fail at its own check, with a message that
// does not name the setting.
constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

// The SSL mode as the library takes it (lower case), or blank for its default. Throws for any other value, so
// that a mistyped mode never passes as a weaker one.
std::string SslMode(const std::string& setting) {
  if (IsBlank(setting)) return "";
  std::string mode;
  for (const char c : setting) mode += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(kSslModes.begin(), kSslModes.end(), mode) != kSslModes.end()) return mode;
  throw EDatabaseError("SSLMode \"" + setting +
                           "\" is not an SSL mode of the client library (disable, allow, prefer, require, "
                           "verify-ca, verify-full)",
                       EDatabaseError::Stage::Connecting);
}

// A connection over a local socket: no network between client and server, and no encryption possible.
bool OverLocalSocket(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

bool SentPasswordWithoutEncryption(const LibPqFunctions& functions, PGconn* connection) {
  if (!functions.PQconnectionUsedPassword || !functions.PQsslInUse) return false;
  return functions.PQconnectionUsedPassword(connection) && !functions.PQsslInUse(connection) &&
         !OverLocalSocket(functions.PQsocket(connection));
}

using Clock = std::chrono::steady_clock;

// A server that has gone from the network without closing (a host switched off, a cable pulled) is noticed by
// TCP: an idle connection is probed after 10 s and given up after three unanswered probes 5 s apart, and data
// left unacknowledged for 25 s ends it. A connection over a local socket ignores these.
constexpr const char* kKeepalivesIdleSeconds = "10";
constexpr const char* kKeepalivesIntervalSeconds = "5";
constexpr const char* kKeepalivesCount = "3";
constexpr const char* kTcpUserTimeoutMilliseconds = "25000";

// The server's SQLSTATE for a statement it cancelled (by its statement time-out, or by an administrator).
constexpr const char* kQueryCanceled = "57014";

// A statement given up by this side is cancelled by closing its connection: from release 14 on, the server
// can be asked to look for a closed connection while a statement runs, rather than only when it next writes
// to it.
constexpr int kCheckClientConnectionServerVersion = 140000;

// Waits until the socket is ready for `events` or the deadline passes; false on time-out. A failed wait is
// left to the library's next call to report.
bool WaitForSocket(int socket, short events, Clock::time_point deadline) {
  return rtl::WaitReady(socket, events, deadline) != rtl::Readiness::kTimedOut;
}

// The client library's notices (a server's last words before it closes an idle connection, say) would go to
// standard error, which is the journal: what matters of them reaches the caller as a failure.
void IgnoreNotice(void*, const char*) {}

// The ports of several servers: PGPORT may list one for each, in their order. Empty: the client library's
// default for every server.
std::vector<std::string> PortsFor(std::size_t servers) {
  const char* environment = std::getenv("PGPORT");
  if (!environment || !std::strchr(environment, ',')) return std::vector<std::string>(servers);
  std::vector<std::string> ports = SplitAtCommas(environment);
  if (ports.size() != servers) return std::vector<std::string>(servers, environment);
  return ports;
}

// The client library keeps the password in the connection as a string of its own on the heap, where a core
// dump would show it, for PQreset to log in again. This class never resets a connection: a lost one is
// replaced by a new one from Settings, whose password lives in memory left out of dumps. Once logged in, the
// library's copy is wiped in place (freeing the connection frees it as it is).
void ForgetPassword(const LibPqFunctions& functions, PGconn* connection) {
  char* kept = functions.PQpass(connection);
  if (kept && *kept) ::explicit_bzero(kept, std::strlen(kept));
}

}  // namespace

Connection::Connection(ClientLibrary& library) : library_(library) {}

Connection::~Connection() {
  Close();
}

Connection::Session Connection::Connect(const std::string& server, const std::string& port,
                                        Clock::time_point deadline, std::string& failures, bool& unanswered) {
  const LibPqFunctions& functions = *functions_;
  const std::string& database = Settings.database;
  const std::string& user = Settings.user;
  const rtl::SecretText& password = Settings.password;
  const std::string sslMode = SslMode(Settings.sslMode);
  const std::string& sslRootCert = Settings.sslRootCert;
  const std::string& requireAuth = Settings.requireAuth;
  // The server cancels a statement that runs too long by itself, so no second connection is needed to cancel
  // it, and a statement that waits for a lock is cancelled too.
  const std::string options = "-c statement_timeout=" + std::to_string(QueryTimeout.count());

  std::vector<const char*> keywords;
  std::vector<const char*> values;
  // Values are kept by pointer: each must outlive the call, so only named strings and literals are passed.
  auto add = [&](const char* keyword, const char* value) {
    keywords.push_back(keyword);
    values.push_back(value);
  };
  if (!IsBlank(server)) {
    const bool address = IsDottedIpv4(server);
    add(address ? "hostaddr" : "host", server.c_str());
    // The certificate is checked against the host name, which an address alone does not give: the address is
    // then the name too, for a certificate that names the server by its address.
    if (address && sslMode == "verify-full") add("host", server.c_str());
  }
  if (!port.empty()) add("port", port.c_str());
  if (!IsBlank(database)) add("dbname", database.c_str());
  if (!IsBlank(user)) add("user", user.c_str());
  if (!IsBlank(password.View())) add("password", password.CString());
  if (!sslMode.empty()) add("sslmode", sslMode.c_str());
  if (!IsBlank(sslRootCert)) add("sslrootcert", sslRootCert.c_str());
  if (!IsBlank(requireAuth) && library_.KnowsKeyword("require_auth"))
    add("require_auth", requireAuth.c_str());
  add("client_encoding", "UTF8");
  add("keepalives", "1");
  add("keepalives_idle", kKeepalivesIdleSeconds);
  add("keepalives_interval", kKeepalivesIntervalSeconds);
  add("keepalives_count", kKeepalivesCount);
  add("tcp_user_timeout", kTcpUserTimeoutMilliseconds);
  add("options", options.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname 0: a database name is only ever a name, never a connection string. The client library
  // leaves the time-out to its caller when it does not wait itself.
  Session session(functions.PQconnectStartParams(keywords.data(), values.data(), 0), Finisher{&functions});
  if (!session)
    throw EDatabaseError("out of memory while connecting to the database", EDatabaseError::Stage::Connecting);
  bool reached = false;  // the server took the connection
  PostgresPollingStatusType polling =
      functions.PQstatus(session.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    const ConnStatusType status = functions.PQstatus(session.get());
    reached = reached || (status != CONNECTION_STARTED && status != CONNECTION_NEEDED &&
                          status != CONNECTION_BAD && status != CONNECTION_OK);
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED) {
      unanswered = !reached;
      failures += functions.PQerrorMessage(session.get());
      return Session(nullptr, Finisher{&functions});
    }
    const int socket = functions.PQsocket(session.get());
    if (socket >= 0 &&
        !WaitForSocket(socket, polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      unanswered = true;
      const std::string host = functions.PQhost(session.get()) ? functions.PQhost(session.get()) : "";
      const std::string hostPort = functions.PQport(session.get()) ? functions.PQport(session.get()) : "";
      failures += (host.empty() || host.front() == '/'
                       ? "connection to server on socket \"" + host + "/.s.PGSQL." + hostPort + "\""
                       : "connection to server at \"" + host + "\", port " + hostPort) +
                  " failed: timeout expired\n";
      return Session(nullptr, Finisher{&functions});
    }
    polling = functions.PQconnectPoll(session.get());
  }
  functions.PQsetNoticeProcessor(session.get(), &IgnoreNotice, nullptr);
  // Never blocks on sending either: a server that stops reading must not hold the thread past the deadline.
  if (functions.PQsetnonblocking(session.get(), 1) != 0)
    throw EDatabaseError(WithoutTrailingNewlines(functions.PQerrorMessage(session.get())),
                         EDatabaseError::Stage::Connecting);
  ForgetPassword(functions, session.get());
  return session;
}

bool Connection::IsStandby(PGconn* session, Clock::time_point deadline) {
  const LibPqFunctions& functions = *functions_;
  // Servers from release 14 on say so when the connection is made; older ones are asked.
  if (const char* hotStandby = functions.PQparameterStatus(session, "in_hot_standby"))
    return std::string_view(hotStandby) == "on";
  if (!functions.PQsendQueryParams(session, "SELECT pg_catalog.pg_is_in_recovery()", 0, nullptr, nullptr,
                                   nullptr, nullptr, 0))
    return false;
  const int socket = functions.PQsocket(session);
  for (;;) {
    const int flushed = functions.PQflush(session);
    if (flushed < 0) return false;
    if (flushed == 0 && !functions.PQisBusy(session)) break;
    if (!WaitForSocket(socket, short(POLLIN | (flushed ? POLLOUT : 0)), deadline) ||
        !functions.PQconsumeInput(session))
      return false;
  }
  bool standby = false;
  while (PGresult* raw = functions.PQgetResult(session)) {
    const Result result(raw, ResultClear{&functions});
    if (functions.PQresultStatus(raw) == PGRES_TUPLES_OK && functions.PQntuples(raw) == 1)
      standby = std::string_view(functions.PQgetvalue(raw, 0, 0)) == "t";
    if (functions.PQisBusy(session) &&
        (!WaitForSocket(socket, POLLIN, deadline) || !functions.PQconsumeInput(session)))
      return false;
  }
  return standby;
}

void Connection::Open(Clock::time_point deadline) {
  if (connection_) return;
  functions_ = &library_.Functions();
  const auto connectBy = [&] {
    return std::min(deadline, Clock::now() + std::chrono::seconds(ConnectTimeoutSeconds));
  };
  std::string failures;
  bool unanswered = false;
  const std::vector<Server> servers = ServerList(Settings.server);
  // The port of every server that does not carry its own; blank: the client library's default.
  const std::string defaultPort = IsBlank(Settings.port) ? "" : CheckedPort(Settings.port, "Port");
  if (servers.size() <= 1) {
    const std::string host = servers.empty() ? Settings.server : servers[0].host;
    const std::string port = servers.empty() || servers[0].port.empty() ? defaultPort : servers[0].port;
    Session session = Connect(host, port, connectBy(), failures, unanswered);
    if (!session) throw EDatabaseError(WithoutTrailingNewlines(failures), EDatabaseError::Stage::Connecting);
    Adopt(std::move(session));
    return;
  }

  // Several servers: this server only reads, so a standby is as good as the primary and takes load off it;
  // the primary is used when no standby answers. Those that did not answer lately come last, and are not
  // waited for once a primary is at hand.
  const Clock::time_point now = Clock::now();
  std::erase_if(unanswered_,
                [&](const auto& server) { return now - server.second >= kUnansweredServerLast; });
  // Each server with the port it is reached at: its own, else [Database] Port, else the environment's.
  const std::vector<std::string> environmentPorts = PortsFor(servers.size());
  std::vector<std::string> ports;
  std::vector<std::string> names;  // as the failures name them, and as they are remembered unanswered
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Server& server = servers[i];
    ports.push_back(!server.port.empty()   ? server.port
                    : !defaultPort.empty() ? defaultPort
                                           : environmentPorts[i]);
    names.push_back(ports[i].empty() ? server.host : rtl::BracketedHost(server.host) + ":" + ports[i]);
  }
  std::vector<std::size_t> order(servers.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_partition(order.begin(), order.end(),
                        [&](std::size_t i) { return !unanswered_.contains(names[i]); });
  Session primary(nullptr, Finisher{functions_});
  for (const std::size_t i : order) {
    const std::string& server = names[i];
    if (primary && unanswered_.contains(server)) break;
    if (Clock::now() >= deadline) {
      failures += "connection to server at \"" + server + "\" not tried: no time left\n";
      continue;
    }
    unanswered = false;
    Session session = Connect(servers[i].host, ports[i], connectBy(), failures, unanswered);
    if (!session) {
      if (unanswered) unanswered_.insert_or_assign(server, Clock::now());
      continue;
    }
    unanswered_.erase(server);
    if (IsStandby(session.get(), connectBy())) {
      Adopt(std::move(session));
      return;
    }
    if (!primary) primary = std::move(session);
  }
  if (!primary) throw EDatabaseError(WithoutTrailingNewlines(failures), EDatabaseError::Stage::Connecting);
  Adopt(std::move(primary));
}

void Connection::Adopt(Session session) {
  Close();
  passwordWithoutEncryption_ = SentPasswordWithoutEncryption(*functions_, session.get());
  connection_ = std::move(session);
  checkClientConnection_ =
      functions_->PQserverVersion(connection_.get()) >= kCheckClientConnectionServerVersion;
  if (AfterConnect) AfterConnect();
}

std::string Connection::ServerReached() const {
  if (!connection_) return Settings.server;
  const char* host = functions_->PQhost(connection_.get());
  const char* port = functions_->PQport(connection_.get());
  std::string reached = host ? host : Settings.server;
  reached = rtl::BracketedHost(reached);
  if (port && *port) reached += std::string(":") + port;
  return reached;
}

bool Connection::FoundClosed() {
  const LibPqFunctions& functions = *functions_;
  PGconn* session = connection_.get();
  // What an idle session may receive: a notice or a setting's new value, or the server's last words and its
  // end. A few rounds tell them apart; a session that keeps sending is taken as alive.
  for (int round = 0; round < 4; ++round) {
    if (functions.PQstatus(session) != CONNECTION_OK) return true;
    pollfd waiting{functions.PQsocket(session), POLLIN | POLLRDHUP, 0};
    if (::poll(&waiting, 1, 0) <= 0) return false;
    if (!functions.PQconsumeInput(session)) return true;
    functions.PQisBusy(session);  // takes in what came
  }
  return functions.PQstatus(session) != CONNECTION_OK;
}

void Connection::Close() {
  connection_.reset();
  prepared_.clear();
  steps_.clear();
  phase_ = Phase::Result;
  closeWhenAnswered_ = false;
  failedPreparing_.clear();
}

int Connection::Socket() const {
  return connection_ ? functions_->PQsocket(connection_.get()) : -1;
}

void Connection::GiveUp(const std::string& message) {
  Close();
  throw EDatabaseError(message);
}

std::string Connection::TimeoutMessage(bool closed) const {
  const auto count = QueryTimeout.count();
  const std::string duration =
      count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "the database server gave no answer within " + duration +
         (closed ? "; the query was cancelled and the connection closed" : "");
}

std::string Connection::BrokenMessage() const {
  std::string message = WithoutTrailingNewlines(functions_->PQerrorMessage(connection_.get()));
  return message.empty() ? std::string("the connection to the database server was lost") : message;
}

void Connection::SendAll(Clock::time_point deadline) {
  const LibPqFunctions& functions = *functions_;
  PGconn* connection = connection_.get();
  const int socket = functions.PQsocket(connection);
  for (;;) {
    const int flushed = functions.PQflush(connection);
    if (flushed < 0) GiveUp(BrokenMessage());
    if (flushed == 0) return;
    if (!WaitForSocket(socket, POLLIN | POLLOUT, deadline)) GiveUp(TimeoutMessage());
    if (!functions.PQconsumeInput(connection)) GiveUp(BrokenMessage());
  }
}

bool Connection::InputReady(Clock::time_point until) {
  const LibPqFunctions& functions = *functions_;
  PGconn* connection = connection_.get();
  for (;;) {
    const int flushed = functions.PQflush(connection);
    if (flushed < 0) throw EDatabaseError(BrokenMessage());
    if (!functions.PQisBusy(connection)) return true;
    if (!WaitForSocket(functions.PQsocket(connection), short(POLLIN | (flushed ? POLLOUT : 0)), until))
      return false;
    if (!functions.PQconsumeInput(connection)) throw EDatabaseError(BrokenMessage());
  }
}

Connection::Result Connection::NextResult(Clock::time_point deadline) {
  const LibPqFunctions& functions = *functions_;
  PGconn* connection = connection_.get();
  while (functions.PQisBusy(connection)) {
    if (!WaitForSocket(functions.PQsocket(connection), POLLIN, deadline)) GiveUp(TimeoutMessage());
    if (!functions.PQconsumeInput(connection)) GiveUp(BrokenMessage());
  }
  return Result(functions.PQgetResult(connection), ResultClear{&functions});
}

Connection::Result Connection::Exchange(const std::function<int(PGconn*)>& send) {
  sentAt_ = Clock::now();
  const Clock::time_point deadline = sentAt_ + QueryTimeout + kCancelGrace;
  if (!send(connection_.get())) GiveUp(BrokenMessage());
  SendAll(deadline);
  // One statement gives one result, then the end of the results; the first is kept.
  Result first = NextResult(deadline);
  if (!first) GiveUp(BrokenMessage());
  while (NextResult(deadline)) {
  }
  return first;
}

std::optional<EDatabaseError> Connection::Failure(const Result& result, ExecStatusType expected,
                                                  bool& timedOut) const {
  const LibPqFunctions& functions = *functions_;
  timedOut = false;
  if (functions.PQresultStatus(result.get()) == expected) return std::nullopt;
  const char* state = functions.PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  // A statement the server cancelled at the time-out; one an administrator cancelled earlier keeps the
  // server's own words. The server times the statement by its own clock, which was seen to run a few
  // milliseconds a second ahead of this side's on a virtual machine: a twentieth of the time-out allows for
  // that.
  if (state && std::string_view(state) == kQueryCanceled &&
      Clock::now() - sentAt_ >= QueryTimeout - QueryTimeout / 20) {
    timedOut = true;
    return EDatabaseError(TimeoutMessage());
  }
  std::string message = functions.PQresultErrorMessage(result.get());
  if (message.empty() && connection_) message = functions.PQerrorMessage(connection_.get());
  message = WithoutTrailingNewlines(message);
  return EDatabaseError(message.empty() ? "database request failed" : message);
}

bool Connection::Broken() const {
  return connection_ && functions_->PQstatus(connection_.get()) != CONNECTION_OK;
}

void Connection::CheckResult(const Result& result, ExecStatusType expected) {
  bool timedOut = false;
  std::optional<EDatabaseError> failure = Failure(result, expected, timedOut);
  if (!failure) return;
  if (timedOut || Broken()) Close();
  throw *failure;
}

}  // namespace pg
