#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pg/ClientLibrary.h"
#include "pg/EDatabaseError.h"
#include "rtl/SecretText.h"

namespace pg {

class Query;
class QueryRun;

// Where and as whom a connection logs in, and how it protects the login. A blank field leaves the client
// library's default.
struct ConnectionSettings {
  // A host name, a dotted IPv4 address, an IPv6 address, or a socket folder; or several of them separated by
  // commas. A name or address may carry its own port: "db:5433", "[::1]:5433" (a bare IPv6 address has none).
  std::string server;
  std::string database;
  std::string user;
  rtl::SecretText password;  // shared with the settings, never copied into a string
  // The port of every server that does not carry its own; blank: the client library's default (PGPORT, else
  // 5432).
  std::string port{};
  // The client library's SSL mode: disable, allow, prefer, require, verify-ca or verify-full, in any letter
  // case. Blank leaves the library's default (prefer, unless PGSSLMODE says otherwise); anything else fails
  // every connection, naming SSLMode.
  std::string sslMode{};
  // The file of certificate authorities that vouch for the server's certificate (verify-ca, verify-full).
  std::string sslRootCert{};
  // Which ways the server may ask for the password (the library's require_auth); given only to a library
  // that knows it (release 16 and later), ignored by an older one.
  std::string requireAuth{};
};

// One connection to a PostgreSQL database. Opening passes the server (as a host address when it is a dotted
// IPv4 address) with its port, the database, the user and the password, each only when not blank, so that a
// blank one leaves the client library's default; likewise the SSL mode, the certificate authorities and the
// allowed ways of login; then the UTF-8 client encoding, TCP keepalives that notice a server gone from the
// network while the connection is idle, and the query time-out. It never asks anyone for a password.
//
// Connecting waits for each server at most the connect time-out, and for all of them no longer than the
// caller may wait. With several servers listed, they are tried one after another, each at its own port (else
// the settings' port, else the environment's), a standby taken first and a primary only when no standby
// answers; a server that did not answer (a refusal, a time-out) is tried last for kUnansweredServerLast, so
// that connecting again does not wait for it each time.
//
// Every statement runs through the client library's non-blocking interface with a deadline: the server itself
// cancels a statement that runs longer than QueryTimeout, and when no answer at all has come a moment after
// that (a server or a network that went silent), the connection is given up. A statement whose runs all have
// a deadline of their own is given up at the last of them. Either way the connection is closed, which
// cancels the statement (the server notices a closed connection within a second), the statement fails with a
// message that says so, and the next use connects again.
//
// Several prepared statements may run together: they are sent at once in the client library's pipeline mode,
// so that one round trip to the server answers them all.
//
// Not safe for use from several threads at once; its owner serialises access. The client library must outlive
// the connection.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(ClientLibrary& library);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Taken at the next connection.
  ConnectionSettings Settings;

  // Connects with the current settings unless connected, giving up at `deadline`. Throws EDatabaseError with
  // the driver's message for each server tried.
  void Open(Clock::time_point deadline = Clock::time_point::max());
  // What was sent and not answered yet is left unfinished.
  void Close();
  bool Connected() const { return connection_ != nullptr; }

  // Called on the connecting thread after each connection is opened (at start-up, and at every reconnection
  // of a later use), before its first statement. It must not throw.
  std::function<void()> AfterConnect;
  // Whether the open connection logged in with a password over a network connection that is not encrypted:
  // the password itself, or with md5 or SCRAM what a listener can try guesses against, went readable, as
  // does every row. A local socket crosses no network and is never encrypted, so it does not count.
  bool PasswordWithoutEncryption() const { return connection_ && passwordWithoutEncryption_; }
  // The server the open connection reached, as the client library names it ("10.1.2.10:5432"): with several
  // servers in the settings, the one that answered.
  std::string ServerReached() const;

  // How long a statement may run before it is cancelled and the connection closed. Taken by the server at the
  // next connection, and by this side at the next statement.
  std::chrono::milliseconds QueryTimeout = kQueryTimeout;
  // Seconds this side waits for each server that does not answer at connecting, taken at the next connection.
  int ConnectTimeoutSeconds = kConnectTimeoutSeconds;

  struct ResultClear {
    const LibPqFunctions* functions;
    void operator()(PGresult* result) const { functions->PQclear(result); }
  };
  using Result = std::unique_ptr<PGresult, ResultClear>;

  // For queries: the library's functions, and the statements already prepared on this session (forgotten
  // when the connection closes).
  const LibPqFunctions& Functions() const { return *functions_; }
  bool IsPrepared(const std::string& statementName) const { return prepared_.count(statementName) != 0; }
  void MarkPrepared(const std::string& statementName) { prepared_.insert(statementName); }

  // Runs each query run, connecting first when closed and preparing each statement once per session, and
  // leaves in each its rows or its failure. With Pipelining (and a client library of release 14 or later)
  // they are sent at once and answered in one round trip, each statement in a transaction of its own as when
  // run alone; otherwise one after another. A run that the connection did not get to, because it was lost
  // (or closed at a time-out) before, is left unfinished for the caller to run again; the run the loss met
  // fails with it. Each call finishes at least one run, so a run alone always finishes. Throws nothing of its
  // own: every failure goes to a run.
  //
  // Runs that ask the same (one query, the same values) are asked of the server once, and share its answer:
  // the rows or the failure, or stay unfinished together. That is meant for statements that only read, as
  // this service's do: each run was asked for before any was sent, so the shared answer is as recent as each
  // one's own would have been, and a moment when many clients ask for the same list costs the server one
  // statement.
  void RunTogether(std::span<QueryRun* const> runs);
  // Whether RunTogether sends the runs at once; off, it runs them one after another, a round trip each.
  bool Pipelining = true;

  // RunTogether in two halves, for an owner whose threads take turns at waiting for the answers. Send
  // connects first when closed (waiting for the servers no later than `connectBy`), and sends the runs; a
  // connection found closed by the server before anything was sent is made again. When connecting fails,
  // the runs fail with it; when it was `connectBy` that cut connecting short, only the first (and those
  // sharing its answer) fails, with the time-out, so that the others may try again. For when nothing is
  // awaited.
  void Send(std::span<QueryRun* const> runs, Clock::time_point connectBy = Clock::time_point::max());
  // Whether answers to runs sent are still to come.
  bool Awaiting() const { return !steps_.empty(); }
  // Reads the answers that have come, and waits for the next until `until`. True when a run was finished
  // (or nothing is awaited any more), false when `until` came first. A statement is given up when its runs'
  // deadlines have all passed: its runs fail with the time-out, and those sent after it are left unfinished.
  bool AwaitAnswer(Clock::time_point until = Clock::time_point::max());

  // What a statement given up at the time-out fails with; without `closed`, what a run that stopped waiting
  // for a statement that goes on for others fails with.
  std::string TimeoutMessage(bool closed = true) const;

  // The socket of the open connection, or -1.
  int Socket() const;

  // Seconds this side waits for a server that does not answer at connecting.
  static constexpr int kConnectTimeoutSeconds = 10;
  // How long a statement may run unless QueryTimeout says otherwise.
  static constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(30);
  // How long after the query time-out this side still waits for the server's own cancellation to arrive
  // before it gives the connection up as silent.
  static constexpr std::chrono::milliseconds kCancelGrace = std::chrono::seconds(1);
  // How long a server that did not answer at connecting is tried after the others.
  static constexpr std::chrono::seconds kUnansweredServerLast{60};

 private:
  // Tests run a statement of their own on a connection; the service never does.
  friend class TestHooks;

  // Sends one statement with `send` (a PQsend... call on the open connection) and waits, within the query
  // time-out, for its result, which may be an error result. Throws EDatabaseError when the statement could
  // not be sent, the connection broke, or no answer came in time; the connection is closed then.
  Result Exchange(const std::function<int(PGconn*)>& send);
  // Throws EDatabaseError for a result that is not `expected`, with the driver's message. When the session
  // turned out to be broken, or the server cancelled the statement for running too long, closes it first so
  // that the next use connects again.
  void CheckResult(const Result& result, ExecStatusType expected);

  struct Finisher {
    const LibPqFunctions* functions;
    void operator()(PGconn* connection) const { functions->PQfinish(connection); }
  };
  using Session = std::unique_ptr<PGconn, Finisher>;

  // One message to the server whose answer is awaited, in the order they were sent.
  struct Step {
    enum class Kind {
      Setting,  // a setting of the session
      Prepare,  // preparing a statement: `runs` are the first that need it, `query` the statement
      Execute,  // a prepared statement: `runs` the first that asks, then those sharing its answer
    };
    Kind kind;
    const Query* query = nullptr;
    std::vector<QueryRun*> runs;  // cleared once they are finished
    Clock::time_point deadline;   // when none of the runs waits any more
    bool sent = false;
  };
  // Where the front step's answer is: its result, the end of its results, its synchronisation point.
  enum class Phase { Result, End, Sync };

  [[noreturn]] void GiveUp(const std::string& message);
  std::string BrokenMessage() const;
  // Sends what the client library holds, reading the server's answers meanwhile, so that neither side ever
  // waits on the other's full buffer; gives the connection up at the deadline.
  void SendAll(Clock::time_point deadline);
  // The next result, or null at the end of a statement's results; waits for it until the deadline.
  Result NextResult(Clock::time_point deadline);
  // Sends what is held and reads what has come until a result can be taken without waiting, or until
  // `until`: false then.
  bool InputReady(Clock::time_point until);

  // Why `result` is not `expected`, or nothing when it is; `timedOut` tells a cancellation at the time-out.
  std::optional<EDatabaseError> Failure(const Result& result, ExecStatusType expected, bool& timedOut) const;
  // Whether the open session turned out to be broken.
  bool Broken() const;

  // Connecting: one server, by `deadline`; the session, or null with the reason added to `failures`.
  Session Connect(const std::string& server, const std::string& port, Clock::time_point deadline,
                  std::string& failures, bool& timedOut);
  // Whether the session is a standby (a hot standby that only reads).
  bool IsStandby(PGconn* session, Clock::time_point deadline);
  // Takes a new session for use.
  void Adopt(Session session);
  // Whether the open session was closed by the server while idle (it sent its end, or the library knows).
  bool FoundClosed();

  // The steps of sending runs, and of reading their answers.
  void SendStep(Step& step);
  // Finishes the step's runs with its result; whether it had runs.
  bool HandleResult(Step& step, Result result);
  // Gives up what is awaited and closes: the runs whose answer was awaited fail with `failure`, the runs
  // after them are left unfinished.
  void GiveUpFront(std::exception_ptr failure);
  // When the front step is given up if no answer has come.
  Clock::time_point GiveUpAt(const Step& step) const;

  ClientLibrary& library_;
  const LibPqFunctions* functions_ = nullptr;
  Session connection_{nullptr, Finisher{nullptr}};
  std::set<std::string> prepared_;
  bool passwordWithoutEncryption_ = false;
  // When the statement whose result is checked went to the server (was sent, or the one before it was
  // answered): a cancellation by the server once the query time-out has passed since then is the time-out's.
  Clock::time_point sentAt_;

  std::deque<Step> steps_;  // sent, or to be sent one after another, and not yet answered
  Phase phase_ = Phase::Result;
  bool pipelined_ = false;              // the steps were sent at once
  bool closeWhenAnswered_ = false;      // the server cancelled a statement at the time-out
  bool checkClientConnection_ = false;  // the session is new and the server can look for a closed connection
  // Statements whose preparing failed in the steps now awaited: their runs fail the same way.
  std::map<std::string, std::exception_ptr> failedPreparing_;
  // Servers that did not answer, and when.
  std::map<std::string, Clock::time_point> unanswered_;
};

}  // namespace pg
