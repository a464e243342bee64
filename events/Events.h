#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imaging/RgbImage.h"

// What the service tells of itself as it works: the HTTP service of its starts, stops, requests and refusals,
// the actions and the data module of uploads, patient reads, databases and messages for the operator. Each is
// published once, to one sink; the program's front door hands each to the window, the journal, the status
// page and the metrics, which take what concerns them.
//
// Events are published on the thread where they happen and handed on before Publish returns: a sink that
// keeps something of one (views, the exception) copies it, and one that needs another thread (the window)
// queues its copy.
namespace events {

// Where the data comes from and where the pictures go, as the settings say: published once the settings
// have been read.
struct DataSources {
  std::string bedsoreServer;
  std::string bedsoreDatabase;
  std::string patientServer;
  std::string patientDatabase;
  std::string picturePath;
};

// An upload's body is about to be read: what the last one said is no longer shown.
struct UploadStarted {};

// What an upload's body says of the photograph, once read; the photograph itself is still to be decoded.
struct UploadRead {
  std::int32_t patientId = 0;
  std::string bunrui;  // the client's DECUBITUS_BUNRUI, as sent
  std::string kubun;   // the client's DECUBITUS_KUBUN, as sent
  std::string fileName;
};

// The small picture an upload's reduced copies were made with, for the operator to see.
struct UploadPreview {
  std::shared_ptr<const imaging::RgbImage> picture;
};

// One upload, once the fate of its answer is known: the ward's audit trail of filed photographs and "the
// last upload" of the window and the status page. Never the picture or the body.
struct Upload {
  // "OK", "NG", a failed request (status 500), or one whose client was not given its answer (it went, or the
  // service stopped first), whatever became of its files.
  enum class Result { OK, NG, Failed, Cut };
  std::string client;  // the client's address
  std::int32_t patientId = 0;
  std::string fileName;
  std::size_t bytes = 0;  // the photograph's size as decoded
  Result result = Result::Failed;
  // Why a photograph was answered "NG": a short fixed text of ours with a code (the JPEG library's, the
  // operating system's), never the client's text.
  std::string reason;
  // For a failed upload (status 500) whose page named an incident number: that number, under which the
  // operator was told the whole failure.
  std::string incident;
  std::chrono::milliseconds elapsed{0};
};

// One read of a patient record, once answered, for the audit trail of who looked at whom: never the
// patient's name or birth date.
struct PatientRead {
  // The record was answered, there is no such patient, the read failed (status 500), or the client was
  // turned away for reading too many records (status 429).
  enum class Result { Found, NotFound, Failed, Refused };
  std::string client;  // the client's address
  std::int32_t patientId = 0;
  Result result = Result::Failed;
  std::chrono::milliseconds elapsed{0};
  // A refusal after the first of the client's minute. It is counted like any other; the journal, which hears
  // of a refused client at most once a minute, has been told already.
  bool repeatedRefusal = false;
};

// Something for the operator. A message stops what was being done (a setting that cannot be used, a
// failure at start-up): the window shows it in a box. A failure is one request's or upload's (a photograph
// that could not be filed): the operator should be able to read it, but it asks nothing of them, and a ward
// that keeps asking repeats it many times, so the window keeps it in its list of messages, counting repeats,
// instead of a box each time. A warning stops nothing but should be set right; it goes where messages are
// kept to be read later (the journal, the status page), never to the window, which would interrupt the
// operator again at every reconnection.
struct OperatorMessage {
  enum class Kind { Message, Failure, Warning };
  Kind kind = Kind::Message;
  std::string text;
};

// One of the database connections ("BedSore", "PatientDB") began to fail (`failure` says how), or works
// again (`failure` empty).
struct DatabaseState {
  std::string connection;
  std::string failure;
};

// A statement a request ran on a connection, with the time from asking to its answer or failure, its wait
// for its turn included.
struct DatabaseQuery {
  std::string_view connection;
  std::chrono::steady_clock::duration elapsed{};
};

// The client service listens on these addresses ("0.0.0.0", "::") and port.
struct ServiceStarted {
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
};

struct ServiceStopped {
  std::uint16_t port = 0;
};

// A request has been read and is about to be answered; RequestServed follows once it has been written.
struct RequestBegun {};

// A request that was read and answered. `action` is the action that answered it and `database` the
// database that action reads ("" for none); both are "" for a request that reached no action.
struct RequestServed {
  std::string_view action;
  std::string_view database;
  int status = 0;
  std::size_t bodyBytes = 0;  // the request body as received
  std::chrono::steady_clock::duration elapsed{};
};

// An answer with this status was written, also one written before its request reached an action (a 400,
// a 413, a 503 for want of memory).
struct Answered {
  int status = 0;
};

// A request failed with a message its client is not shown: the page names `incident` instead, and the
// operator is told the whole failure under it, as a failure (OperatorMessage).
struct RequestFailed {
  std::string_view incident;
  const std::exception* failure = nullptr;  // never null
  std::string_view action;                  // as in RequestServed
  std::string_view database;
};

// A client was turned away instead of being served, for `cause` (a short fixed word such as "browser",
// "client-not-allowed", "patient-reads", "memory"): a connection closed at accept, or a request refused with
// a 4xx or 503. `client` is the address the refusal is about (the proxied client's behind a trusted proxy).
struct Refused {
  std::string_view cause;
  std::string_view client;
};

// A stop reached its bound while this request was still arriving: its connection was cut, unanswered.
// `path` is as sent (not decoded), `bytesReceived` what had come of the request, head included.
struct RequestCut {
  std::string_view client;
  std::string_view method;
  std::string_view path;
  std::uint64_t bytesReceived = 0;
};

using Event = std::variant<DataSources, UploadStarted, UploadRead, UploadPreview, Upload, PatientRead,
                           OperatorMessage, DatabaseState, DatabaseQuery, ServiceStarted, ServiceStopped,
                           RequestBegun, RequestServed, Answered, RequestFailed, Refused, RequestCut>;

// Where events go. Publish is called from any thread; it returns quickly and never throws.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Publish(const Event& event) = 0;
};

// The visitor of the events a sink takes: one callable for each kind it handles, and one taking
// `const auto&` for the rest.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Compilers that do not deduce an aggregate's arguments yet (clang before 17) need the guide.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// The operator's text for a failed request: its incident number, the failure's class and message.
std::string OperatorText(const RequestFailed& failed);

}  // namespace events
