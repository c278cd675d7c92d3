#pragma once
// The process-wide structured log: "time=… level=… msg=… key=value" lines in a file that
// rotates at 512 KiB keeping three older generations, and optionally a copy on a stream. Each
// program picks where its lines go (Output) once at start. Never log secrets or command
// arguments.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::log {

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const char* v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const Err& e) : key(k), value(e.Text()), text(true) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  Attr(std::string_view k, double d);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I i)
      : key(k), value(std::to_string(i)) {}
  std::string_view key;
  std::string value;
  bool text = false;  // quoted when it needs it; numbers and booleans never are
};

// Appends entries to a file, rotating before an entry that would pass the limit.
class RotatingFile {
 public:
  static constexpr int64_t kLimit = 524288;
  explicit RotatingFile(std::string path) : path_(std::move(path)) {}
  ~RotatingFile();
  Result<size_t> Write(std::string_view entry);

 private:
  Status Rotate();
  std::mutex mu_;
  std::string path_;
  FILE* f_ = nullptr;
  int64_t size_ = 0;
};

// Where a program's log lines go.
struct Output {
  std::string file;           // the rotating log file (its folder is made); empty: no file
  std::FILE* copy = nullptr;  // a stream that also gets every line; null: none
};
// The desktop program: LogDir()/quorvane.log, copied to stdout in development builds.
Output DesktopOutput();
// quorvane-mcp: its stdout carries JSON-RPC replies and nothing else, and the log folder
// belongs to the desktop program, so its lines go to stderr only.
Output McpOutput();

// Installs the process-wide logger; called once at start, before anything logs.
void Setup(const Output& out);
// Setup(DesktopOutput()).
void Setup();
// quorvane.log in a given folder (tests), with or without the stdout copy.
void SetupAt(const std::string& dir, bool toStdout);

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// One formatted line (without writing it); exposed for tests.
std::string FormatLine(int64_t unixMillis, std::string_view level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

}  // namespace qv::log
