#include "pg/Connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "pg/EDatabaseError.h"

namespace pg {

namespace {

bool IsBlank(const std::string& text) {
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

// The server setting split at its commas, each name without the blanks around it: several servers of one
// database (a primary and its standbys), tried in this order.
std::vector<std::string> ServerList(const std::string& server) {
  std::vector<std::string> servers;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = server.find(',', from);
    std::string name = server.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const auto first = name.find_first_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (!name.empty()) servers.push_back(name);
    if (comma == std::string::npos) return servers;
    from = comma + 1;
  }
}

std::string JoinedWithCommas(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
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

// The first client library that can be asked for a standby first and the primary only when no standby
// answers (target_session_attrs=prefer-standby).
constexpr int kPreferStandbyLibraryVersion = 140000;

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

// Waits until the socket is ready for `events` or the deadline passes; false on time-out.
bool WaitForSocket(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{socket, events, 0};
    int ready = ::poll(&waiting, 1, int(std::min<long long>(left, 1 << 30)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the library's next call reports what is wrong
  }
}

}  // namespace

Connection::Connection(ClientLibrary& library) : FLibrary(library) {}

Connection::~Connection() {
  Close();
}

void Connection::Open() {
  if (FConnection) return;
  const LibPqFunctions& functions = FLibrary.Functions();
  FFunctions = &functions;

  const std::string& server = Settings.server;
  const std::string& database = Settings.database;
  const std::string& user = Settings.user;
  const std::string& password = Settings.password;
  const std::string sslMode = SslMode(Settings.sslMode);
  const std::string& sslRootCert = Settings.sslRootCert;
  const std::string& requireAuth = Settings.requireAuth;
  const std::string timeout = std::to_string(ConnectTimeoutSeconds);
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
  // Several servers: the library tries them in turn. This server only reads, so a standby is as good as the
  // primary and takes load off it; the primary is used when no standby answers. One server is passed as
  // it always was.
  const std::vector<std::string> servers = ServerList(server);
  const std::string serverList = JoinedWithCommas(servers);
  if (servers.size() > 1) {
    add("host", serverList.c_str());
    if (functions.PQlibVersion() >= kPreferStandbyLibraryVersion)
      add("target_session_attrs", "prefer-standby");
  } else if (!IsBlank(server)) {
    const bool address = IsDottedIpv4(server);
    add(address ? "hostaddr" : "host", server.c_str());
    // The certificate is checked against the host name, which an address alone does not give: the address is
    // then the name too, for a certificate that names the server by its address.
    if (address && sslMode == "verify-full") add("host", server.c_str());
  }
  if (!IsBlank(database)) add("dbname", database.c_str());
  if (!IsBlank(user)) add("user", user.c_str());
  if (!IsBlank(password)) add("password", password.c_str());
  if (!sslMode.empty()) add("sslmode", sslMode.c_str());
  if (!IsBlank(sslRootCert)) add("sslrootcert", sslRootCert.c_str());
  if (!IsBlank(requireAuth) && FLibrary.KnowsKeyword("require_auth"))
    add("require_auth", requireAuth.c_str());
  add("client_encoding", "UTF8");
  add("connect_timeout", timeout.c_str());
  add("keepalives", "1");
  add("keepalives_idle", kKeepalivesIdleSeconds);
  add("keepalives_interval", kKeepalivesIntervalSeconds);
  add("keepalives_count", kKeepalivesCount);
  add("tcp_user_timeout", kTcpUserTimeoutMilliseconds);
  add("options", options.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname 0: a database name is only ever a name, never a connection string.
  std::unique_ptr<PGconn, Finisher> connection(functions.PQconnectdbParams(keywords.data(), values.data(), 0),
                                               Finisher{&functions});
  if (!connection)
    throw EDatabaseError("out of memory while connecting to the database", EDatabaseError::Stage::Connecting);
  if (functions.PQstatus(connection.get()) != CONNECTION_OK)
    throw EDatabaseError(WithoutTrailingNewlines(functions.PQerrorMessage(connection.get())),
                         EDatabaseError::Stage::Connecting);
  // Never blocks on sending either: a server that stops reading must not hold the thread past the deadline.
  if (functions.PQsetnonblocking(connection.get(), 1) != 0)
    throw EDatabaseError(WithoutTrailingNewlines(functions.PQerrorMessage(connection.get())),
                         EDatabaseError::Stage::Connecting);
  FPrepared.clear();
  FPasswordWithoutEncryption = SentPasswordWithoutEncryption(functions, connection.get());
  FConnection = std::move(connection);
  if (AfterConnect) AfterConnect();
}

std::string Connection::ServerReached() const {
  if (!FConnection || !FFunctions->PQhost) return Settings.server;
  const char* host = FFunctions->PQhost(FConnection.get());
  const char* port = FFunctions->PQport ? FFunctions->PQport(FConnection.get()) : nullptr;
  std::string reached = host ? host : Settings.server;
  if (reached.find(':') != std::string::npos) reached = "[" + reached + "]";
  if (port && *port) reached += std::string(":") + port;
  return reached;
}

void Connection::Close() {
  FConnection.reset();
  FPrepared.clear();
}

int Connection::Socket() const {
  return FConnection ? FFunctions->PQsocket(FConnection.get()) : -1;
}

void Connection::GiveUp(const std::string& message) {
  Close();
  throw EDatabaseError(message);
}

std::string Connection::TimeoutMessage() const {
  const auto count = QueryTimeout.count();
  const std::string duration =
      count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "the database server gave no answer within " + duration +
         "; the query was cancelled and the connection closed";
}

std::string Connection::BrokenMessage() const {
  std::string message = WithoutTrailingNewlines(FFunctions->PQerrorMessage(FConnection.get()));
  return message.empty() ? std::string("the connection to the database server was lost") : message;
}

void Connection::SendAll(Clock::time_point deadline) {
  const LibPqFunctions& functions = *FFunctions;
  PGconn* connection = FConnection.get();
  const int socket = functions.PQsocket(connection);
  for (;;) {
    const int flushed = functions.PQflush(connection);
    if (flushed < 0) GiveUp(BrokenMessage());
    if (flushed == 0) return;
    if (!WaitForSocket(socket, POLLIN | POLLOUT, deadline)) GiveUp(TimeoutMessage());
    if (!functions.PQconsumeInput(connection)) GiveUp(BrokenMessage());
  }
}

Connection::Result Connection::NextResult(Clock::time_point deadline) {
  const LibPqFunctions& functions = *FFunctions;
  PGconn* connection = FConnection.get();
  while (functions.PQisBusy(connection)) {
    if (!WaitForSocket(functions.PQsocket(connection), POLLIN, deadline)) GiveUp(TimeoutMessage());
    if (!functions.PQconsumeInput(connection)) GiveUp(BrokenMessage());
  }
  return Result(functions.PQgetResult(connection), ResultClear{&functions});
}

Connection::Result Connection::Exchange(const std::function<int(PGconn*)>& send) {
  FSentAt = Clock::now();
  const Clock::time_point deadline = FSentAt + QueryTimeout + kCancelGrace;
  if (!send(FConnection.get())) GiveUp(BrokenMessage());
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
  const LibPqFunctions& functions = *FFunctions;
  timedOut = false;
  if (functions.PQresultStatus(result.get()) == expected) return std::nullopt;
  const char* state = functions.PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  // A statement the server cancelled at the time-out; one an administrator cancelled earlier keeps the
  // server's own words. The server times the statement by its own clock, which was seen to run a few
  // milliseconds a second ahead of this side's on a virtual machine: a twentieth of the time-out allows for
  // that.
  if (state && std::string_view(state) == kQueryCanceled &&
      Clock::now() - FSentAt >= QueryTimeout - QueryTimeout / 20) {
    timedOut = true;
    return EDatabaseError(TimeoutMessage());
  }
  std::string message = functions.PQresultErrorMessage(result.get());
  if (message.empty() && FConnection) message = functions.PQerrorMessage(FConnection.get());
  message = WithoutTrailingNewlines(message);
  return EDatabaseError(message.empty() ? "database request failed" : message);
}

bool Connection::Broken() const {
  return FConnection && FFunctions->PQstatus(FConnection.get()) != CONNECTION_OK;
}

void Connection::CheckResult(const Result& result, ExecStatusType expected) {
  bool timedOut = false;
  std::optional<EDatabaseError> failure = Failure(result, expected, timedOut);
  if (!failure) return;
  if (timedOut || Broken()) Close();
  throw *failure;
}

}  // namespace pg
