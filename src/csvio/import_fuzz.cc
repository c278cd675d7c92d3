// The import readers on any file: the first input byte picks CSV or vCard, the rest is the file.
// Properties: a CSV file never yields more records than it has lines; counting, rewinding and
// reading again give the same rows; the streamed vCard reader agrees with the in-memory one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "csvio/mapping.h"
#include "csvio/reader.h"

namespace {

[[noreturn]] void Broke(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

std::vector<std::vector<std::string>> ReadAll(qv::csvio::TableReader& t) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  for (;;) {
    auto more = t.Next(row);
    if (!more) Broke("reading a file already read once fails");
    if (!*more) return rows;
    rows.push_back(row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::csvio;
  if (size == 0) return 0;
  const bool vcard = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The reader takes a path; the file lives in memory-backed /dev/shm when there is one.
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/qv-import-fuzz-" + std::to_string(getpid()) + (vcard ? ".vcf" : ".csv");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || close(fd) != 0) std::abort();

  auto table = ReadTable(path);
  if (!table) Broke("a readable file reads");
  auto t = TableReader::Open(path);
  if (!t) Broke("a readable file opens");
  if (ReadAll(**t) != table->rows) Broke("streaming and ReadTable agree");
  auto n = (*t)->Count();
  if (!n || *n != int64_t(table->rows.size())) Broke("Count is the number of rows");
  if (ReadAll(**t) != table->rows) Broke("after Count the same rows come again");
  if (!(*t)->Rewind()) Broke("rewind");
  if (ReadAll(**t) != table->rows) Broke("after Rewind the same rows come again");

  if (vcard) {
    if (ParseVCards(text).rows != table->rows) Broke("the in-memory vCard reader agrees with the file reader");
  } else {
    // LF, CR LF and a lone CR each end one line.
    size_t lines = 1;
    for (size_t i = 0; i < text.size(); i++)
      lines += text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
    if (table->rows.size() + (table->headers.empty() ? 0 : 1) > lines) Broke("no more records than lines");
  }
  (void)GuessMapping(table->headers);
  (void)DetectPreset(table->headers);
  unlink(path.c_str());
  return 0;
}
