#pragma once
// The records that contacts, companies and follow-ups are read into (by column name, see
// rows.h). Fields are listed in the order of their JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/recurrence.h"

namespace qv::db {

// A person. JSON keys: id, companyId, name, email, phone, title, notes, tagIds,
// lastContactedAt, createdAt, updatedAt, lifecycle, source, score, archivedReason, custom.
struct Contact {
  int64_t ID = 0;
  std::optional<int64_t> CompanyID;  // may name a binned company
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::optional<std::string> Title;
  std::optional<std::string> Notes;
  std::vector<int64_t> TagIDs;  // ascending; not a column, filled by the lookup
  std::optional<int64_t> LastContactedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Lifecycle;  // lead, qualified, customer, archived
  std::optional<std::string> Source;
  int64_t Score = 0;
  std::optional<std::string> ArchivedReason;
  // The stored custom values as JSON text, written into the record's JSON as they are;
  // "null" when the stored text is not valid JSON.
  std::string Custom = "null";

  bool operator==(const Contact&) const = default;
};

// An organisation. JSON keys: id, name, website, notes, createdAt, updatedAt, custom.
struct Company {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Website;
  std::optional<std::string> Notes;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Custom = "null";  // as Contact::Custom

  bool operator==(const Company&) const = default;
};

// A dated reminder. JSON keys: id, contactId, dealId, dueAt, note, doneAt, notifiedAt,
// createdAt, kind, planRunId, planStepId, repeat, repeatUntil, seriesId, seriesIndex.
struct Followup {
  int64_t ID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  int64_t DueAt = 0;
  std::optional<std::string> Note;
  std::optional<int64_t> DoneAt;
  std::optional<int64_t> NotifiedAt;
  int64_t CreatedAt = 0;
  std::string Kind;  // task unless a plan wrote call, email or meeting
  std::optional<int64_t> PlanRunID;
  std::optional<int64_t> PlanStepID;
  std::optional<db::Repeat> Repeat;  // absent too when the stored rule does not decode
  std::optional<int64_t> RepeatUntil;
  std::optional<int64_t> SeriesID;
  int64_t SeriesIndex = 0;

  bool operator==(const Followup&) const = default;
};

}  // namespace qv::db
