#include "pg/Query.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "pg/EDatabaseError.h"
#include "pg/NamedParameters.h"

namespace pg {

namespace {

// Type identifiers of the server's built-in types; they are fixed in every PostgreSQL release.
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kDate = 1082;
constexpr Oid kInt8 = 20;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestampTz = 1184;

constexpr int kBinaryFormat = 1;

std::string TypeName(Oid type) {
  switch (type) {
    case kInt2:
      return "smallint";
    case kInt4:
      return "integer";
    case kInt8:
      return "bigint";
    case kText:
      return "text";
    case kBpchar:
      return "character";
    case kVarchar:
      return "character varying";
    case kDate:
      return "date";
    case kTimestamp:
      return "timestamp";
    case kTimestampTz:
      return "timestamp with time zone";
    default:
      return "type " + std::to_string(type);
  }
}

std::string KindName(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Text:
      return "a character column with a declared length";
    case ColumnKind::Integer:
      return "a 2- or 4-byte integer column";
    case ColumnKind::Date:
      return "a date column";
  }
  return "";
}

bool Accepts(ColumnKind kind, Oid type, int typeModifier) {
  switch (kind) {
    case ColumnKind::Text:
      return (type == kBpchar || type == kVarchar) && typeModifier >= 4;
    case ColumnKind::Integer:
      return type == kInt2 || type == kInt4;
    case ColumnKind::Date:
      return type == kDate;
  }
  return false;
}

std::uint32_t BigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  return value;
}

// The civil date of a day count from 1 January 2000 (the server's date epoch).
rtl::DateTime DateFromServerDays(std::int32_t serverDays) {
  // Days from 1 March of year 0 in the proleptic Gregorian calendar (1 January 2000 is 10957 days after
  // 1 January 1970, which is 719468 days after 1 March 0000), then split into eras of 400 years.
  std::int64_t z = std::int64_t(serverDays) + 10957 + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t dayOfEra = z - era * 146097;
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  rtl::DateTime date;
  date.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  date.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  date.year = int(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
  return date;
}

}  // namespace

Query::Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns)
    : FConnection(connection), FStatement(std::move(statement)), FColumns(std::move(columns)) {
  NumberedStatement numbered = NumberParameters(FStatement);
  FNumberedText = std::move(numbered.text);
  FParamNames = std::move(numbered.names);
  FParamValues.resize(FParamNames.size());
  char name[32];
  std::snprintf(name, sizeof name, "bedsore_%zx", std::hash<std::string>{}(FNumberedText));
  FStatementName = name;
}

Query::~Query() = default;

void Query::SetInteger(std::string_view name, std::int32_t value) {
  for (std::size_t i = 0; i < FParamNames.size(); ++i) {
    if (SameParameterName(FParamNames[i], name)) {
      FParamValues[i] = std::to_string(value);
      return;
    }
  }
  throw EDatabaseError("parameter '" + std::string(name) + "' not found");
}

void Query::Prepare() {
  std::vector<Oid> types(FParamNames.size());
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = FParamValues[i] ? kInt4 : 0;
  Connection::Result prepared = FConnection.Exchange([&](PGconn* connection) {
    return FConnection.Functions().PQsendPrepare(connection, FStatementName.c_str(), FNumberedText.c_str(),
                                                 int(types.size()), types.data());
  });
  FConnection.CheckResult(prepared, PGRES_COMMAND_OK);
  FConnection.MarkPrepared(FStatementName);
}

void Query::Open() {
  if (Active()) return;
  FConnection.Open();
  if (!FConnection.IsPrepared(FStatementName)) Prepare();

  std::vector<const char*> values;
  for (const auto& value : FParamValues) values.push_back(value ? value->c_str() : nullptr);
  Connection::Result result = FConnection.Exchange([&](PGconn* connection) {
    return FConnection.Functions().PQsendQueryPrepared(connection, FStatementName.c_str(), int(values.size()),
                                                       values.data(), nullptr, nullptr, kBinaryFormat);
  });
  FConnection.CheckResult(result, PGRES_TUPLES_OK);
  CheckColumns(result.get());
  FRowCount = FConnection.Functions().PQntuples(result.get());
  FRow = 0;
  FResult = std::move(result);
}

void Query::CheckColumns(const PGresult* result) {
  const LibPqFunctions& functions = FConnection.Functions();
  const int fieldCount = functions.PQnfields(result);
  FResultColumn.assign(FColumns.size(), -1);
  for (std::size_t declared = 0; declared < FColumns.size(); ++declared) {
    const ColumnDeclaration& column = FColumns[declared];
    for (int field = 0; field < fieldCount; ++field) {
      if (column.name == functions.PQfname(result, field)) {
        FResultColumn[declared] = field;
        break;
      }
    }
    if (FResultColumn[declared] < 0)
      throw EDatabaseError("Column '" + column.name + "' not found in the result");
    const int field = FResultColumn[declared];
    const Oid type = functions.PQftype(result, field);
    if (!Accepts(column.kind, type, functions.PQfmod(result, field))) {
      std::string found = TypeName(type);
      if ((type == kBpchar || type == kVarchar) && column.kind == ColumnKind::Text)
        found += " without a length";
      throw EDatabaseError("Column '" + column.name + "' is " + found + "; expected " +
                           KindName(column.kind));
    }
  }
}

void Query::Close() {
  FResult.reset();
  FRow = 0;
  FRowCount = 0;
}

bool Query::IsNull(std::size_t column) const {
  return FConnection.Functions().PQgetisnull(FResult.get(), FRow, FResultColumn.at(column)) != 0;
}

std::string_view Query::RawValue(std::size_t column) const {
  if (!Active() || Eof()) throw EDatabaseError("no current row");
  if (IsNull(column)) return {};
  const LibPqFunctions& functions = FConnection.Functions();
  const int field = FResultColumn.at(column);
  return {functions.PQgetvalue(FResult.get(), FRow, field),
          std::size_t(functions.PQgetlength(FResult.get(), FRow, field))};
}

std::string Query::Text(std::size_t column) const {
  std::string_view value = RawValue(column);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

std::int32_t Query::Integer(std::size_t column) const {
  std::string_view value = RawValue(column);
  if (value.size() == 2) return std::int16_t(BigEndian(value));
  if (value.size() == 4) return std::int32_t(BigEndian(value));
  return 0;
}

rtl::DateTime Query::Date(std::size_t column) const {
  std::string_view value = RawValue(column);
  if (value.size() != 4) return rtl::kZeroDateTime;
  const std::int32_t days = std::int32_t(BigEndian(value));
  if (days == INT32_MAX || days == INT32_MIN)
    throw EDatabaseError("Column '" + FColumns.at(column).name + "' holds an infinite date");
  return DateFromServerDays(days);
}

}  // namespace pg
