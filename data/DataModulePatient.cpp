#include <string>

#include "data/DataModule_PG.h"
#include "pg/ClosingQuery.h"
#include "rtl/JapaneseDate.h"

namespace data {

namespace {

void AddText(rapidjson::Value& object, const char* name, const std::string& text,
             rapidjson::Document::AllocatorType& allocator) {
  object.AddMember(rapidjson::StringRef(name),
                   rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator), allocator);
}

}  // namespace

DatabaseGate::Turn T_DataModule_PG::PatientTurn() {
  return FPatientGate.Enter(FDConnection_PatientDB.Settings.database, FDConnection_PatientDB.QueryTimeout);
}

rapidjson::Document T_DataModule_PG::GetPatientInfo(std::int32_t PATIENT_ID) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  auto& allocator = envelope.GetAllocator();
  rapidjson::Value patient(rapidjson::kObjectType);
  {
    DatabaseGate::Turn turn = PatientTurn();
    pg::Query& query = FDQuery_PatientInfo;
    query.SetInteger("Patient_ID", PATIENT_ID);
    pg::ClosingQuery closing(query);
    query.Open();
    if (query.Eof()) {
      AddText(patient, "PATIENT_ID", "0", allocator);
      AddText(patient, "Furigana", "", allocator);
      AddText(patient, "Name", "", allocator);
      AddText(patient, "Gender", "", allocator);
    } else {
      const rtl::DateTime birthDate = query.Date(kBDay);
      AddText(patient, "PATIENT_ID", std::to_string(PATIENT_ID), allocator);
      AddText(patient, "Furigana", query.Text(kFurigana), allocator);
      AddText(patient, "Name", query.Text(kNamae), allocator);
      AddText(patient, "BDay",
              rtl::FormatJapaneseDate(birthDate) + "(" + std::to_string(NenreiCalk(birthDate)) + ")",
              allocator);
      AddText(patient, "Gender", query.Integer(kGender) == 1 ? "男性" : "女性", allocator);
    }
  }
  envelope.AddMember("Result", patient, allocator);
  return envelope;
}

int T_DataModule_PG::NenreiCalk(const rtl::DateTime& birthDate) {
  return NenreiCalk(birthDate, rtl::Now());
}

int T_DataModule_PG::NenreiCalk(const rtl::DateTime& birthDate, const rtl::DateTime& today) {
  int age = today.year - birthDate.year;
  if (today.month < birthDate.month || (today.month == birthDate.month && today.day < birthDate.day)) --age;
  return age;
}

}  // namespace data
