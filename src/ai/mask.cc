/*
 * Replaces personal data by numbered placeholders and turns them back into the original values.
 * MaskValue walks a JSON tree and either replaces a text whole, when FieldKind knows its member
 * name, or passes it to Mask, which searches by pattern. Both get their placeholders from
 * Placeholder, which records each pair in two maps, one per direction. Unmask reads the reverse
 * map, so text must be restored with the same Masker that masked it. StreamUnmasker does this for
 * text arriving in pieces that may split a placeholder.
 */
#include "ai/mask.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace qv::ai {

namespace {

struct Patterns {
  RE2 email{R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"};
  RE2 address{
      R"(\b\d{1,5}\s+(?:[A-Z][a-zà-ÿ]+\s){1,3}(?:Street|St|Avenue|Ave|Road|Rd|Lane|Ln|Drive|Dr|Boulevard|Blvd|Way|Court|Ct|Place|Pl|Square|Sq|Terrace|Parkway|Pkwy)\b\.?)"};
  // Numbers written in groups, and also unbroken runs of digits (with an optional "+"): a
  // number such as +14155550123 in a note is as personal as one written with spaces.
  RE2 phone{R"((?:\+\d{1,3}[\s.-]?)?(?:\(\d{2,4}\)[\s.-]?)?\b\d{2,4}(?:[\s.-]\d{2,4}){1,4}\b|\+?\b\d{7,15}\b)"};
  // Vetoes phone matches that are dates. In "2024-05-01 10:30" the phone pattern takes "2024-05-01
  // 10", ten digits, and the leading date rules it out. The second form must span the whole match,
  // as "01.05.2024" does.
  RE2 dateTime{R"(^\d{4}-\d{2}-\d{2}|^\d{1,2}[./-]\d{1,2}[./-]\d{2,4}$|^\d{1,2}:\d{2})"};
  RE2 placeholder{R"(\[(email|phone|address) (\d+)\])"};
};

// A function-local static is initialised once even when several threads arrive together, and const
// RE2 objects may be matched from several threads at a time.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// The pattern limits groups, not their total, so digits are counted here: "12-34" has 4 and is
// refused, "555-1234" has 7 and passes, four groups of four have 16 and are refused.
bool PhoneOK(std::string_view match) {
  const auto digits = std::count_if(match.begin(), match.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits < 7 || digits > 15) return false;
  return !RE2::PartialMatch(match, P().dateTime);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Also true for an empty string, so MaskValue spends no placeholder on it.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

std::string_view FieldKind(std::string_view name) {
  const std::string n = Lower(name);
  // Runs before the address test, so "email_address" is an e-mail. The "opt" and "do_not"
  // exclusions leave flags such as "email_opt_out" without a kind.
  if (n.find("email") != std::string::npos && n.find("opt") == std::string::npos && !n.starts_with("do_not")) {
    return "email";
  }
  if (n.find("phone") != std::string::npos || n.find("mobile") != std::string::npos) return "phone";
  if (n == "address" || n.ends_with("_address") || n == "street") return "address";
  return {};
}

std::string Masker::Placeholder(std::string_view kind, std::string_view value) {
  // Looks up by value alone: a value first met under another kind keeps that earlier placeholder.
  if (auto it = byValue_.find(value); it != byValue_.end()) return it->second;
  int n = ++counts_[std::string(kind)];
  std::string ph = "[" + std::string(kind) + " " + std::to_string(n) + "]";
  // Both maps must gain the pair together; without the second entry Unmask would leave the
  // placeholder in the text.
  byValue_.emplace(std::string(value), ph);
  byPlaceholder_.emplace(ph, std::string(value));
  return ph;
}

std::string Masker::Mask(std::string_view input) {
  std::string text(input);
  const std::pair<const RE2*, std::string_view> kinds[] = {
      {&P().email, "email"}, {&P().address, "address"}, {&P().phone, "phone"}};
  // Each pass reads what the previous one left, placeholders included. The bracket right after a
  // placeholder's number keeps that number from joining the text behind it.
  for (const auto& [re, kind] : kinds) {
    // Every match, left to right, gets its value's placeholder; a value met again gets the same.
    std::string out;
    size_t pos = 0;
    bool changed = false;
    re2::StringPiece m;
    // Passes the whole text with a start offset rather than a substring, so \b still sees the
    // character before pos.
    while (pos < text.size() && re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      // The match points into text, which gives the offset by subtraction. That is why text is not
      // replaced until the loop is done.
      const size_t start = size_t(m.data() - text.data());
      const std::string_view match(m.data(), m.size());
      if (match.empty()) break;  // none of the patterns matches empty text
      if (kind == "phone" && !PhoneOK(match)) {
        // Ruled out here, and the same text is ruled out everywhere.
        out.append(text, pos, start + match.size() - pos);
      } else {
        out.append(text, pos, start - pos);
        out += Placeholder(kind, match);
        changed = true;
      }
      pos = start + match.size();
    }
    if (changed) {
      out.append(text, pos, std::string::npos);
      text = std::move(out);
    }
  }
  return text;
}

json::Value Masker::MaskValue(const json::Value& v, std::string_view field) {
  switch (v.kind()) {
    case json::Value::Kind::Array: {
      json::Value out = json::Value::MakeArray();
      for (const json::Value& e : v.Items()) out.Push(MaskValue(e, field));
      return out;
    }
    case json::Value::Kind::String: {
      const std::string& s = v.AsString();
      if (Blank(s)) return v;
      if (std::string_view kind = field.empty() ? std::string_view() : FieldKind(field); !kind.empty()) {
        return Placeholder(kind, s);
      }
      return Mask(s);
    }
    case json::Value::Kind::Object: {
      // Members in byte order of their names, so placeholders are numbered the same way each time.
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.Members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      json::Value out = json::Value::MakeObject();
      // A member's own name takes the place of the inherited field, whereas list elements keep the
      // field of their list.
      for (const json::Member* m : members) out.Set(m->key, MaskValue(m->value, m->key));
      return out;
    }
    default: return v;
  }
}

std::string Masker::Unmask(std::string_view text) const {
  if (byPlaceholder_.empty() || text.find('[') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && P().placeholder.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = size_t(m.data() - text.data());
    // Restored values go to out and are not scanned again, so a value that itself looks like a
    // placeholder stays as it is.
    out.append(text.substr(pos, start - pos));
    auto it = byPlaceholder_.find(std::string_view(m.data(), m.size()));
    if (it != byPlaceholder_.end())
      out += it->second;
    else
      out.append(m.data(), m.size());
    pos = start + m.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

json::Value Masker::UnmaskValue(const json::Value& v) const {
  switch (v.kind()) {
    case json::Value::Kind::Array: {
      json::Value out = json::Value::MakeArray();
      for (const json::Value& e : v.Items()) out.Push(UnmaskValue(e));
      return out;
    }
    case json::Value::Kind::String: return Unmask(v.AsString());
    case json::Value::Kind::Object: {
      json::Value out = json::Value::MakeObject();
      for (const json::Member& m : v.Members()) out.Set(m.key, UnmaskValue(m.value));
      return out;
    }
    default: return v;
  }
}

std::string StreamUnmasker::Push(const Masker& m, std::string_view piece) {
  held_.append(piece);
  std::string released;
  const size_t open = held_.rfind('[');
  // Twenty is the length of the longest placeholder with a ten-digit number, "[address
  // 2147483647]", so an unfinished one has at most 19 bytes. At 20 without a "]" the text cannot
  // be one and is released.
  if (open != std::string::npos && held_.find(']', open) == std::string::npos && held_.size() - open < 20) {
    released = held_.substr(0, open);
    held_.erase(0, open);
  } else {
    released = std::move(held_);
    held_.clear();
  }
  return m.Unmask(released);
}

std::string StreamUnmasker::Flush(const Masker& m) {
  std::string rest = std::move(held_);
  // A moved-from string has unspecified content, so clearing it makes a second Flush return
  // nothing.
  held_.clear();
  return m.Unmask(rest);
}

}  // namespace qv::ai
