#pragma once

#include <string_view>
#include <vector>

#include "pg/Query.h"

namespace data {

// The statements the data module runs, line by line, and the result columns each declares. Values reach
// them only as parameters.

inline constexpr std::string_view kWardKubunStatement =
    "SELECT \"WardKubunTable\".\"WardKubun\"\n"
    "FROM public.\"WardKubunTable\"\n"
    "ORDER BY   \"WardKubunTable\".\"WardKubunID\";";

inline constexpr std::string_view kBedsoreBunruiListStatement =
    "SELECT \"PartGroupTable\".\"PartGroup\"\n"
    "FROM public.\"PartGroupTable\"\n"
    "ORDER BY \"PartGroupTable\".\"PartGroupID\";";

inline constexpr std::string_view kBedsoreKubunListStatement =
    "SELECT \"PartTable\".\"PartName\"\n"
    "FROM public.\"PartTable\"\n"
    "WHERE \"PartTable\".\"PartGroupID\" = :GroupID\n"
    "order by \"PartTable\".\"PartID\";";

inline constexpr std::string_view kPatientInfoStatement =
    "SELECT \"PatientTable\".\"Furigana\", \"PatientTable\".\"Namae\", \"PatientTable\".\"Gender\", "
    "\"PatientTable\".\"BDay\"FROM public.\"PatientTable\"\n"
    "WHERE \"PatientTable\".\"Patient_ID\" = :Patient_ID;";

inline std::vector<pg::ColumnDeclaration> WardKubunColumns() {
  return {{"WardKubun", pg::ColumnKind::Text}};
}
inline std::vector<pg::ColumnDeclaration> BedsoreBunruiListColumns() {
  return {{"PartGroup", pg::ColumnKind::Text}};
}
inline std::vector<pg::ColumnDeclaration> BedsoreKubunListColumns() {
  return {{"PartName", pg::ColumnKind::Text}};
}

// What a check of a connection asks: nothing of any table, only that the server answers on it.
inline constexpr std::string_view kCheckStatement = "SELECT 1 AS \"Answer\"";
inline std::vector<pg::ColumnDeclaration> CheckColumns() {
  return {{"Answer", pg::ColumnKind::Integer}};
}

// Column indexes of the patient query's declaration.
enum PatientColumn { kFurigana, kNamae, kGender, kBDay };
inline std::vector<pg::ColumnDeclaration> PatientInfoColumns() {
  return {{"Furigana", pg::ColumnKind::Text},
          {"Namae", pg::ColumnKind::Text},
          {"Gender", pg::ColumnKind::Integer},
          {"BDay", pg::ColumnKind::Date}};
}

}  // namespace data
