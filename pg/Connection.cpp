#include "pg/Connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "pg/EDatabaseError.h"
#include "rtl/AsciiText.h"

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

}  // namespace

Connection::Connection(ClientLibrary& library) : FLibrary(library) {}

Connection::~Connection() {
  Close();
}

std::string Connection::Param(const std::string& name) const {
  for (const std::string& line : Params) {
    auto equals = line.find('=');
    if (equals != std::string::npos && rtl::EqualsIgnoringAsciiCase(line.substr(0, equals), name))
      return line.substr(equals + 1);
  }
  return "";
}

void Connection::Open() {
  if (FConnection) return;
  const LibPqFunctions& functions = FLibrary.Functions();
  FFunctions = &functions;

  const std::string server = Param("Server");
  const std::string database = Param("Database");
  const std::string user = Param("User_Name");
  const std::string password = Param("Password");
  std::string characterSet = Param("CharacterSet");
  if (IsBlank(characterSet)) characterSet = "UTF8";
  const std::string timeout = std::to_string(kConnectTimeoutSeconds);

  std::vector<const char*> keywords;
  std::vector<const char*> values;
  auto add = [&](const char* keyword, const std::string& value) {
    keywords.push_back(keyword);
    values.push_back(value.c_str());
  };
  if (!IsBlank(server)) add(IsDottedIpv4(server) ? "hostaddr" : "host", server);
  if (!IsBlank(database)) add("dbname", database);
  if (!IsBlank(user)) add("user", user);
  if (!IsBlank(password)) add("password", password);
  add("client_encoding", characterSet);
  add("connect_timeout", timeout);
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname 0: a database name is only ever a name, never a connection string.
  std::unique_ptr<PGconn, Finisher> connection(functions.PQconnectdbParams(keywords.data(), values.data(), 0),
                                               Finisher{&functions});
  if (!connection) throw EDatabaseError("out of memory while connecting to the database");
  if (functions.PQstatus(connection.get()) != CONNECTION_OK)
    throw EDatabaseError(WithoutTrailingNewlines(functions.PQerrorMessage(connection.get())));
  FPrepared.clear();
  FConnection = std::move(connection);
}

void Connection::Close() {
  FConnection.reset();
  FPrepared.clear();
}

std::string Connection::FailureMessage(const char* resultMessage) {
  std::string message = resultMessage && *resultMessage ? resultMessage : "";
  if (FConnection) {
    if (message.empty()) message = FFunctions->PQerrorMessage(FConnection.get());
    if (FFunctions->PQstatus(FConnection.get()) != CONNECTION_OK) Close();
  }
  message = WithoutTrailingNewlines(message);
  return message.empty() ? "database request failed" : message;
}

}  // namespace pg
