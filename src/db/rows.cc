#include "db/rows.h"

#include <cctype>

namespace qv::db {

namespace {

// Strict JSON (RFC 8259) syntax check of a whole text, white space allowed around the value.
// The schema's json_valid check keeps stored custom values valid; this guards damaged rows.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view s) : s_(s) {}
  bool Whole() {
    Space();
    if (!Value(0)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 1000;

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    i_++;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
    return i_ > start;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; k++, i_++) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': {
        i_++;
        Space();
        if (Eat('}')) return true;
        do {
          Space();
          if (!String()) return false;
          Space();
          if (!Eat(':')) return false;
          Space();
          if (!Value(depth + 1)) return false;
          Space();
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        i_++;
        Space();
        if (Eat(']')) return true;
        do {
          Space();
          if (!Value(depth + 1)) return false;
          Space();
        } while (Eat(','));
        return Eat(']');
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string CustomJson(std::string text) {
  if (!JsonCheck(text).Whole()) return "null";
  return text;
}

}  // namespace

Status contactsScanNamed(const Row& row, ColumnMap map) {
  const int n = row.ColumnCount();
  for (int i = 0; i < n; i++) {
    std::string_view name = row.ColumnName(i);
    for (const NamedColumn& c : map) {
      if (c.name != name) continue;
      QV_TRY(std::visit([&](auto* dst) { return row.ScanOne(i, *dst); }, c.slot));
      break;
    }
  }
  return {};
}

Result<Contact> contactsFromRow(const Row& row) {
  Contact c;
  std::string custom = "null";
  const NamedColumn map[] = {
      {"id", &c.ID},
      {"company_id", &c.CompanyID},
      {"name", &c.Name},
      {"email", &c.Email},
      {"phone", &c.Phone},
      {"title", &c.Title},
      {"notes", &c.Notes},
      {"last_contacted_at", &c.LastContactedAt},
      {"created_at", &c.CreatedAt},
      {"updated_at", &c.UpdatedAt},
      {"lifecycle", &c.Lifecycle},
      {"source", &c.Source},
      {"score", &c.Score},
      {"archived_reason", &c.ArchivedReason},
      {"custom", &custom},
  };
  QV_TRY(contactsScanNamed(row, map));
  c.Custom = CustomJson(std::move(custom));
  return c;
}

Result<Company> companiesFromRow(const Row& row) {
  Company c;
  std::string custom = "null";
  const NamedColumn map[] = {
      {"id", &c.ID},
      {"name", &c.Name},
      {"website", &c.Website},
      {"notes", &c.Notes},
      {"created_at", &c.CreatedAt},
      {"updated_at", &c.UpdatedAt},
      {"custom", &custom},
  };
  QV_TRY(contactsScanNamed(row, map));
  c.Custom = CustomJson(std::move(custom));
  return c;
}

Result<Followup> followupsFromRow(const Row& row) {
  Followup f;
  std::optional<std::string> rule;
  const NamedColumn map[] = {
      {"id", &f.ID},
      {"contact_id", &f.ContactID},
      {"deal_id", &f.DealID},
      {"due_at", &f.DueAt},
      {"note", &f.Note},
      {"done_at", &f.DoneAt},
      {"notified_at", &f.NotifiedAt},
      {"created_at", &f.CreatedAt},
      {"kind", &f.Kind},
      {"plan_run_id", &f.PlanRunID},
      {"plan_step_id", &f.PlanStepID},
      {"repeat_rule", &rule},
      {"repeat_until", &f.RepeatUntil},
      {"series_id", &f.SeriesID},
      {"series_index", &f.SeriesIndex},
  };
  QV_TRY(contactsScanNamed(row, map));
  if (rule) {
    if (auto r = RepeatFromJson(*rule)) f.Repeat = std::move(*r);
  }
  return f;
}

}  // namespace qv::db
