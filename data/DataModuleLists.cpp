#include "data/DataModule_PG.h"

namespace data {

namespace {

// The run's rows as a new array of one-pair objects {elementName: text of the first column}.
rapidjson::Document ListOf(pg::QueryRun& run, const char* elementName) {
  pg::Rows& rows = run.Result();
  rapidjson::Document list(rapidjson::kArrayType);
  auto& allocator = list.GetAllocator();
  list.Reserve(rapidjson::SizeType(rows.RecordCount()), allocator);
  for (; !rows.Eof(); rows.Next()) {
    std::string text = rows.Text(0);
    rapidjson::Value element(rapidjson::kObjectType);
    element.AddMember(rapidjson::StringRef(elementName),
                      rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator), allocator);
    list.PushBack(element, allocator);
  }
  return list;
}

}  // namespace

void T_DataModule_PG::RunOnBedsore(pg::QueryRun& run) {
  FBedsoreGate.Run(run, FDConnection_BedSore.Settings.database, FDConnection_BedSore.QueryTimeout);
}

rapidjson::Document T_DataModule_PG::GetWardKubunList() {
  pg::QueryRun run(FDQuery_WardKubun);
  RunOnBedsore(run);
  return ListOf(run, "WardKubun");
}

rapidjson::Document T_DataModule_PG::GetBedsoreBunruiList() {
  pg::QueryRun run(FDQuery_BedsoreBunruiList);
  RunOnBedsore(run);
  return ListOf(run, "Bunrui");
}

rapidjson::Document T_DataModule_PG::GetBedsoreKubunList(std::int32_t Bunrui) {
  pg::QueryRun run(FDQuery_BedsoreKubunList);
  run.SetInteger("GroupID", Bunrui);
  RunOnBedsore(run);
  return ListOf(run, "Kubun");
}

}  // namespace data
