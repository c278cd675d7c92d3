/*
 * Opens a requested file of the data folder and works out the HTTP answer for it. OpenLocalFile
 * resolves the path, holds it against the folder, opens it and takes size and time from the
 * descriptor; LocalFileAnswer then combines these with the request's conditions into a status,
 * headers and the span of bytes to send. A refusal travels as a status with a text, and the file
 * descriptor is owned by the returned LocalFile.
 */
#include "serve/localfile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "apperr/ascii.h"
#include "config/paths.h"

namespace qv::serve {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::string_view kOctet = "application/octet-stream";

LocalFile Refuse(int status, std::string_view text) {
  LocalFile f;
  f.status = status;
  f.text = std::string(text);
  return f;
}

// Absolute and cleaned, relative to the working folder; empty when that fails.
std::string Abs(std::string_view p) {
  if (!p.empty() && p[0] == '/') return config::JoinClean({p});
  std::array<char, PATH_MAX> cwd{};
  if (!::getcwd(cwd.data(), cwd.size())) return "";
  return config::JoinClean({cwd.data(), p});
}

// Symbolic links resolved; nullopt-like empty when resolving fails.
std::string Resolve(const std::string& p) {
  // With a null buffer realpath allocates the result, hence the free below. It also fails for a
  // path that does not exist, so an empty answer covers missing files too.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  ::free(r);
  return out;
}

std::string Lower(std::string_view s) { return ascii::ToLower(s); }

std::string_view BaseName(std::string_view p) {
  size_t k = p.rfind('/');
  return k == std::string_view::npos ? p : p.substr(k + 1);
}

// Two tests must hold: the text starts like an SVG or XML document, and "<svg" occurs somewhere in
// the head. "<html><svg>" fails the first, an XML file of another kind the second.
bool LooksLikeSVG(std::string_view head) {
  size_t i = 0;
  if (head.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) i++;
  std::string_view rest = head.substr(i);
  if (!rest.starts_with("<svg") && !rest.starts_with("<?xml") && !rest.starts_with("<!--") &&
      !rest.starts_with("<!DOCTYPE svg"))
    return false;
  return rest.find("<svg") != std::string_view::npos;
}

// Content-Disposition for a download: a plain ASCII name plus the exact UTF-8 one.
std::string Disposition(std::string_view name) {
  std::string plain, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // Works byte by byte, so a two-byte letter turns into two underscores. Quote and backslash are
    // replaced because they would end or escape the quoted name.
    plain += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? char(c) : '_';
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos) {
      encoded += char(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& LocalFileHeaders() {
  // Built once and kept for the life of the program, so callers may hold on to the reference.
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox"},
  };
  return h;
}

std::string LocalFileType(std::string_view name, std::string_view head) {
  static constexpr std::pair<std::string_view, std::string_view> kByExt[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"text", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"},
  };
  std::string_view base = BaseName(name);
  size_t dot = base.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".png" goes on to the content
  // tests, as does any extension the table lacks.
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext = Lower(base.substr(dot + 1));
    for (auto [e, t] : kByExt)
      if (ext == e) return std::string(t);
  }
  // Extension-less files (the attachment store names files by their digest).
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, so the format name starts at 8. The length is tested first
  // because substr throws when it starts past the end.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.starts_with("BM") && head.size() >= 14) return "image/bmp";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (LooksLikeSVG(head)) return "image/svg+xml";
  return std::string(kOctet);
}

LocalFile OpenLocalFile(std::string_view dataDir, std::string_view pathParam) {
  constexpr std::string_view kNotFound = "404 page not found";
  constexpr std::string_view kOutside = "outside the data folder";
  // The system calls below take C strings and would stop at the NUL, while the type and the
  // download name would come from the whole string.
  if (pathParam.find('\0') != std::string_view::npos) return Refuse(404, kNotFound);
  std::string abs = Abs(pathParam);
  if (abs.empty()) return Refuse(404, kNotFound);
  std::string dir = Abs(dataDir);
  if (dir.empty()) return Refuse(403, kOutside);

  // Both sides are resolved before they are compared, so a link inside the folder is judged by its
  // target, and a data folder that is itself reached through a link still matches.
  std::string rdir = Resolve(dir);
  if (rdir.empty()) rdir = dir;
  std::string rpath = Resolve(abs);
  bool resolved = !rpath.empty();
  // A path that does not resolve is still compared as written, so a missing file outside the
  // folder gets the same 403 as an existing one.
  if (!resolved) rpath = abs;

  // The slash belongs to the prefix: without it a sibling such as "data-old" would pass for
  // "data". It also refuses the folder itself.
  if (rdir == "/" || !rpath.starts_with(rdir + "/")) return Refuse(403, kOutside);
  std::string_view rel = std::string_view(rpath).substr(rdir.size() + 1);
  std::string_view top = rel.substr(0, rel.find('/'));
  // The database (and its -wal/-shm/-journal files) and the backups hold the
  // whole CRM; no page needs them.
  if (top.starts_with("crm.db") || top == "backups") return Refuse(403, "not served from the data folder");
  // Comes after the refusals above, so an absent crm.db-shm is answered with 403 just like a
  // present one.
  if (!resolved) return Refuse(404, kNotFound);

  // O_NONBLOCK: a FIFO must not hang the request; regular files ignore it.
  Fd fd(::open(rpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Refuse(404, kNotFound);
  struct stat st {};
  // Asks the open descriptor, not the path, so kind, size and time belong to the very file that
  // will be sent, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(404, kNotFound);

  std::array<char, 512> head{};
  ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  LocalFile f;
  // The name asked for decides, not the link's target. An empty file or a failed read gives an
  // empty head, which leaves the extension alone to decide.
  f.contentType = LocalFileType(abs, std::string_view(head.data(), n > 0 ? size_t(n) : 0));
  if (f.contentType == kOctet) f.disposition = Disposition(BaseName(abs));
  f.size = uint64_t(st.st_size);
  f.mtime = int64_t(st.st_mtim.tv_sec);
  f.fd = std::move(fd);
  return f;
}

std::string HTTPDate(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  // The preferred form, the obsolete RFC 850 form and asctime's.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each form, since a failed strptime may have filled some of the fields.
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), f, &tm);
    // The form must use up the whole text. An absent header is empty, matches no form and so
    // counts as no condition.
    if (end && *end == '\0') return int64_t(::timegm(&tm));
  }
  return std::nullopt;
}

namespace {

std::optional<uint64_t> Digits(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits whose value passes 64 bits read as the largest value: a range's end, or a suffix
// length, that large simply means the rest of the file.
std::optional<uint64_t> DigitsSat(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // After the check above only overflow can make Digits fail, so the fallback never hides a
  // malformed number.
  auto v = Digits(s);
  return v ? *v : UINT64_MAX;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A span inside the file: ParseRanges stores only lengths of at least 1 that end no later than the
// file does.
struct ByteRange {
  uint64_t start, length;
};

// The satisfiable ranges of a Range header; nullopt when it is malformed. An
// empty list means none overlaps the file.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::vector<ByteRange> out;
  bool any = false;
  // The second condition lets the body run once for a bare "bytes=", which then returns as
  // malformed.
  for (std::string_view rest = h.substr(6); !rest.empty() || !any;) {
    size_t comma = rest.find(',');
    std::string_view part = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) {
      if (rest.empty() && !any) return std::nullopt;
      continue;
    }
    any = true;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = Trim(part.substr(0, dash)), b = Trim(part.substr(dash + 1));
    if (a.empty()) {  // the last b bytes
      auto n = DigitsSat(b);
      if (!n) return std::nullopt;
      // For 1000 bytes, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
      // file. "-0" adds nothing.
      uint64_t len = std::min(*n, size);
      if (len > 0) out.push_back({size - len, len});
      continue;
    }
    auto first = DigitsSat(a);
    if (!first) return std::nullopt;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = DigitsSat(b);
      if (!l || *l < *first) return std::nullopt;
      // For 1000 bytes, "900-5000" ends at 999 and so has length 100.
      last = std::min(*l, last);
    }
    if (*first >= size) continue;  // past the end
    out.push_back({*first, last - *first + 1});
  }
  return out;
}

}  // namespace

// The conditions are tried in a fixed order and the first that settles the answer returns:
// If-Unmodified-Since, If-Modified-Since, then the range. A condition whose date does not parse is
// passed over.
FileAnswer LocalFileAnswer(uint64_t size, int64_t mtime, const FileConditions& c) {
  FileAnswer a;
  a.headers.emplace_back("Last-Modified", HTTPDate(mtime));
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.length = size;
  if (auto t = ParseHTTPDate(c.ifUnmodifiedSince); t && mtime > *t) {
    a.status = 412;
    a.text = "412 precondition failed";
    a.length = 0;
    return a;
  }
  if (auto t = ParseHTTPDate(c.ifModifiedSince); t && c.getOrHead && mtime <= *t) {
    a.status = 304;
    a.length = 0;
    return a;
  }
  if (c.range.empty() || !c.getOrHead) return a;
  // A range only applies to the version the client has (If-Range holds a date here,
  // as no entity tags are sent).
  if (!c.ifRange.empty()) {
    auto t = ParseHTTPDate(c.ifRange);
    // The date must match exactly; an older, newer or unreadable one gets the whole file with 200.
    if (!t || *t != mtime) return a;
  }
  auto ranges = ParseRanges(c.range, size);
  if (!ranges || ranges->empty()) {
    a.status = 416;
    a.text = ranges ? "invalid range: failed to overlap" : "invalid range";
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    a.length = 0;
    return a;
  }
  // Counts only ranges that overlap the file: of "0-9,5000-" on 1000 bytes one is left, and it is
  // answered with 206.
  if (ranges->size() > 1) return a;
  const ByteRange& r = ranges->front();
  a.status = 206;
  a.offset = r.start;
  a.length = r.length;
  // The end in the header is inclusive, hence the minus 1: start 800 and length 200 of 1000 read
  // "bytes 800-999/1000".
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                              std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
  return a;
}

}  // namespace qv::serve
