/*
 * Checks a result against a query's declared columns and reads its values, which must arrive in
 * the server's binary format. The constructor maps each declared column to the first result field
 * of that name. It rejects a column that is missing or whose type the declared kind does not
 * accept. The accessors then read the current row through that map, decoding big-endian integers
 * and day counts.
 */
#include "pg/Rows.h"

#include <climits>

#include "pg/EDatabaseError.h"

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

// A character column counts only with a type modifier of at least 4; a lower one means no declared
// length, which the constructor's message reports.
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

// Folds the bytes most significant first: bytes 01 02 give 0x0102.
std::uint32_t BigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

// The civil date of a day count from 1 January 2000 (the server's date epoch).
rtl::DateTime DateFromServerDays(std::int32_t serverDays) {
  // Days from 1 March of year 0 in the proleptic Gregorian calendar (1 January 2000 is 10957 days after
  // 1 January 1970, which is 719468 days after 1 March 0000), then split into eras of 400 years.
  std::int64_t z = std::int64_t(serverDays) + 10957 + 719468;
  // Rounds toward minus infinity so a day before an era's start falls in the earlier era. Worked
  // through, serverDays 0 gives z 730425, era 4, dayOfEra 146037, yearOfEra 399, dayOfYear 306 and
  // monthIndex 10, hence 1 January 2000.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t dayOfEra = z - era * 146097;
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  rtl::DateTime date;
  date.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  // Months are counted from March, so indices 10 and 11 are January and February, which belong to
  // the following year.
  date.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  date.year = int(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
  return date;
}

}  // namespace

Rows::Rows(Connection::Result result, const LibPqFunctions& functions,
           const std::vector<ColumnDeclaration>& columns)
    : result_(std::move(result)), functions_(&functions), columns_(&columns) {
  const PGresult* rows = result_.get();
  const int fieldCount = functions.PQnfields(rows);
  // -1 marks a declared column not yet found; every entry is set, or an exception thrown, before
  // the constructor returns.
  resultColumn_.assign(columns.size(), -1);
  for (std::size_t declared = 0; declared < columns.size(); ++declared) {
    const ColumnDeclaration& column = columns[declared];
    for (int field = 0; field < fieldCount; ++field) {
      if (column.name == functions.PQfname(rows, field)) {
        resultColumn_[declared] = field;
        break;
      }
    }
    if (resultColumn_[declared] < 0)
      throw EDatabaseError("Column '" + column.name + "' not found in the result");
    const int field = resultColumn_[declared];
    const Oid type = functions.PQftype(rows, field);
    if (!Accepts(column.kind, type, functions.PQfmod(rows, field))) {
      std::string found = TypeName(type);
      if ((type == kBpchar || type == kVarchar) && column.kind == ColumnKind::Text)
        found += " without a length";
      throw EDatabaseError("Column '" + column.name + "' is " + found + "; expected " +
                           KindName(column.kind));
    }
  }
  rowCount_ = functions.PQntuples(rows);
}

std::string_view Rows::RawValue(std::size_t column) const {
  if (Eof()) throw EDatabaseError("no current row");
  const int field = resultColumn_.at(column);
  // A null value reads as an empty view, just as an empty value does.
  if (functions_->PQgetisnull(result_.get(), row_, field)) return {};
  return {functions_->PQgetvalue(result_.get(), row_, field),
          std::size_t(functions_->PQgetlength(result_.get(), row_, field))};
}

std::string Rows::Text(std::size_t column) const {
  std::string_view value = RawValue(column);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

std::int32_t Rows::Integer(std::size_t column) const {
  std::string_view value = RawValue(column);
  // Casting through int16 sign-extends a smallint: bytes FF FE give -2. Any other length,
  // including a null's zero, gives 0.
  if (value.size() == 2) return std::int16_t(BigEndian(value));
  if (value.size() == 4) return std::int32_t(BigEndian(value));
  return 0;
}

rtl::DateTime Rows::Date(std::size_t column) const {
  std::string_view value = RawValue(column);
  // A null, having no bytes, gives the zero date.
  if (value.size() != 4) return rtl::kZeroDateTime;
  const std::int32_t days = std::int32_t(BigEndian(value));
  // These extreme day counts are the server's infinite dates, which have no civil date.
  if (days == INT32_MAX || days == INT32_MIN)
    throw EDatabaseError("Column '" + columns_->at(column).name + "' holds an infinite date");
  return DateFromServerDays(days);
}

}  // namespace pg
