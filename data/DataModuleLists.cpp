/*
 * Serves the three lookup lists of the wound database. Each call binds its values, runs the query
 * through RunOnBedsore with the request's arrival time, then turns the rows into a JSON array with
 * ListOf.
 */
#include "data/DataModule_PG.h"

namespace data {

namespace {

// The run's rows as a new array of one-pair objects {elementName: text of the first column}.
rapidjson::Document ListOf(pg::QueryRun& run, const char* elementName) {
  pg::Rows& rows = run.Result();
  rapidjson::Document list(rapidjson::kArrayType);
  auto& allocator = list.GetAllocator();
  // Reserving the record count up front spares regrowing the array while rows are appended.
  list.Reserve(rapidjson::SizeType(rows.RecordCount()), allocator);
  for (; !rows.Eof(); rows.Next()) {
    std::string text = rows.Text(0);
    rapidjson::Value element(rapidjson::kObjectType);
    // The key is only referenced, not copied, so elementName must outlive the document; every
    // caller passes a literal. The cell text is copied into the document's allocator.
    element.AddMember(rapidjson::StringRef(elementName),
                      rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator), allocator);
    list.PushBack(element, allocator);
  }
  return list;
}

}  // namespace

void T_DataModule_PG::RunOnBedsore(const std::shared_ptr<pg::QueryRun>& run, Clock::time_point arrival) {
  RunNoted(FBedsoreGate, FDConnection_BedSore, FBedsoreRecord, kBedsoreConnectionName, run, arrival);
}

rapidjson::Document T_DataModule_PG::GetWardKubunList(Clock::time_point arrival) {
  const auto run = std::make_shared<pg::QueryRun>(FDQuery_WardKubun);
  RunOnBedsore(run, arrival);
  return ListOf(*run, "WardKubun");
}

rapidjson::Document T_DataModule_PG::GetBedsoreBunruiList(Clock::time_point arrival) {
  const auto run = std::make_shared<pg::QueryRun>(FDQuery_BedsoreBunruiList);
  RunOnBedsore(run, arrival);
  return ListOf(*run, "Bunrui");
}

rapidjson::Document T_DataModule_PG::GetBedsoreKubunList(std::int32_t Bunrui, Clock::time_point arrival) {
  const auto run = std::make_shared<pg::QueryRun>(FDQuery_BedsoreKubunList);
  // The chosen classification is bound as the statement's GroupID parameter.
  run->SetInteger("GroupID", Bunrui);
  RunOnBedsore(run, arrival);
  return ListOf(*run, "Kubun");
}

}  // namespace data
