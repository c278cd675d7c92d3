/*
 * Proposes which column of a contact file feeds which field, recognises the product that wrote the
 * file, and converts a mapping to and from JSON. Both guesses pass the headers through Norm first
 * and then compare them exactly with fixed lower-case keys, so spelling variants have to be listed
 * here.
 */
#include "csvio/mapping.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "csvio/reader.h"
#include "json/json.h"

namespace qv::csvio {

namespace {

// The member pointer lets one loop in GuessMapping fill whichever field an entry names.
struct Aliases {
  std::optional<int64_t> Mapping::*field;
  std::initializer_list<std::string_view> keys;
};

// Within an entry, earlier aliases win. Aliases must be written as Norm returns them, or they
// never match. None stands under two fields, so a column is proposed for one field at most.
const Aliases kAliases[] = {
    {&Mapping::Name, {"name", "full name", "fn", "contact name", "display name", "person - name", "person name"}},
    {&Mapping::FirstName, {"first name", "given name", "firstname", "first"}},
    {&Mapping::LastName, {"last name", "family name", "surname", "lastname", "last"}},
    {&Mapping::Email,
     {"email", "e-mail", "email address", "e-mail address", "e-mail 1 - value", "person - email", "email 1",
      "work email"}},
    {&Mapping::Phone,
     {"phone", "phone number", "mobile", "mobile phone number", "phone 1 - value", "person - phone", "telephone",
      "work phone"}},
    {&Mapping::Title,
     {"title", "job title", "position", "organization title", "organization 1 - title", "person - job title"}},
    {&Mapping::Company,
     {"company", "company name", "organization", "organization name", "organization 1 - name", "associated company",
      "person - organization", "organisation"}},
    {&Mapping::Tags, {"tags", "labels", "label", "group membership", "person - labels"}},
    {&Mapping::Notes, {"notes", "note", "description", "about"}},
};

}  // namespace

void JsonWrite(json::Writer& w, const Mapping& m) {
  w.BeginObject()
      .Member("name", m.Name)
      .Member("firstName", m.FirstName)
      .Member("lastName", m.LastName)
      .Member("email", m.Email)
      .Member("phone", m.Phone)
      .Member("title", m.Title)
      .Member("company", m.Company)
      .Member("tags", m.Tags)
      .Member("notes", m.Notes)
      .Key("custom");
  // Opens the value of the "custom" key just written, so two EndObject calls follow. The map is
  // sorted, which keeps the key order stable.
  w.BeginObject();
  for (const auto& [k, v] : m.Custom) w.Member(k, v);
  w.EndObject();
  w.EndObject();
}

// The names must stay the same as in JsonWrite, or a written mapping would not read back.
void JsonFields(json::Binder& b, Mapping& m) {
  b.Name("csvio.Mapping")
      .Field("name", m.Name)
      .Field("firstName", m.FirstName)
      .Field("lastName", m.LastName)
      .Field("email", m.Email)
      .Field("phone", m.Phone)
      .Field("title", m.Title)
      .Field("company", m.Company)
      .Field("tags", m.Tags)
      .Field("notes", m.Notes)
      .Field("custom", m.Custom);
}

Mapping GuessMapping(const std::vector<std::string>& headers) {
  std::vector<std::string> keys;
  keys.reserve(headers.size());
  // One key per header, duplicates and blanks included, so that a key's index is its column
  // number.
  for (const auto& h : headers) keys.push_back(Norm(h));
  Mapping m;
  for (const auto& a : kAliases) {
    for (std::string_view alias : a.keys) {
      // Finds the leftmost column for this alias. For "E-mail 1 - Value", "Email" the alias
      // "email" is tried first and gives column 1.
      auto it = std::find(keys.begin(), keys.end(), alias);
      if (it != keys.end()) {
        m.*a.field = int64_t(it - keys.begin());
        break;
      }
    }
  }
  // Done after the loop, since it depends on the final Name: "Full Name", "First Name", "Last
  // Name" leaves just Name = 0.
  if (m.Name) {
    m.FirstName.reset();
    m.LastName.reset();
  }
  return m;
}

std::optional<std::string> DetectPreset(const std::vector<std::string>& headers) {
  // std::less<> allows lookups by string_view without building a string.
  std::set<std::string, std::less<>> keys;
  for (const auto& h : headers) keys.insert(Norm(h));
  auto has = [&](std::string_view k) { return keys.contains(k); };
  // The first match decides, so this header wins even when "record id" is also present.
  if (has("person - name")) return "Pipedrive";
  if (has("e-mail 1 - value") || has("organization 1 - name")) return "Google Contacts";
  if (has("record id") || (has("first name") && has("associated company"))) return "HubSpot";
  return std::nullopt;
}

}  // namespace qv::csvio
