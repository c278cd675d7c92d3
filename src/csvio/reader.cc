#include "csvio/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "db/normalize.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace qv::csvio {

namespace {

Err CsvErr(const Err& e) { return apperr::New(apperr::code::kCSV, "CSV error: " + e.Text()); }

// A read failure met while parsing, as a CSV error.
Status ReadFailure(const FileReader& in) {
  if (Status st = in.Error(); !st) return Fail(CsvErr(st.error()));
  return {};
}

// Trims Unicode white space in place.
void Trim(std::string& s) {
  // Most cells start and end with a visible ASCII character: nothing to trim.
  auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return;
  std::string_view t = db::UnicodeTrim(s);
  if (t.size() == s.size()) return;
  size_t start = size_t(t.data() - s.data()), len = t.size();
  s.erase(start + len);
  s.erase(0, start);
}

// Text columns never hold NUL: an imported cell loses any it carries.
void DropNul(std::string& s) {
  if (s.find('\0') != std::string::npos) std::erase(s, '\0');
}

void StripLeadingFEFF(std::string& s) {
  size_t i = 0;
  while (s.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;
  s.erase(0, i);
}

bool AllEmpty(const std::vector<std::string>& rec) {
  for (const auto& c : rec) {
    if (!c.empty()) return false;
  }
  return true;
}

}  // namespace

// ---- FileReader ---------------------------------------------------------------------

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Err::Path("open " + path + ": " + std::strerror(errno)));
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(new char[kReadBuffer]) {}

FileReader::~FileReader() { ::close(fd_); }

bool FileReader::Fill() {
  if (eof_ || errno_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno_ = errno;
      return false;
    }
    pos_ = 0;
    len_ = size_t(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

std::string_view FileReader::Chunk(size_t n) {
  if (pos_ == len_ && !Fill()) return {};
  size_t take = std::min(n, len_ - pos_);
  std::string_view out(buf_.get() + pos_, take);
  pos_ += take;
  return out;
}

Status FileReader::Error() const {
  if (errno_) return Fail(Err::Path("read " + path_ + ": " + std::strerror(errno_)));
  return {};
}

Status FileReader::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(Err::Path("seek " + path_ + ": " + std::strerror(errno)));
  pos_ = len_ = 0;
  eof_ = false;
  errno_ = 0;
  return {};
}

// ---- CSV ----------------------------------------------------------------------------

Result<bool> CsvReader::Next(std::vector<std::string>& rec) {
  size_t n = 0;  // fields of rec in use
  auto field = [&]() -> std::string& {
    if (n == rec.size()) rec.emplace_back();
    std::string& f = rec[n++];
    f.clear();
    return f;
  };
  auto failed = [&] { return ReadFailure(in_); };

  // Empty lines are no records.
  int c;
  for (;;) {
    c = in_.Get();
    if (c < 0) {
      QV_TRY(failed());
      rec.clear();
      return false;
    }
    if (c == '\n' || c == '\r') continue;  // LF, CRLF and a lone CR (older exports) all end lines
    break;
  }
  // c is the first byte of the record's first field; each pass reads one field.
  for (;;) {
    std::string& f = field();
    bool nextField = false;
    if (c == '"') {
      for (;;) {
        c = in_.Get();
        if (c < 0) break;
        if (c == '"') {
          int d = in_.Peek();
          if (d == '"') {
            in_.Get();
            f.push_back('"');
            continue;
          }
          if (d < 0) break;
          if (d == ',') {
            in_.Get();
            nextField = true;
            break;
          }
          if (d == '\n') {
            in_.Get();
            break;
          }
          if (d == '\r') {
            in_.Get();
            if (in_.Peek() == '\n') in_.Get();
            break;
          }
          f.push_back('"');
          continue;
        }
        if (c == '\r' && in_.Peek() == '\n') {
          in_.Get();
          f.push_back('\n');
          continue;
        }
        f.push_back(char(c));
        f.append(in_.TakeWhileNot([](char b) { return b == '"' || b == '\r'; }));
      }
    } else {
      for (;;) {
        if (c < 0 || c == '\n') break;
        if (c == ',') {
          nextField = true;
          break;
        }
        if (c == '\r') {
          if (in_.Peek() == '\n') in_.Get();
          break;
        }
        f.push_back(char(c));
        f.append(in_.TakeWhileNot([](char b) { return b == ',' || b == '\n' || b == '\r'; }));
        c = in_.Get();
      }
    }
    if (!nextField) break;
    c = in_.Get();
  }
  QV_TRY(failed());
  rec.resize(n);
  return true;
}

// ---- header keys --------------------------------------------------------------------

std::string Norm(std::string_view header) {
  std::string s(db::UnicodeTrim(header));
  StripLeadingFEFF(s);
  return db::NormalizePersonName(s);
}

bool IsVCard(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot + 1);
  if (ext.size() != 3) return false;
  return (ext[0] | 0x20) == 'v' && (ext[1] | 0x20) == 'c' && (ext[2] | 0x20) == 'f';
}

// ---- vCard --------------------------------------------------------------------------

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t i = 0;
  while ((i = s.find(from, i)) != std::string::npos) {
    s.replace(i, from.size(), to);
    i += to.size();
  }
  return s;
}

// A property's parameters that change how its value's bytes read (vCard 2.1 exports).
struct Params {
  bool quotedPrintable = false;
  std::string charset;
};

Params ReadParams(std::string_view prop) {
  Params p;
  size_t semi = prop.find(';');
  while (semi != std::string_view::npos) {
    prop.remove_prefix(semi + 1);
    semi = prop.find(';');
    std::string_view param = db::UnicodeTrim(prop.substr(0, semi));
    if (ascii::EqualFold(param, "ENCODING=QUOTED-PRINTABLE") || ascii::EqualFold(param, "QUOTED-PRINTABLE")) {
      p.quotedPrintable = true;
    } else if (param.size() > 8 && ascii::EqualFold(param.substr(0, 8), "CHARSET=")) {
      p.charset = std::string(param.substr(8));
    }
  }
  return p;
}

// True for a line whose property part asks for quoted-printable.
bool QuotedPrintableLine(std::string_view line) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && ReadParams(line.substr(0, colon)).quotedPrintable;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "=XX" becomes the byte XX; an "=" not followed by two hex digits stays as it is. Soft line
// breaks were joined when the line was read.
std::string DecodeQuotedPrintable(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '=' && i + 2 < v.size()) {
      int hi = HexDigit(v[i + 1]), lo = HexDigit(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

// The value's bytes in the named character set, as UTF-8; an unknown set leaves them as they
// are. ISO-8859-1 reads as Windows-1252, its superset, as mail programs and browsers do.
std::string ToUTF8(std::string v, std::string_view charset) {
  if (charset.empty() || v.empty()) return v;
  std::string cs(charset);
  if (ucnv_compareNames(cs.c_str(), "UTF-8") == 0 || ucnv_compareNames(cs.c_str(), "US-ASCII") == 0) return v;
  if (ucnv_compareNames(cs.c_str(), "ISO-8859-1") == 0 || ucnv_compareNames(cs.c_str(), "latin1") == 0)
    cs = "windows-1252";
  icu::UnicodeString u(v.data(), int32_t(v.size()), cs.c_str());
  if (u.isBogus()) return v;
  std::string out;
  u.toUTF8String(out);
  return out;
}

const std::vector<std::string> kVCardHeaders = {"Name", "Email", "Phone", "Company", "Title", "Notes", "Tags"};
enum { kName, kEmail, kPhone, kCompany, kTitle, kNotes, kTags };

// Turns the unfolded lines of vCard text into rows.
class Cards {
 public:
  // Takes one line; true when it closed a card that became a row (in row).
  bool Line(std::string_view line, std::vector<std::string>& row) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view prop = line.substr(0, colon), value = line.substr(colon + 1);
    std::string_view params = prop;
    prop = prop.substr(0, prop.find(';'));
    if (size_t dot = prop.rfind('.'); dot != std::string_view::npos) prop = prop.substr(dot + 1);
    std::string name(prop);
    for (char& ch : name) {
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    }
    if (name == "BEGIN" && ascii::EqualFold(value, "VCARD")) {
      open_ = true;
      for (auto& c : cells_) c.clear();
      return false;
    }
    if (name == "END" && ascii::EqualFold(value, "VCARD")) {
      if (!open_) return false;
      open_ = false;
      if (cells_[kName].empty() && cells_[kEmail].empty()) return false;
      row.assign(cells_.begin(), cells_.end());
      return true;
    }
    if (!open_) return false;
    Params pm = ReadParams(params);
    std::string v(value);
    if (pm.quotedPrintable) v = DecodeQuotedPrintable(v);
    v = ToUTF8(std::move(v), pm.charset);
    DropNul(v);
    v = std::string(db::UnicodeTrim(v));
    v = ReplaceAll(std::move(v), "\\n", "\n");
    v = ReplaceAll(std::move(v), "\\,", ",");
    v = ReplaceAll(std::move(v), "\\;", ";");
    v = ReplaceAll(std::move(v), "\\\\", "\\");
    auto first = [&](int cell) {
      if (cells_[cell].empty()) cells_[cell] = std::move(v);
    };
    if (name == "FN") {
      first(kName);
    } else if (name == "N") {
      if (cells_[kName].empty()) {
        std::string_view sv(v);
        size_t semi = sv.find(';');
        std::string_view family = sv.substr(0, semi), given;
        if (semi != std::string_view::npos) {
          std::string_view rest = sv.substr(semi + 1);
          given = rest.substr(0, rest.find(';'));
        }
        std::string full = std::string(given) + " " + std::string(family);
        cells_[kName] = std::string(db::UnicodeTrim(full));
      }
    } else if (name == "EMAIL") {
      first(kEmail);
    } else if (name == "TEL") {
      first(kPhone);
    } else if (name == "ORG") {
      std::string_view sv(v);
      cells_[kCompany] = std::string(db::UnicodeTrim(sv.substr(0, sv.find(';'))));
    } else if (name == "TITLE") {
      first(kTitle);
    } else if (name == "NOTE") {
      first(kNotes);
    } else if (name == "CATEGORIES") {
      first(kTags);
    }
    return false;
  }

 private:
  bool open_ = false;
  std::array<std::string, 7> cells_;
};

// Unfolded lines from a byte source with Get and Peek: CR LF reads as LF, a line end followed
// by one space or tab continues the line (without that blank), a quoted-printable soft break
// joins the next line, and one trailing CR is dropped.
template <class Src>
bool LogicalLine(Src& in, std::string& line) {
  line.clear();
  int c = in.Get();
  if (c < 0) return false;
  for (;;) {
    if (c < 0) break;
    if (c == '\r' && in.Peek() == '\n') c = in.Get();
    if (c == '\n') {
      // A quoted-printable value ending in "=" goes on with the next line, whatever it starts with.
      if (!line.empty() && line.back() == '=' && QuotedPrintableLine(line)) {
        line.pop_back();
        c = in.Get();
        continue;
      }
      int d = in.Peek();
      if (d == ' ' || d == '\t') {
        in.Get();
        c = in.Get();
        continue;
      }
      break;
    }
    line.push_back(char(c));
    c = in.Get();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

struct TextSrc {
  std::string_view s;
  size_t i = 0;
  int Get() { return i < s.size() ? static_cast<unsigned char>(s[i++]) : -1; }
  int Peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
};

class CsvTable final : public TableReader {
 public:
  Status Start() {
    vcard_ = false;
    if (Status st = SkipBOMAndHeader(); !st) return st;
    return {};
  }
  Result<bool> Next(std::vector<std::string>& row) override {
    for (;;) {
      bool more = QV_TRY(csv_->Next(row));
      if (!more) return false;
      for (auto& c : row) {
        DropNul(c);
        Trim(c);
      }
      if (!AllEmpty(row)) return true;
    }
  }
  Status Rewind() override {
    QV_TRY(in_->Rewind());
    return SkipBOMAndHeader();
  }

  std::unique_ptr<CsvReader> csv_;

 private:
  Status SkipBOMAndHeader() {
    if (in_->Peek() == 0xEF) {
      // Only a whole mark is dropped; anything else is read as it is.
      std::string_view head = in_->Chunk(3);
      if (head != "\xEF\xBB\xBF") {
        QV_TRY(in_->Rewind());
        (void)in_->Peek();
      }
    }
    headers_.clear();
    QV_TRY(csv_->Next(headers_));
    for (auto& h : headers_) {
      DropNul(h);
      Trim(h);
      StripLeadingFEFF(h);
    }
    return {};
  }
};

class VCardTable final : public TableReader {
 public:
  VCardTable() {
    vcard_ = true;
    headers_ = kVCardHeaders;
  }
  Result<bool> Next(std::vector<std::string>& row) override {
    while (LogicalLine(*in_, line_)) {
      if (cards_.Line(line_, row)) return true;
    }
    QV_TRY(ReadFailure(*in_));
    return false;
  }
  Status Rewind() override {
    QV_TRY(in_->Rewind());
    cards_ = Cards();
    return {};
  }

  std::unique_ptr<FileReader>& In() { return in_; }

 private:
  Cards cards_;
  std::string line_;
};

}  // namespace

// ---- tables -------------------------------------------------------------------------

Result<std::unique_ptr<TableReader>> TableReader::Open(const std::string& path) {
  auto in = QV_TRY(FileReader::Open(path));
  // A file that cannot be read at all is a file error, like one that cannot be opened.
  (void)in->Peek();
  if (Status st = in->Error(); !st) return Fail(std::move(st).error());
  if (IsVCard(path)) {
    auto t = std::make_unique<VCardTable>();
    t->In() = std::move(in);
    return std::unique_ptr<TableReader>(std::move(t));
  }
  auto t = std::make_unique<CsvTable>();
  t->in_ = std::move(in);
  t->csv_ = std::make_unique<CsvReader>(*t->in_);
  QV_TRY(t->Start());
  return std::unique_ptr<TableReader>(std::move(t));
}

Result<int64_t> TableReader::Count() {
  QV_TRY(Rewind());
  std::vector<std::string> row;
  int64_t n = 0;
  for (;;) {
    bool more = QV_TRY(Next(row));
    if (!more) break;
    n++;
  }
  QV_TRY(Rewind());
  return n;
}

Result<Table> ReadTable(const std::string& path) {
  auto t = QV_TRY(TableReader::Open(path));
  Table out;
  out.headers = t->Headers();
  std::vector<std::string> row;
  for (;;) {
    bool more = QV_TRY(t->Next(row));
    if (!more) break;
    out.rows.push_back(row);
  }
  return out;
}

Table ParseVCards(std::string_view text) {
  Table out;
  out.headers = kVCardHeaders;
  TextSrc src{text};
  Cards cards;
  std::string line;
  std::vector<std::string> row;
  while (LogicalLine(src, line)) {
    if (cards.Line(line, row)) out.rows.push_back(row);
  }
  return out;
}

}  // namespace qv::csvio
