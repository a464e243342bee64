/*
 * Loads the PostgreSQL client library on demand and resolves the libpq functions the connections
 * call into one table. Functions() holds the mutex throughout. Once handles_ is set it returns the
 * cached table; otherwise it preloads the dependencies that sit beside a library given by path,
 * opens the library, resolves its required and optional symbols, and reads the connection keywords
 * it knows. Only a complete load publishes the results; a failure throws EDatabaseError and leaves
 * the object unloaded, so the next call tries again. KnowsKeyword and VersionText load through
 * Functions() first.
 */
#include "pg/ClientLibrary.h"

#include <dlfcn.h>

#include <vector>

#include "pg/EDatabaseError.h"
#include "pg/ElfNeeded.h"

namespace pg {

namespace {

// A bare name without a slash, so dlopen searches the loader's usual path and no folder preloading
// happens.
constexpr const char* kDefaultLibrary = "libpq.so.5";

// Deleter that lets unique_ptr call dlclose. With RTLD_NODELETE, the library stays mapped after
// dlclose.
struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// dlerror returns the last loader error and clears it. Callers clear it before each dlopen or
// dlsym, so the text belongs to that call. When it is null, the fallback is used.
std::string LoaderMessage(const std::string& fallback) {
  const char* message = dlerror();
  return message ? message : fallback;
}

bool IsFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// Loads, from `folder`, the libraries that `library` needs and the folder holds, their own needs first.
void LoadNeededFromFolder(const std::string& folder, const std::string& library,
                          std::set<std::string>& visited, std::vector<LibraryHandle>& loaded) {
  for (const std::string& name : NeededLibraries(library)) {
    std::string candidate = folder + "/" + name;
    // Skips names that contain a slash, names already seen (which stops cycles and repeats across
    // the tree), and names the folder lacks, which are left to the loader's normal search.
    if (name.find('/') != std::string::npos || !visited.insert(name).second || !IsFile(candidate)) continue;
    // Recursing first loads a dependency's own needs before it: for libpq → libssl → libcrypto,
    // libcrypto is opened, then libssl.
    LoadNeededFromFolder(folder, candidate, visited, loaded);
    dlerror();
    // RTLD_GLOBAL makes these symbols available to libraries opened afterwards, including the
    // client library.
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE))
      loaded.emplace_back(handle);
    else
      throw EDatabaseError(LoaderMessage("cannot load " + candidate), EDatabaseError::Stage::Connecting);
  }
}

}  // namespace

struct ClientLibrary::Handles {
  std::vector<LibraryHandle> needed;  // released after the client library
  LibraryHandle client;               // declared last, so released first
};

void ClientLibrary::SetVendorLib(const std::string& path) {
  rtl::MutexLock lock(mutex_);
  vendorLib_ = path;
}

std::string ClientLibrary::VendorLib() const {
  rtl::MutexLock lock(mutex_);
  return vendorLib_;
}

bool ClientLibrary::Loaded() const {
  rtl::MutexLock lock(mutex_);
  return handles_ != nullptr;
}

// The lock is held for the whole load, so concurrent first callers wait and only one loads. The
// returned reference stays valid because functions_ never changes once handles_ is set.
const LibPqFunctions& ClientLibrary::Functions() {
  rtl::MutexLock lock(mutex_);
  if (handles_) return functions_;

  auto handles = std::make_shared<Handles>();
  const std::string path = vendorLib_.empty() ? kDefaultLibrary : vendorLib_;
  // Example: "/opt/pg/lib/libpq.so.5" gives the folder "/opt/pg/lib". For "/libpq.so.5" the folder
  // is "", so each candidate becomes "/" + name.
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    std::set<std::string> visited;
    LoadNeededFromFolder(slash == 0 ? "" : path.substr(0, slash), path, visited, handles->needed);
  }
  dlerror();
  // Never unmapped: the library and what it loads (TLS, Kerberos) keep process-wide state and exit handlers
  // that must outlive the data module, and a leak check can then still name the code that allocated.
  handles->client.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  // On this throw the local handles are destroyed, which closes the preloaded dependencies.
  // handles_ stays null, so the next call retries.
  if (!handles->client)
    throw EDatabaseError(LoaderMessage("cannot load " + path), EDatabaseError::Stage::Connecting);

  LibPqFunctions functions{};
  // dlsym yields null for a missing symbol. The result is cast to the slot's own function-pointer
  // type.
  auto resolveIfPresent = [&](auto& slot, const char* name) {
    dlerror();
    void* address = dlsym(handles->client.get(), name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    return address != nullptr;
  };
  auto resolve = [&](auto& slot, const char* name) {
    if (!resolveIfPresent(slot, name))
      throw EDatabaseError(LoaderMessage(std::string("missing function ") + name + " in " + path),
                           EDatabaseError::Stage::Connecting);
  };
  // Any missing required symbol fails the whole load.
  resolve(functions.PQconnectStartParams, "PQconnectStartParams");
  resolve(functions.PQconnectPoll, "PQconnectPoll");
  resolve(functions.PQstatus, "PQstatus");
  resolve(functions.PQhost, "PQhost");
  resolve(functions.PQport, "PQport");
  resolve(functions.PQparameterStatus, "PQparameterStatus");
  resolve(functions.PQserverVersion, "PQserverVersion");
  resolve(functions.PQerrorMessage, "PQerrorMessage");
  resolve(functions.PQfinish, "PQfinish");
  resolve(functions.PQsetnonblocking, "PQsetnonblocking");
  resolve(functions.PQsetNoticeProcessor, "PQsetNoticeProcessor");
  resolve(functions.PQsocket, "PQsocket");
  resolve(functions.PQsendQueryParams, "PQsendQueryParams");
  resolve(functions.PQsendPrepare, "PQsendPrepare");
  resolve(functions.PQsendQueryPrepared, "PQsendQueryPrepared");
  resolve(functions.PQflush, "PQflush");
  resolve(functions.PQconsumeInput, "PQconsumeInput");
  resolve(functions.PQisBusy, "PQisBusy");
  resolve(functions.PQgetResult, "PQgetResult");
  resolve(functions.PQresultStatus, "PQresultStatus");
  resolve(functions.PQresultErrorMessage, "PQresultErrorMessage");
  resolve(functions.PQresultErrorField, "PQresultErrorField");
  resolve(functions.PQclear, "PQclear");
  resolve(functions.PQntuples, "PQntuples");
  resolve(functions.PQnfields, "PQnfields");
  resolve(functions.PQfname, "PQfname");
  resolve(functions.PQftype, "PQftype");
  resolve(functions.PQfmod, "PQfmod");
  resolve(functions.PQfformat, "PQfformat");
  resolve(functions.PQgetisnull, "PQgetisnull");
  resolve(functions.PQgetvalue, "PQgetvalue");
  resolve(functions.PQgetlength, "PQgetlength");
  resolve(functions.PQlibVersion, "PQlibVersion");
  resolve(functions.PQpass, "PQpass");
  // The three came in release 14; without all three, statements run one at a time.
  resolveIfPresent(functions.PQenterPipelineMode, "PQenterPipelineMode");
  resolveIfPresent(functions.PQexitPipelineMode, "PQexitPipelineMode");
  resolveIfPresent(functions.PQpipelineSync, "PQpipelineSync");
  // Callers can then test PQenterPipelineMode alone to know whether all three are present.
  if (!functions.PQexitPipelineMode || !functions.PQpipelineSync) functions.PQenterPipelineMode = nullptr;
  resolveIfPresent(functions.PQsslInUse, "PQsslInUse");
  resolveIfPresent(functions.PQconnectionUsedPassword, "PQconnectionUsedPassword");
  resolveIfPresent(functions.PQconndefaults, "PQconndefaults");
  resolveIfPresent(functions.PQconninfoFree, "PQconninfoFree");

  std::set<std::string> keywords;
  // If either function is missing, the keyword set stays empty and KnowsKeyword answers false for
  // every keyword.
  if (functions.PQconndefaults && functions.PQconninfoFree) {
    const std::unique_ptr<PQconninfoOption, decltype(functions.PQconninfoFree)> defaults(
        functions.PQconndefaults(), functions.PQconninfoFree);
    // The array ends at an entry with a null keyword. A null array yields no keywords.
    for (const PQconninfoOption* option = defaults.get(); option && option->keyword; ++option)
      keywords.insert(option->keyword);
  }

  // Assigned only after every step has succeeded. handles_ goes last because its being non-null is
  // the loaded test used above and in Loaded().
  functions_ = functions;
  keywords_ = std::move(keywords);
  handles_ = std::move(handles);
  return functions_;
}

bool ClientLibrary::KnowsKeyword(const std::string& keyword) {
  // Functions() takes the mutex itself, so it runs before this lock is taken. It throws if loading
  // fails.
  Functions();
  rtl::MutexLock lock(mutex_);
  return keywords_.count(keyword) != 0;
}

std::string ClientLibrary::VersionText() {
  // Release 10 and later count major * 10000 + minor; earlier ones major * 10000 + minor * 100 + patch.
  const int version = Functions().PQlibVersion();
  // Examples: 150018 gives "15.18"; 90624 gives 9, then 90624/100%100 = 6, then 24, so "9.6.24".
  if (version >= 100000) return std::to_string(version / 10000) + "." + std::to_string(version % 10000);
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
         std::to_string(version % 100);
}

}  // namespace pg
