#pragma once
// Contact import: the preview of a file, the count of rows that would duplicate existing
// contacts, and the import run that writes contacts with their companies, tags and custom values.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "csvio/mapping.h"
#include "db/db.h"

namespace qv::json {
class Value;
class Writer;
}  // namespace qv::json

namespace qv::csvio {

// ---- preview ------------------------------------------------------------------------

inline constexpr size_t kPreviewRows = 20;

struct Preview {
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;  // the first kPreviewRows data rows
  int64_t Total = 0;                           // data rows in the whole file
  Mapping Guess;
  std::optional<std::string> Preset;  // "Apple Contacts" for vCard files

  bool operator==(const Preview&) const = default;
};
void JsonWrite(json::Writer& w, const Preview& p);

// Reads the file to its end, keeping only the first rows.
Result<Preview> ImportPreview(const std::string& path);

// ---- import -------------------------------------------------------------------------

// What to do with a row whose e-mail belongs to an existing contact; Unset imports like Create.
enum class DuplicatePolicy { Unset, Skip, Update, Create };
// "skip", "update", "create" or "" (Unset); else validation
// "unknown variant `%s`, expected one of `skip`, `update`, `create`".
Result<DuplicatePolicy> DuplicatePolicyParse(std::string_view s);
Status JsonDecode(const json::Value& v, DuplicatePolicy& p);

struct ImportResult {
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;
  int64_t CustomSkipped = 0;  // non-empty custom cells that did not convert

  bool operator==(const ImportResult&) const = default;
};
void JsonWrite(json::Writer& w, const ImportResult& r);

// The next data row into row; false after the last one.
using RowSource = std::function<Result<bool>(std::vector<std::string>& row)>;
// A source over rows in memory.
RowSource RowsOf(const std::vector<std::vector<std::string>>& rows);
// Called with (rows done, total) before row 0, every kProgressEvery rows and at the end.
using Progress = std::function<void(int64_t done, int64_t total)>;
inline constexpr int64_t kProgressEvery = 2000;

// Imports total rows from next inside the caller's write transaction: one pass, lookups of
// existing e-mails, companies and tags read once into memory, and one bulk rescoring at the
// end. Names, e-mails and tags are compared with ASCII letters folded, as the database does.
Result<ImportResult> Import(db::Q& q, const RowSource& next, int64_t total, DuplicatePolicy policy,
                            const Progress& progress, const Mapping& m);

// ---- duplicate check ----------------------------------------------------------------

inline constexpr size_t kDuplicateSamples = 200;

struct DuplicateRow {
  int64_t Row = 0;                      // 0-based among the data rows
  std::string Reason;                   // "email", "phone" or "in file"
  std::optional<std::string> Existing;  // the matching contact's name; none for "in file"

  bool operator==(const DuplicateRow&) const = default;
};
void JsonWrite(json::Writer& w, const DuplicateRow& r);

struct DuplicateReport {
  int64_t ExistingEmail = 0;
  int64_t ExistingPhone = 0;
  int64_t InFile = 0;
  std::vector<DuplicateRow> Samples;  // the first kDuplicateSamples

  bool operator==(const DuplicateReport&) const = default;
};
void JsonWrite(json::Writer& w, const DuplicateReport& r);

// Counts the rows that match a live contact by e-mail, else by phone, else an earlier row of
// the file; each row at most once.
Result<DuplicateReport> FindDuplicates(db::Q& q, const RowSource& next, const Mapping& m);

}  // namespace qv::csvio
