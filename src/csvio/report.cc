/*
 * Writes a report as CSV in two passes: the first gathers the value keys into a sorted set, the
 * second looks up each of them in each row, so records line up with the header.
 */
#include "csvio/report.h"

#include <cmath>
#include <set>

namespace qv::csvio {

std::string CentsText(int64_t cents) {
  // Unsigned, so the most negative amount has a magnitude too.
  uint64_t mag = cents < 0 ? uint64_t(0) - uint64_t(cents) : uint64_t(cents);
  std::string frac = std::to_string(mag % 100);
  // A remainder below ten is padded: -5 has magnitude 5, giving "05" and "-0.05".
  if (frac.size() < 2) frac.insert(0, "0");
  return (cents < 0 ? "-" : "") + std::to_string(mag / 100) + "." + frac;
}

Status WriteReport(Sink& out, const db::Report& report) {
  std::set<std::string> keys;
  for (const auto& r : report.Rows) {
    for (const auto& [k, v] : r.Values) keys.insert(k);
  }
  CsvWriter w(out);
  QV_TRY(w.Text("Label"));
  for (const auto& k : keys) QV_TRY(w.Text(k));
  QV_TRY(w.EndRow());
  for (const auto& r : report.Rows) {
    QV_TRY(w.Text(r.Label));
    for (const auto& k : keys) {
      auto it = r.Values.find(k);
      double v = it == r.Values.end() ? 0 : it->second;
      if (k.find(':') != std::string::npos) {
        // Values are doubles, so they are rounded to whole cents first.
        QV_TRY(w.Field(CentsText(std::llround(v))));
      } else {
        QV_TRY(w.Real(v));
      }
    }
    QV_TRY(w.EndRow());
  }
  return {};
}

}  // namespace qv::csvio
