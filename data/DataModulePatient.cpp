/*
 * Builds a patient's record envelope from the patient database and works out ages in whole years.
 * A request's lookup runs through RunOnPatientDB, and the row it finds, or its absence, is shaped
 * into a "Result" object.
 */
#include <string>

#include "data/DataModule_PG.h"
#include "rtl/JapaneseDate.h"

namespace data {

namespace {

// Copies the value into the allocator; the key is referenced, so `name` must be a literal or
// outlive the document.
void AddText(rapidjson::Value& object, const char* name, const std::string& text,
             rapidjson::Document::AllocatorType& allocator) {
  object.AddMember(rapidjson::StringRef(name),
                   rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator), allocator);
}

}  // namespace

void T_DataModule_PG::RunOnPatientDB(const std::shared_ptr<pg::QueryRun>& run, Clock::time_point arrival) {
  RunNoted(FPatientGate, FDConnection_PatientDB, FPatientRecord, kPatientConnectionName, run, arrival);
}

rapidjson::Document T_DataModule_PG::GetPatientInfo(std::int32_t PATIENT_ID, Clock::time_point arrival) {
  // For callers that do not need to know whether the patient was found; the note is discarded.
  events::PatientRead read;
  return GetPatientInfo(PATIENT_ID, read, arrival);
}

rapidjson::Document T_DataModule_PG::GetPatientInfo(std::int32_t PATIENT_ID, events::PatientRead& read,
                                                    Clock::time_point arrival) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  auto& allocator = envelope.GetAllocator();
  rapidjson::Value patient(rapidjson::kObjectType);
  const auto run = std::make_shared<pg::QueryRun>(FDQuery_PatientInfo);
  run->SetInteger("Patient_ID", PATIENT_ID);
  RunOnPatientDB(run, arrival);
  const pg::Rows& rows = run->Result();
  const bool found = !rows.Eof();
  // No row gives PATIENT_ID "0" and empty texts, and leaves out the BDay key entirely.
  if (!found) {
    AddText(patient, "PATIENT_ID", "0", allocator);
    AddText(patient, "Furigana", "", allocator);
    AddText(patient, "Name", "", allocator);
    AddText(patient, "Gender", "", allocator);
  } else {
    const rtl::DateTime birthDate = rows.Date(kBDay);
    // The number echoed back is the one asked for, not a column of the row.
    AddText(patient, "PATIENT_ID", std::to_string(PATIENT_ID), allocator);
    AddText(patient, "Furigana", rows.Text(kFurigana), allocator);
    AddText(patient, "Name", rows.Text(kNamae), allocator);
    // The formatted birth date is followed by the age in parentheses.
    AddText(patient, "BDay",
            rtl::FormatJapaneseDate(birthDate) + "(" + std::to_string(NenreiCalk(birthDate)) + ")",
            allocator);
    // Only the value 1 yields the male text; any other value, 0 included, yields the female text.
    AddText(patient, "Gender", rows.Integer(kGender) == 1 ? "男性" : "女性", allocator);
  }
  envelope.AddMember("Result", patient, allocator);
  // Only a record that was made whole counts as answered; a failure before this leaves the read failed.
  read.result = found ? events::PatientRead::Result::Found : events::PatientRead::Result::NotFound;
  return envelope;
}

int T_DataModule_PG::NenreiCalk(const rtl::DateTime& birthDate) {
  return NenreiCalk(birthDate, rtl::Now());
}

int T_DataModule_PG::NenreiCalk(const rtl::DateTime& birthDate, const rtl::DateTime& today) {
  // One year is taken off while this year's birthday is still ahead. Born in month 5 on day 20
  // with 24 years between: on month 5 day 19 the age is 23, and on day 20 it is 24. A day-29
  // February birthday counts only from March 1 in other years.
  int age = today.year - birthDate.year;
  if (today.month < birthDate.month || (today.month == birthDate.month && today.day < birthDate.day)) --age;
  return age;
}

}  // namespace data
