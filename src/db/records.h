#pragma once
// The records of contacts and companies, read by column name (see rows.h). Fields are listed
// in the order of their JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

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
  json::Value Custom;  // custom values by field key; null when the stored text is not valid JSON

  bool operator==(const Contact&) const = default;
};

inline void JsonWrite(json::Writer& w, const Contact& c) {
  w.BeginObject()
      .Member("id", c.ID)
      .Member("companyId", c.CompanyID)
      .Member("name", c.Name)
      .Member("email", c.Email)
      .Member("phone", c.Phone)
      .Member("title", c.Title)
      .Member("notes", c.Notes)
      .Member("tagIds", c.TagIDs)
      .Member("lastContactedAt", c.LastContactedAt)
      .Member("createdAt", c.CreatedAt)
      .Member("updatedAt", c.UpdatedAt)
      .Member("lifecycle", c.Lifecycle)
      .Member("source", c.Source)
      .Member("score", c.Score)
      .Member("archivedReason", c.ArchivedReason)
      .Member("custom", c.Custom)
      .EndObject();
}

struct Company {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Website;
  std::optional<std::string> Notes;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  json::Value Custom;  // as Contact::Custom

  bool operator==(const Company&) const = default;
};

inline void JsonWrite(json::Writer& w, const Company& c) {
  w.BeginObject()
      .Member("id", c.ID)
      .Member("name", c.Name)
      .Member("website", c.Website)
      .Member("notes", c.Notes)
      .Member("createdAt", c.CreatedAt)
      .Member("updatedAt", c.UpdatedAt)
      .Member("custom", c.Custom)
      .EndObject();
}

}  // namespace qv::db
