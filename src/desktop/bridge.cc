/*
 * Messages from a page go through ReadMessage, which checks the run's token before ReadCall or
 * ReadSentEvent looks at any other member. In the other direction, TokenScript and DispatchScript
 * build JavaScript text with their values put in as JSON. Answer splits an address of the scheme
 * into path and query, then hands back either a view of an embedded file or an open descriptor
 * with a byte span. No state is kept between calls, so the caller holds the result of NewToken and
 * passes it in each time.
 */
#include "desktop/bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "apperr/error.h"
#include "embed/embed.h"
#include "json/json.h"
#include "json/writer.h"
#include "serve/envelope.h"

// The array's bound is not known here, so a loop over it must stop at kWebFiles_count.
extern const qv::EmbeddedFile kWebFiles[];
extern const size_t kWebFiles_count;

namespace qv::desktop {

namespace {

// Constant-time comparison, so the token cannot be found byte by byte.
bool SameToken(std::string_view a, std::string_view b) {
  // Two empty strings count as different, so an empty token admits no message. The early return on
  // size gives away only the length.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and judged after the loop, so the time taken does not depend
  // on where the first mismatch is.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Returns the whole parsed object, token included, once the token matches. Malformed JSON and
// values other than objects fail the same way.
Result<json::Value> ReadMessage(std::string_view message, std::string_view token) {
  auto v = json::Parse(message);
  if (!v || !v->IsObject()) return Fail(Err::Plain("the message is not an object"));
  const json::Value* t = v->Find("token");
  if (!t || !t->IsString() || !SameToken(t->AsString(), token)) {
    return Fail(Err::Plain("calls are accepted only from the program's own page"));
  }
  return std::move(*v);
}

// The value of one hex digit, or -1 for any other character, which QueryValue uses to tell a real
// escape from a stray percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of the first query parameter named key ("" when absent).
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query is shortened before the key is compared, so the continue below moves on to the
    // next pair and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    // The key is compared as written, without decoding. A pair with no '=' is compared whole, so a
    // bare "path" matches and gives an empty value.
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. A broken or cut-off escape such as "%zz" or a
        // final "%4" is copied unchanged.
        out += char(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return "";
}

SchemeAnswer Text(int status, std::string text) {
  SchemeAnswer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::move(text) + "\n";
  return a;
}

}  // namespace

Result<std::string> NewToken() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on from
    // got. Any other error fails the call, and no partly filled token gets out.
    ssize_t r = ::getrandom(buf + got, sizeof buf - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Err::Plain(std::string("getrandom: ") + std::strerror(errno)));
    }
    got += size_t(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high half first: 0x3f gives "3f", and 32 bytes give 64
  // characters.
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The property is neither writable nor configurable, so later scripts in the page cannot replace
// or redefine it.
std::string TokenScript(std::string_view token) {
  // Checked again in the page: a view that somehow shows another origin gets nothing.
  return "if (window.top === window && location.protocol === '" + std::string(kScheme) +
         ":') Object.defineProperty(window, '__quorvaneToken', {value: " + json::Encode(std::string(token)) +
         ", enumerable: false, configurable: false, writable: false});";
}

Result<Call> ReadCall(std::string_view message, std::string_view token) {
  json::Value v = QV_TRY(ReadMessage(message, token));
  const json::Value* cmd = v.Find("command");
  const json::Value* args = v.Find("args");
  if (!cmd || !cmd->IsString()) return Fail(Err::Plain("the call names no command"));
  Call c{std::string(cmd->AsString()), ""};
  // Arguments that are already JSON text are taken as they are, and any other value is encoded, so
  // "{\"id\":1}" and {"id":1} both arrive as an object's text. Missing or null arguments leave
  // args empty.
  if (args && args->IsString())
    c.args = std::string(args->AsString());
  else if (args && !args->IsNull())
    c.args = json::Encode(*args);
  return c;
}

Result<SentEvent> ReadSentEvent(std::string_view message, std::string_view token) {
  json::Value v = QV_TRY(ReadMessage(message, token));
  const json::Value* ev = v.Find("event");
  if (!ev || !ev->IsString() || ev->AsString().empty()) return Fail(Err::Plain("the event has no name"));
  const json::Value* p = v.Find("payload");
  // A missing payload becomes the text "null", the same as one sent as null, so payload is never
  // left empty.
  return SentEvent{std::string(ev->AsString()), p ? json::Encode(*p) : std::string("null")};
}

std::string RefusedEnvelope() {
  apperr::Error e;
  e.Code = "internal";
  e.Message = "calls are accepted only from the program's own page";
  return serve::EnvelopeErr(e);
}

// AppendCompact both checks and rewrites the payload: " 3 " goes in as 3, while "1 2" gives no
// script. An empty payload is sent as null. The script tests window.__quorvane first, so a page
// without it ignores the event.
std::optional<std::string> DispatchScript(std::string_view event, std::string_view payload) {
  std::string data;
  if (!serve::AppendCompact(data, payload.empty() ? std::string_view("null") : payload)) return std::nullopt;
  // The event name goes in as a JSON string; the data as the one value it is.
  return "window.__quorvane && window.__quorvane.dispatch(" + json::Encode(std::string(event)) + ", " + data + ");";
}

bool IsOwnAddress(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  std::string own = std::string(kOrigin) + "/";
  return uri.starts_with(own) || uri == kOrigin;
}

std::string AssetType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  // Suffixes are matched with case. No listed suffix ends with another one, so the order of the
  // table does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

SchemeAnswer Answer(std::string_view uri, std::string_view dataDir, const serve::FileConditions& cond) {
  std::string_view rest = uri;
  std::string own = std::string(kOrigin);
  if (!rest.starts_with(own)) return Text(404, "404 page not found");
  rest.remove_prefix(own.size());
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string path(rest.empty() ? "/" : rest);

  if (path == "/localfile") {
    serve::LocalFile lf = serve::OpenLocalFile(dataDir, QueryValue(query, "path"));
    SchemeAnswer a;
    // These headers go on refusals as well as on files, which is why they are collected before the
    // status is looked at.
    for (const auto& h : serve::LocalFileHeaders()) a.headers.push_back(h);
    if (lf.status != 200) {
      SchemeAnswer t = Text(lf.status, lf.text);
      t.headers = std::move(a.headers);
      return t;
    }
    serve::FileAnswer fa = serve::LocalFileAnswer(lf.size, lf.mtime, cond);
    a.status = fa.status;
    a.headers.push_back({"Cache-Control", "no-store"});
    for (auto& h : fa.headers) a.headers.push_back(std::move(h));
    if (!lf.disposition.empty()) a.headers.push_back({"Content-Disposition", lf.disposition});
    // Only these two statuses hand over the descriptor; the others carry text and leave a.fd
    // unset. For a 10-byte file, "bytes=6-" gives 206 with offset 6 and length 4.
    if (fa.status == 200 || fa.status == 206) {
      a.contentType = lf.contentType;
      a.fd = std::move(lf.fd);
      a.offset = fa.offset;
      a.length = fa.length;
    } else {
      a.contentType = "text/plain; charset=utf-8";
      a.body = fa.text;
    }
    return a;
  }

  if (path == "/") path = "/index.html";
  std::string_view name = std::string_view(path).substr(1);
  // Names are matched exactly against the table and the disk is not touched. The answer's data is
  // a view, so the contents are not copied into body.
  for (size_t i = 0; i < kWebFiles_count; i++) {
    if (name == kWebFiles[i].name) {
      SchemeAnswer a;
      a.contentType = AssetType(name);
      a.data = kWebFiles[i].data;
      a.headers.push_back({"Cache-Control", "no-cache"});
      return a;
    }
  }
  return Text(404, "404 page not found");
}

}  // namespace qv::desktop
