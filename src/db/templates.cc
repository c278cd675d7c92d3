/*
 * Stores message templates and snippets, and fills placeholders with the values of a contact, a
 * deal and a company. TemplatesRenderTemplate reads the stored row and hands it to
 * TemplatesRender, which loads one TemplatesCtx and runs subject and body through
 * TemplatesRenderText, both adding to the same Rendered. TemplatesCtxLoad has to enter the known
 * names with empty text first, because TemplatesCtx::Value tells an unknown name from an empty one
 * by whether the key is present.
 */
#include "db/templates.h"

#include <algorithm>

#include "apperr/error.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/deals.h"
#include "db/normalize.h"
#include "db/settings.h"

namespace qv::db {

namespace {

constexpr std::string_view kTemplateKinds[] = {"email", "note", "message"};

void AddOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

// The empty name is refused first because all_of holds for an empty range. Inner spaces fail as
// well, so "{first name}" stays ordinary text.
bool IsPlaceholderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// Has no upper case: TemplatesSnippetSave lowers the shortcut before this check.
bool IsShortcutChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The member with exactly this key (custom keys are case-sensitive).
const json::Value* Member(const json::Value& obj, std::string_view key) {
  // The pointer returned leads into obj and is valid only while obj lives unchanged.
  for (const json::Member& m : obj.Members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The text a stored custom value gives, or absent when it is not usable.
std::optional<std::string> Usable(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool: return std::string(v.AsBool() ? "Yes" : "No");
    case json::Value::Kind::Number: return std::string(v.NumberText());
    case json::Value::Kind::Array: {
      if (v.Items().empty()) return std::nullopt;
      std::string out;
      bool first = true;
      for (const json::Value& m : v.Items()) {
        // Items that are not strings are skipped, and first changes only once text was added, so
        // [3, "a", "b"] gives "a, b" without a leading comma.
        if (!m.IsString()) continue;
        if (!first) out += ", ";
        out += m.AsString();
        first = false;
      }
      return out;
    }
    case json::Value::Kind::String:
      if (v.AsString().empty()) return std::nullopt;
      return v.AsString();
    // Null and objects have no text, so Value moves on to the next record.
    default: return std::nullopt;
  }
}

void AddCustom(TemplatesCtx& ctx, json::Value v) {
  // Member walks each entry as an object, so nothing else may enter the list. The order of the
  // calls here is the order in which Value prefers the records.
  if (v.IsObject()) ctx.Custom.push_back(std::move(v));
}

Result<Template> scanTemplate(const Row& r) {
  Template t;
  int64_t id = 0;
  QV_TRY(r.Scan(id, t.Kind, t.Name, t.Subject, t.Body, t.UpdatedAt));
  t.ID = id;
  return t;
}

}  // namespace

Result<std::vector<Template>> TemplatesList(Q& q) {
  return QueryList<Template>(
      q, "SELECT id, kind, name, subject, body, updated_at FROM templates ORDER BY kind, name COLLATE NOCASE",
      scanTemplate);
}

Result<Template> TemplatesGet(Q& q, int64_t id) {
  auto t = QueryRow<Template>(q, "SELECT id, kind, name, subject, body, updated_at FROM templates WHERE id = ?1",
                              scanTemplate, id);
  // Only the absence of a row becomes not_found; other failures pass through unchanged.
  if (!t && t.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("template"));
  return t;
}

Result<Template> TemplatesSave(Q& q, const Template& t) {
  const std::string_view name = UnicodeTrim(t.Name);
  if (name.empty()) return Fail(apperr::Validation("Template name is required"));
  if (std::ranges::find(kTemplateKinds, std::string_view(t.Kind)) == std::end(kTemplateKinds)) {
    return Fail(apperr::Validation("Unknown template kind %s", t.Kind));
  }
  // The body is trimmed only for this check and is stored with its white space, unlike the name
  // and subject.
  if (UnicodeTrim(t.Body).empty()) return Fail(apperr::Validation("Write the template text"));
  // Stays null for a blank subject and for kinds other than email, so changing an e-mail template
  // to a note erases its stored subject.
  std::optional<std::string_view> subject;
  if (t.Kind == "email" && t.Subject) {
    if (std::string_view s = UnicodeTrim(*t.Subject); !s.empty()) subject = s;
  }
  int64_t id = 0;
  if (t.ID) {
    id = *t.ID;
    QV_TRY(
        q.Exec("UPDATE templates SET kind = ?2, name = ?3, subject = ?4, body = ?5, updated_at = unixepoch() "
               "WHERE id = ?1",
               id, t.Kind, name, subject, t.Body));
  } else {
    id = QV_TRY(q.Exec("INSERT INTO templates (kind, name, subject, body) VALUES (?1, ?2, ?3, ?4)", t.Kind, name,
                       subject, t.Body))
             .lastInsertId;
  }
  // Reading the row back supplies updated_at, and turns an update whose id matched no row into
  // not_found.
  return TemplatesGet(q, id);
}

Status TemplatesDelete(Q& q, int64_t id) {
  QV_TRY(q.Exec("DELETE FROM templates WHERE id = ?1", id));
  return {};
}

Result<std::vector<Snippet>> TemplatesSnippetList(Q& q) {
  return QueryList<Snippet>(q, "SELECT id, shortcut, body FROM snippets ORDER BY shortcut",
                            [](const Row& r) -> Result<Snippet> {
                              Snippet s;
                              int64_t id = 0;
                              QV_TRY(r.Scan(id, s.Shortcut, s.Body));
                              s.ID = id;
                              return s;
                            });
}

Result<Snippet> TemplatesSnippetSave(Q& q, std::optional<int64_t> id, std::string_view shortcut,
                                     std::string_view body) {
  std::string_view trimmed = UnicodeTrim(shortcut);
  while (trimmed.starts_with(';')) trimmed.remove_prefix(1);
  // White space goes first, then the semicolons: " ;;Hi" is stored as "hi", but "; hi" keeps its
  // inner space and is refused below.
  std::string key(trimmed);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (key.empty() || !std::ranges::all_of(key, IsShortcutChar)) {
    return Fail(apperr::Validation("Shortcuts are letters, digits, - and _"));
  }
  if (UnicodeTrim(body).empty()) return Fail(apperr::Validation("Write the snippet text"));
  auto holder = QV_TRY(QueryOpt<int64_t>(q, "SELECT id FROM snippets WHERE shortcut = ?1", key));
  // A snippet may keep its own shortcut: if snippet 5 holds "hi", saving 5 as "hi" passes, while
  // snippet 6 or a new one gets the conflict.
  if (holder && (!id || *holder != *id)) return Fail(apperr::Conflict(";%s is already used", key));
  Snippet out{id, key, std::string(body)};
  if (id) {
    int64_t n = QV_TRY(Exec(q, "UPDATE snippets SET shortcut = ?2, body = ?3 WHERE id = ?1", *id, key, body));
    // Answering a snippet that was never stored would report a lost edit as saved.
    if (n == 0) return Fail(apperr::NotFound("snippet"));
  } else {
    out.ID = QV_TRY(q.Exec("INSERT INTO snippets (shortcut, body) VALUES (?1, ?2)", key, body)).lastInsertId;
  }
  return out;
}

Status TemplatesSnippetDelete(Q& q, int64_t id) {
  QV_TRY(q.Exec("DELETE FROM snippets WHERE id = ?1", id));
  return {};
}

std::string TemplatesMoney(int64_t cents, std::string_view currency) {
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"AUD", "A$"}, {"CAD", "C$"}, {"EUR", "€"}, {"GBP", "£"}, {"INR", "₹"}, {"JPY", "¥"}, {"USD", "$"}};
  const bool negative = cents < 0;
  // Unsigned negation keeps INT64_MIN's magnitude.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const std::string whole = std::to_string(mag / 100);
  std::string num;
  num.reserve(whole.size() + whole.size() / 3 + 3);
  // A comma goes before a digit when the digits from there to the end are a multiple of three: in
  // "1234" that is i = 1, giving "1,234". The i > 0 test keeps "123" from starting with one.
  for (size_t i = 0; i < whole.size(); i++) {
    if (i > 0 && (whole.size() - i) % 3 == 0) num += ',';
    num += whole[i];
  }
  // Cents appear only when they are not zero, and then with two digits: 1200 gives "12", 1205
  // gives "12.05".
  if (const uint64_t c = mag % 100; c != 0) {
    num += '.';
    num += char('0' + c / 10);
    num += char('0' + c % 10);
  }
  std::string out = negative ? "-" : "";
  // The match is exact, so a code that is not listed, or is in lower case, is printed itself with
  // a space. The sign is already in front: "-$5", "-CHF 5".
  auto sym = std::ranges::find(kSymbols, currency, &std::pair<std::string_view, std::string_view>::first);
  if (sym != std::end(kSymbols)) {
    out += sym->second;
  } else {
    out += currency;
    out += ' ';
  }
  out += num;
  return out;
}

std::optional<std::string> TemplatesCtx::Value(std::string_view name) const {
  if (!name.starts_with("custom.")) {
    auto it = Vals.find(name);
    if (it == Vals.end()) return std::nullopt;
    return it->second;
  }
  // 7 is the length of "custom.".
  const std::string_view key = name.substr(7);
  for (const json::Value& obj : Custom) {
    const json::Value* v = Member(obj, key);
    if (!v) continue;
    // A null or empty value on one record does not end the search: an empty field on the contact
    // can still be filled from the deal or the company.
    if (auto text = Usable(*v)) return text;
  }
  // An active field that no record fills is known but empty, so it can take a fallback. Records
  // are searched first, so a key they hold gives its text even without an entry here.
  if (Vals.contains(name)) return std::string();
  return std::nullopt;
}

Result<TemplatesCtx> TemplatesCtxLoad(Q& q, std::optional<int64_t> contactID, std::optional<int64_t> dealID) {
  TemplatesCtx ctx;
  for (std::string_view n :
       {"first_name", "last_name", "name", "company", "email", "deal_title", "deal_value", "my_name", "booking_link"}) {
    ctx.Vals.emplace(n, std::string());
  }
  if (auto v = SettingsGet(q, "myName")) ctx.Vals["my_name"] = std::move(*v);
  if (auto v = SettingsGet(q, "bookingLink")) ctx.Vals["booking_link"] = std::move(*v);

  std::optional<int64_t> companyID;
  json::Value dealCustom;
  // The deal comes before the contact because it can supply the contact id. Its company also takes
  // precedence over the contact's.
  if (dealID) {
    Deal d = QV_TRY(DealsGet(q, *dealID));
    ctx.Vals["deal_title"] = d.Title;
    // A value of zero or less leaves deal_value empty, so the placeholder's fallback applies.
    if (d.ValueCents > 0) ctx.Vals["deal_value"] = TemplatesMoney(d.ValueCents, d.Currency);
    // Held back until the contact's values are added, since those must come first in Custom. Text
    // that does not parse adds nothing.
    if (auto parsed = json::Parse(d.Custom)) dealCustom = std::move(*parsed);
    if (!contactID) contactID = d.ContactID;
    companyID = d.CompanyID;
  }
  if (contactID) {
    Contact c = QV_TRY(ContactsGet(q, *contactID));
    std::vector<std::string_view> words = UnicodeFields(c.Name);
    // The first word is the first name and the rest the last name: "Ana Maria Lopez" gives "Ana"
    // and "Maria Lopez". A single word leaves last_name empty.
    if (!words.empty()) ctx.Vals["first_name"] = std::string(words[0]);
    std::string last;
    for (size_t i = 1; i < words.size(); i++) {
      if (i > 1) last += ' ';
      last += words[i];
    }
    ctx.Vals["last_name"] = std::move(last);
    ctx.Vals["name"] = c.Name;
    ctx.Vals["email"] = c.Email.value_or("");
    if (!companyID) companyID = c.CompanyID;
    AddCustom(ctx, std::move(c.Custom));
  }
  AddCustom(ctx, std::move(dealCustom));
  if (companyID) {
    if (auto co = CompaniesGet(q, *companyID)) {
      ctx.Vals["company"] = co->Name;
      AddCustom(ctx, std::move(co->Custom));
    }
  }
  // Archived and calculated fields get no entry, so their names count as unknown unless a record
  // holds a usable value under the key.
  auto keys = QV_TRY(QueryCol<std::string>(
      q, "SELECT DISTINCT key FROM field_defs WHERE archived_at IS NULL AND type <> 'calculated'"));
  for (const std::string& k : keys) ctx.Vals.emplace("custom." + k, std::string());
  return ctx;
}

// Filled values go straight to out and are not scanned again, so a contact name containing
// "{email}" appears literally.
std::string TemplatesRenderText(std::string_view text, const TemplatesCtx& ctx, Rendered& r) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // The nearest closing brace ends the placeholder, so in "{a {name}" the inner text is "a
    // {name", which is no valid name, and the whole stretch is copied.
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    pos = close + 1;
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    const std::string_view whole = text.substr(open, close - open + 1);
    std::string_view name = inner;
    std::optional<std::string_view> fallback;
    // Only the first bar separates, and the fallback is not trimmed: "{name|a|b}" falls back to
    // "a|b".
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      name = inner.substr(0, bar);
      fallback = inner.substr(bar + 1);
    }
    name = UnicodeTrim(name);
    if (!IsPlaceholderName(name)) {
      out += whole;
      continue;
    }
    std::optional<std::string> value = ctx.Value(name);
    // An unknown name stays visible in the text with its braces, even when it has a fallback.
    if (!value) {
      out += whole;
      AddOnce(r.Unknown, name);
    } else if (!value->empty()) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    } else {
      AddOnce(r.Empty, name);
    }
  }
  // Copies what follows the last closed brace pair, including an opening brace that is never
  // closed.
  out.append(text, pos);
  return out;
}

Result<Rendered> TemplatesRender(Q& q, const std::optional<std::string>& subject, std::string_view body,
                                 std::optional<int64_t> contactID, std::optional<int64_t> dealID) {
  const TemplatesCtx ctx = QV_TRY(TemplatesCtxLoad(q, contactID, dealID));
  Rendered r;
  if (subject) r.Subject = TemplatesRenderText(*subject, ctx, r);
  r.Body = TemplatesRenderText(body, ctx, r);
  return r;
}

Result<Rendered> TemplatesRenderTemplate(Q& q, int64_t templateID, std::optional<int64_t> contactID,
                                         std::optional<int64_t> dealID) {
  Template t = QV_TRY(TemplatesGet(q, templateID));
  // For other kinds the result's subject is null, even if the row holds one.
  if (t.Kind != "email") t.Subject.reset();
  return TemplatesRender(q, t.Subject, t.Body, contactID, dealID);
}

}  // namespace qv::db
