#pragma once

#include <libpq-fe.h>

#include <memory>
#include <set>
#include <string>

#include "rtl/Mutex.h"

namespace pg {

// The libpq functions this layer calls, resolved from the loaded library. libpq's header gives their types.
struct LibPqFunctions {
  decltype(&::PQconnectStartParams) PQconnectStartParams;
  decltype(&::PQconnectPoll) PQconnectPoll;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQhost) PQhost;
  decltype(&::PQport) PQport;
  decltype(&::PQparameterStatus) PQparameterStatus;
  decltype(&::PQserverVersion) PQserverVersion;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQsetnonblocking) PQsetnonblocking;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
  decltype(&::PQsocket) PQsocket;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQsendPrepare) PQsendPrepare;
  decltype(&::PQsendQueryPrepared) PQsendQueryPrepared;
  decltype(&::PQflush) PQflush;
  decltype(&::PQconsumeInput) PQconsumeInput;
  decltype(&::PQisBusy) PQisBusy;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQclear) PQclear;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQnfields) PQnfields;
  decltype(&::PQfname) PQfname;
  decltype(&::PQftype) PQftype;
  decltype(&::PQfmod) PQfmod;
  decltype(&::PQfformat) PQfformat;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQlibVersion) PQlibVersion;
  decltype(&::PQpass) PQpass;
  // What a connection's login and transport turned out to be, and which connection keywords the library
  // knows. Null when the library lacks one (each is far older than any library this runs with); a connection
  // is then taken as encrypted and not logged in with a password, and a keyword as unknown.
  decltype(&::PQsslInUse) PQsslInUse;
  decltype(&::PQconnectionUsedPassword) PQconnectionUsedPassword;
  decltype(&::PQconndefaults) PQconndefaults;
  decltype(&::PQconninfoFree) PQconninfoFree;
  // Pipeline mode: null in a client library older than release 14, which runs statements one at a time.
  decltype(&::PQenterPipelineMode) PQenterPipelineMode;
  decltype(&::PQexitPipelineMode) PQexitPipelineMode;
  decltype(&::PQpipelineSync) PQpipelineSync;
};

// The driver link: where the client library is, and the library once loaded. Loading happens at the first
// connection and only once; a later change of the path has no effect. Shared by the connections that use it.
class ClientLibrary {
 public:
  ClientLibrary() = default;
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

  // The library to load: a path, or a bare name looked up in the loader's usual order. Empty means
  // "libpq.so.5". When the path names a file in a folder, the libraries it needs that the folder holds are
  // loaded from there first.
  void SetVendorLib(const std::string& path);
  std::string VendorLib() const;

  // Loads on first use; throws EDatabaseError with the loader's message when the library or one of its
  // functions cannot be found (and tries again on the next call).
  const LibPqFunctions& Functions();

  // Whether the library takes `keyword` as a connection parameter (require_auth came with release 16; a
  // PG_Client may name an older or newer library than the system's). Loads the library first.
  bool KnowsKeyword(const std::string& keyword);
  // The library's release as text ("15.18"). Loads the library first.
  std::string VersionText();

 private:
  // Tests see whether loading has happened yet; the service only ever asks for the functions.
  friend class TestHooks;

  bool Loaded() const;

  struct Handles;

  mutable rtl::Mutex mutex_;
  std::string vendorLib_ GUARDED_BY(mutex_);
  std::shared_ptr<Handles> handles_ GUARDED_BY(mutex_);  // set once loading succeeded
  // Set once with handles_, and the same from then on: its holders read it without the mutex.
  LibPqFunctions functions_ GUARDED_BY(mutex_){};
  std::set<std::string> keywords_ GUARDED_BY(mutex_);  // the connection keywords of the loaded library
};

}  // namespace pg
