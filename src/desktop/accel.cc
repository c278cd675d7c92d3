/*
 * Brings the modifier names of a shortcut text to one spelling, then turns that spelling into the
 * string a key grab takes. Both steps cut the text at each "+" with Split. KeybinderForm compares
 * modifier names exactly, so it needs the output of ToAccelerator: given "ctrl+k" directly it
 * returns an empty string.
 */
#include "desktop/accel.h"

#include <vector>

namespace qv::desktop {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The result has at least one part, which lets KeybinderForm call back() unchecked; "Ctrl++" gives
// "Ctrl", "" and "". The parts point into s, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t plus = s.find('+');
    parts.push_back(s.substr(0, plus));
    if (plus == std::string_view::npos) return parts;
    s.remove_prefix(plus + 1);
  }
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToAccelerator(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view raw : Split(text)) {
    std::string_view part = Trim(raw);
    std::string low = Lower(part);
    std::string name(part);
    if (low == "alt" || low == "option")
      name = "Alt";
    else if (low == "cmd" || low == "command" || low == "meta" || low == "super")
      name = "Cmd";
    else if (low == "ctrl" || low == "control")
      name = "Ctrl";
    else if (low == "shift")
      name = "Shift";
    else if (low == "cmdorctrl" || low == "commandorcontrol")
      name = "CmdOrCtrl";
    // A flag, not out.empty(): for "+k" the first part is empty, and its "+" would otherwise be
    // lost.
    if (!first) out += '+';
    out += name;
    first = false;
  }
  return out;
}

std::string KeybinderForm(std::string_view accelerator) {
  std::vector<std::string_view> parts = Split(accelerator);
  std::string key;
  // "Ctrl++": the key is the "+" itself, left as two empty parts at the end.
  if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    key = "plus";
    parts.resize(parts.size() - 2);
  } else {
    key = std::string(parts.back());
    parts.pop_back();
    if (key == "Space") key = "space";
  }
  if (key.empty()) return "";
  std::string out;
  for (std::string_view m : parts) {
    if (m == "Ctrl" || m == "CmdOrCtrl")
      out += "<Control>";
    else if (m == "Alt")
      out += "<Alt>";
    else if (m == "Shift")
      out += "<Shift>";
    else if (m == "Cmd")
      out += "<Super>";
    else
      return "";  // a modifier the grab does not know
  }
  return out + key;
}

}  // namespace qv::desktop
