#pragma once
// Reading import files: CSV (comma, relaxed quoting, header row) and vCard, streamed through a
// fixed read buffer one record at a time, so memory stays flat whatever the file's size.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"

namespace qv::csvio {

// An open file read through a buffer of kReadBuffer bytes.
class FileReader {
 public:
  static constexpr size_t kReadBuffer = 64 * 1024;

  // io "file error: open <path>: <system text>" when it cannot be opened.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next byte, or -1 at the end of the file or after a read failure (see Error).
  int Get() {
    if (pos_ == len_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // The next byte without taking it.
  int Peek() {
    if (pos_ == len_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // Takes up to n bytes of the buffer at once (at least one unless at the end).
  std::string_view Chunk(size_t n);
  // Takes the buffered bytes before the first byte for which stop(byte) holds (none when the
  // buffer is empty); the parser's fast path over runs of plain bytes.
  template <class F>
  std::string_view TakeWhileNot(F&& stop) {
    size_t k = pos_;
    while (k < len_ && !stop(buf_[k])) k++;
    std::string_view out(buf_.get() + pos_, k - pos_);
    pos_ = k;
    return out;
  }
  // A failed read ("read <path>: <system text>"), once one happened.
  Status Error() const;
  // Back to the first byte of the same open file.
  Status Rewind();
  const std::string& Path() const { return path_; }

 private:
  FileReader(int fd, std::string path);
  bool Fill();
  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  int errno_ = 0;
  bool eof_ = false;
};

// Splits CSV text into records: comma separator; a field is quoted only when its first byte is
// a double quote; inside it "" is one quote, and a quote followed by a comma, a line end or the
// end of the file closes it, while any other quote is a literal character; a quote inside an
// unquoted field is literal; a field still open at the end of the file ends there; lines end
// with LF or CR LF (CR LF inside a quoted field reads as LF, a lone CR is an ordinary
// character). An empty line is no record. Cells come as written, untrimmed.
class CsvReader {
 public:
  explicit CsvReader(FileReader& in) : in_(in) {}
  // The next record into rec (its strings reused); false at the end of the file.
  // A read failure is csv "CSV error: read <path>: <system text>".
  Result<bool> Next(std::vector<std::string>& rec);

 private:
  FileReader& in_;
};

// A header key: trimmed of Unicode white space, leading U+FEFF dropped, lower-cased, inner
// runs of white space as one space.
std::string Norm(std::string_view header);
// Whether the path's last element has the extension vcf in any letter case.
bool IsVCard(std::string_view path);

// An import file as a table: the header row, then data rows one at a time. CSV cells are
// trimmed and records whose cells are all empty are dropped; a vCard file has the seven
// headers Name, Email, Phone, Company, Title, Notes, Tags and one row per kept card.
class TableReader {
 public:
  // Opens the file and reads its header row; io "file error: …" when it cannot be opened or
  // its first read fails.
  static Result<std::unique_ptr<TableReader>> Open(const std::string& path);
  virtual ~TableReader() = default;

  const std::vector<std::string>& Headers() const { return headers_; }
  bool VCard() const { return vcard_; }
  // The next data row into row; false after the last one. A later read failure is csv.
  virtual Result<bool> Next(std::vector<std::string>& row) = 0;
  // Back to the first data row of the same open file (a file replaced on disk meanwhile is
  // still read as it was opened).
  virtual Status Rewind() = 0;
  // Rewinds, counts the data rows to the end, and rewinds again.
  Result<int64_t> Count();

 protected:
  std::unique_ptr<FileReader> in_;
  std::vector<std::string> headers_;
  bool vcard_ = false;
};

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};
// The whole table of a file (small files; imports stream through TableReader).
Result<Table> ReadTable(const std::string& path);
// The vCard reader over text in memory; never fails.
Table ParseVCards(std::string_view text);

}  // namespace qv::csvio
