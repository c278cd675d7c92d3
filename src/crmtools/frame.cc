/*
 * Describes tools as JSON Schema, finds a tool's description by name, checks call arguments
 * against it and trims answers to a bounded size. The property builders feed ObjectSchema, whose
 * "required" list is what PreparseArgs later reads back through SpecByName, so the schema shown to
 * a model and the check on its calls share one source. On the way out, RowsResultTrees limits the
 * number of items and CapValue the length of each text, and both report whether anything was left
 * out.
 */
#include "crmtools/frame.h"

#include <map>
#include <mutex>

#include "crmtools/read.h"
#include "crmtools/write.h"

namespace qv::crmtools {

std::string_view AsStr(Risk r) { return r == Risk::Read ? "read" : "write"; }

// A required field appears twice, under "properties" and by name in "required". The closed
// "additionalProperties" agrees with ParseArgs, which refuses members the record does not know.
json::Value ObjectSchema(const std::vector<Field>& fields) {
  json::Value props = json::Value::MakeObject();
  json::Value required = json::Value::MakeArray();
  for (const Field& f : fields) {
    props.Set(f.Name, f.Schema);
    if (f.Required) required.Push(f.Name);
  }
  json::Value s = json::Value::MakeObject();
  s.Set("type", "object");
  s.Set("properties", std::move(props));
  s.Set("additionalProperties", false);
  if (!required.Items().empty()) s.Set("required", std::move(required));
  return s;
}

namespace {

json::Value Prop(json::Value type, std::string_view description) {
  json::Value p = json::Value::MakeObject();
  p.Set("type", std::move(type));
  p.Set("description", description);
  return p;
}

// Gives for example ["integer","null"], so a caller may send null for an optional argument as well
// as leave it out.
json::Value Nullable(std::string_view type) {
  json::Value t = json::Value::MakeArray();
  t.Push(type);
  t.Push("null");
  return t;
}

}  // namespace

json::Value TextProp(std::string_view description, bool optional) {
  return Prop(optional ? Nullable("string") : json::Value("string"), description);
}

json::Value EnumProp(std::vector<std::string_view> values, std::string_view description) {
  json::Value p = TextProp(description, true);
  json::Value e = json::Value::MakeArray();
  for (std::string_view v : values) e.Push(v);
  // A value has to satisfy both "type" and "enum", so the nullable type alone would not admit
  // null; it must be listed here too.
  e.Push(nullptr);
  p.Set("enum", std::move(e));
  return p;
}

json::Value IntProp(std::string_view description, bool optional) {
  json::Value p = Prop(optional ? Nullable("integer") : json::Value("integer"), description);
  p.Set("format", "int64");
  return p;
}

json::Value NumberProp(std::string_view description) {
  json::Value p = Prop(Nullable("number"), description);
  p.Set("format", "double");
  return p;
}

json::Value IDSchema() { return ObjectSchema({{"id", IntProp("The record id.", false), true}}); }

std::vector<ToolSpec> Specs() {
  std::vector<ToolSpec> all = ReadSpecs();
  for (ToolSpec& s : WriteSpecs()) all.push_back(std::move(s));
  return all;
}

// The index is built on the first call and never changed, so the returned pointers stay valid
// until the program ends. Building it calls Specs, so nothing that Specs runs may call back here
// while that is going on. Should two specs share a name, emplace keeps the first.
const ToolSpec* SpecByName(std::string_view name) {
  static const std::map<std::string, ToolSpec, std::less<>> index = [] {
    std::map<std::string, ToolSpec, std::less<>> m;
    for (ToolSpec& s : Specs()) {
      // The key is copied out before the spec is moved, since the move may empty the name.
      std::string key = s.Name;
      m.emplace(std::move(key), std::move(s));
    }
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}

namespace detail {

Err ArgError(std::string_view name, std::string_view reason) { return apperr::Validation("%s: %s", name, reason); }

// A name without a spec passes with only the object check; the record binding in ParseArgs still
// follows.
Result<json::Value> PreparseArgs(std::string_view name, std::string_view args) {
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->IsObject()) return Fail(ArgError(name, "invalid type: expected an object"));
  if (const ToolSpec* spec = SpecByName(name)) {
    if (const json::Value* req = spec->Parameters.Find("required")) {
      for (const json::Value& r : req->Items()) {
        // The scan goes on after a match, so the last of several equal names decides:
        // {"id":3,"id":null} counts as missing, {"id":null,"id":3} does not.
        const json::Value* v = nullptr;
        for (const json::Member& m : parsed->Members()) {
          if (m.key == r.AsString()) v = &m.value;
        }
        if (!v || v->IsNull()) return Fail(ArgError(name, "missing field `" + r.AsString() + "`"));
      }
    }
  }
  return std::move(*parsed);
}

}  // namespace detail

json::Value Decode(std::string_view text) {
  auto v = json::ParsePrefix(text);
  return v ? std::move(*v) : json::Value();
}

namespace {

// s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut moves
// back to the start of that character, which is then dropped whole. The appended "…" takes three
// bytes, so a cut text can reach 8,195 bytes.
bool CapText(std::string& s) {
  if (s.size() <= kTextCap) return false;
  size_t cut = kTextCap;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  s.resize(cut);
  s += "…";
  return true;
}

}  // namespace

bool CapValue(json::Value& v) {
  // An explicit stack: trees come from outside and may nest deeply.
  bool cut = false;
  // The stacked pointers stay valid because only strings are replaced; no array or object changes
  // its size during the walk. Object keys are left as they are.
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* cur = todo.back();
    todo.pop_back();
    switch (cur->kind()) {
      case json::Value::Kind::String: {
        if (cur->AsString().size() <= kTextCap) break;
        std::string s = cur->AsString();
        CapText(s);
        *cur = json::Value(std::move(s));
        cut = true;
        break;
      }
      case json::Value::Kind::Array:
        for (json::Value& e : cur->Items()) todo.push_back(&e);
        break;
      case json::Value::Kind::Object:
        for (json::Member& m : cur->Members()) todo.push_back(&m.value);
        break;
      default: break;
    }
  }
  return cut;
}

json::Value RowsResultTrees(std::vector<json::Value> kept, int64_t total, size_t count) {
  // Either number can show that items are missing: 51 items given, or 10 items given with a stated
  // total of 60.
  bool truncated = count > kRowsCap || total > int64_t(kRowsCap);
  if (kept.size() > kRowsCap) kept.resize(kRowsCap);
  // CapValue has to stand left of the ||. The other way round, the first cut would end the
  // evaluation and later items would keep their long texts.
  for (json::Value& item : kept) truncated = CapValue(item) || truncated;
  json::Value out = json::Value::MakeObject();
  out.Set("items", json::Value(std::move(kept)));
  out.Set("total", total);
  out.Set("truncated", truncated);
  return out;
}

}  // namespace qv::crmtools
