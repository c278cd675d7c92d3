#pragma once
// Writing CSV files: an output file behind a fixed buffer, and the CSV form every export of the
// program uses (LF line ends, quoting only where a reader needs it, the formula guard).
#include <cstddef>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::csvio {

// Where CSV text goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Collects everything in memory (tests, small answers).
class StringSink final : public Sink {
 public:
  Status Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// A file written through a buffer of kBufferSize bytes. Failures name the path
// ("write <path>: <system text>"), so they read as file errors at the command boundary.
class FileSink final : public Sink {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Creates path, or truncates it when it exists, with mode 0666 before the umask.
  static Result<FileSink> Create(const std::string& path);
  FileSink(FileSink&& o) noexcept;
  FileSink& operator=(FileSink&&) = delete;
  ~FileSink();  // closes without flushing

  Status Write(std::string_view bytes) override;
  // Hands the buffered bytes to the file.
  Status Flush();
  // Closes the file (once); a failing close is reported.
  Status Close();
  const std::string& Path() const { return path_; }
  // Whether the path named a regular file when it was opened (only such a file may be removed
  // after a failure; a device or pipe the user picked is left alone).
  bool Regular() const { return regular_; }

 private:
  FileSink(int fd, std::string path, bool regular) : fd_(fd), path_(std::move(path)), regular_(regular) {}
  Status WriteAll(const char* p, size_t n);
  int fd_ = -1;
  std::string path_;
  bool regular_ = false;
  char buf_[kBufferSize];
  size_t used_ = 0;
};

// The formula guard: a text beginning with '=', '+', '-', '@', TAB or CR gets one leading
// apostrophe, so a spreadsheet shows it instead of evaluating it.
std::string Safe(std::string_view s);

// Whether a field must be enclosed in double quotes: it holds a comma, a double quote, CR or
// LF, begins with Unicode white space, or is exactly "\.".
bool NeedsQuotes(std::string_view field);

// Writes records one field at a time. Every failure of the sink is a csv error
// ("CSV error: " and the sink's text).
class CsvWriter {
 public:
  explicit CsvWriter(Sink& out) : out_(out) {}
  // One field as it is (no guard).
  Status Field(std::string_view s);
  // A text cell: guarded, then written.
  Status Text(std::string_view s) { return Field(Safe(s)); }
  Status Int(int64_t v);
  // The shortest decimal form that reads back exactly, never with an exponent.
  Status Real(double v);
  Status Empty() { return Field({}); }
  // Ends the record with LF.
  Status EndRow();
  // A whole record of plain fields.
  Status Row(std::initializer_list<std::string_view> fields);

 private:
  Status Put(std::string_view s);
  Sink& out_;
  bool first_ = true;
};

}  // namespace qv::csvio
