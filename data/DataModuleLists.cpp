#include "data/DataModule_PG.h"
#include "pg/ClosingQuery.h"

namespace data {

namespace {

// Runs the open query's rows into a new array of one-pair objects {elementName: text of the first column}.
rapidjson::Document ListOf(pg::Query& query, const char* elementName) {
  rapidjson::Document list(rapidjson::kArrayType);
  auto& allocator = list.GetAllocator();
  pg::ClosingQuery closing(query);
  query.Open();
  list.Reserve(rapidjson::SizeType(query.RecordCount()), allocator);
  for (; !query.Eof(); query.Next()) {
    std::string text = query.Text(0);
    rapidjson::Value element(rapidjson::kObjectType);
    element.AddMember(rapidjson::StringRef(elementName),
                      rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator), allocator);
    list.PushBack(element, allocator);
  }
  return list;
}

}  // namespace

DatabaseGate::Turn T_DataModule_PG::BedsoreTurn() {
  return FBedsoreGate.Enter(FDConnection_BedSore.Settings.database, FDConnection_BedSore.QueryTimeout);
}

rapidjson::Document T_DataModule_PG::GetWardKubunList() {
  DatabaseGate::Turn turn = BedsoreTurn();
  return ListOf(FDQuery_WardKubun, "WardKubun");
}

rapidjson::Document T_DataModule_PG::GetBedsoreBunruiList() {
  DatabaseGate::Turn turn = BedsoreTurn();
  return ListOf(FDQuery_BedsoreBunruiList, "Bunrui");
}

rapidjson::Document T_DataModule_PG::GetBedsoreKubunList(std::int32_t Bunrui) {
  DatabaseGate::Turn turn = BedsoreTurn();
  FDQuery_BedsoreKubunList.SetInteger("GroupID", Bunrui);
  return ListOf(FDQuery_BedsoreKubunList, "Kubun");
}

}  // namespace data
