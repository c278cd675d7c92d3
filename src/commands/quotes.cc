// Product and quote commands: the catalogue, a deal's quotes and their status, the business
// logo, the quote page and its PDF, alone or in a mail draft.
#include "apperr/ascii.h"
#include "commands/quotes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/families.h"
#include "db/attachments.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/deals.h"
#include "db/fsutil.h"
#include "db/normalize.h"
#include "db/settings.h"
#include "json/base64.h"

namespace qv::commands {

namespace {

struct ProductArg {
  db::Product product;
};
void JsonFields(json::Binder& b, ProductArg& a) { b.Name("commands.productArg").Field("product", a.product); }

struct DealIdArg {
  int64_t dealId = 0;
};
void JsonFields(json::Binder& b, DealIdArg& a) { b.Name("commands.dealIdArg").Field("dealId", a.dealId); }

struct QuoteUpdateArg {
  int64_t id = 0;
  db::QuoteInput input;
};
void JsonFields(json::Binder& b, QuoteUpdateArg& a) {
  b.Name("commands.quoteUpdateArg").Field("id", a.id).Field("input", a.input);
}

struct QuoteStatusArg {
  int64_t id = 0;
  std::string status;
};
void JsonFields(json::Binder& b, QuoteStatusArg& a) {
  b.Name("commands.quoteStatusArg").Field("id", a.id).Field("status", a.status);
}

struct LogoSetArg {
  // No path means the logo is to be cleared.
  std::optional<std::string> path;
};
void JsonFields(json::Binder& b, LogoSetArg& a) { b.Name("commands.logoSetArg").Field("path", a.path); }

struct QuoteHtmlArg {
  int64_t id = 0;
  bool letter = false;
  // Empty keeps the style stored on the quote; any other value replaces it for this rendering
  // alone.
  std::string style;
};
void JsonFields(json::Binder& b, QuoteHtmlArg& a) {
  b.Name("commands.quoteHtmlArg").Field("id", a.id).Field("letter", a.letter).Field("style", a.style);
}

struct RenderPdfArg {
  int64_t id = 0;
  std::string path;
  bool letter = false;
};
void JsonFields(json::Binder& b, RenderPdfArg& a) {
  b.Name("commands.renderPdfArg").Field("id", a.id).Field("path", a.path).Field("letter", a.letter);
}

struct EmailArg {
  int64_t id = 0;
  bool letter = false;
};
void JsonFields(json::Binder& b, EmailArg& a) {
  b.Name("commands.emailArg").Field("id", a.id).Field("letter", a.letter);
}

struct PdfResult {
  std::string path;
  int64_t ms = 0;
};
void JsonWrite(json::Writer& w, const PdfResult& x) {
  w.BeginObject().Member("path", x.path).Member("ms", x.ms).EndObject();
}

// The answer to a mail request. how is "mail" when the draft was opened and "fallback" when it was
// not; error is set only for the fallback. The path, subject and body are filled in both cases, so
// the caller can still offer them.
struct EmailResult {
  std::string how;
  std::string path;
  std::optional<std::string> to;
  std::string subject;
  std::string body;
  std::optional<std::string> error;
};
void JsonWrite(json::Writer& w, const EmailResult& x) {
  w.BeginObject()
      .Member("how", x.how)
      .Member("path", x.path)
      .Member("to", x.to)
      .Member("subject", x.subject)
      .Member("body", x.body)
      .Member("error", x.error)
      .EndObject();
}

constexpr std::string_view kChooseImage = "Choose a PNG, JPEG or SVG image";

// The folder that holds the database file. The logo file and the Quotes folder are kept beside it.
std::string DataDir(const State& s) { return std::filesystem::path(s.DB->Path()).parent_path().string(); }

// Reads at most limit + 1 bytes of path (so a caller sees that it is over the limit).
Result<std::string> ReadCapped(const std::string& path, size_t limit) {
  db::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(db::PathErr("open", path, errno));
  std::string out;
  char buf[65536];
  // A read can overshoot the limit by almost a whole buffer, which the resize below trims. With a
  // limit of 100 and a first read of 65536 bytes, the loop stops and 101 bytes are returned,
  // enough for the caller to see the excess.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return Fail(db::PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  if (out.size() > limit + 1) out.resize(limit + 1);
  return out;
}

// Whether the bytes are of the kind the extension names: the PNG signature, JPEG's FF D8 FF,
// or text whose first element is <svg (after a byte-order mark, an XML declaration, comments
// and a doctype).
bool ContentIs(std::string_view ext, std::string_view b) {
  if (ext == "png") return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (ext == "jpg") return b.starts_with(std::string_view("\xff\xd8\xff", 3));
  // Every extension other than png and jpg ends up here and is judged as SVG, so the caller must
  // already have narrowed ext to the three kinds and turned "jpeg" into "jpg".
  if (b.starts_with("\xef\xbb\xbf")) b.remove_prefix(3);
  auto skipSpace = [&] {
    while (!b.empty() && (b[0] == ' ' || b[0] == '\t' || b[0] == '\r' || b[0] == '\n')) b.remove_prefix(1);
  };
  auto skipPast = [&](std::string_view end) {
    size_t at = b.find(end);
    if (at == std::string_view::npos) return false;
    b.remove_prefix(at + end.size());
    return true;
  };
  // Each round strips one piece of the prologue, in whatever order the pieces come, or leaves the
  // loop, so it ends on any input. A piece whose closing mark is missing makes the whole file
  // fail.
  for (;;) {
    skipSpace();
    if (b.starts_with("<?xml")) {
      if (!skipPast("?>")) return false;
    } else if (b.starts_with("<!--")) {
      if (!skipPast("-->")) return false;
    } else if (b.starts_with("<!DOCTYPE") || b.starts_with("<!doctype")) {
      if (!skipPast(">")) return false;
    } else {
      break;
    }
  }
  if (!b.starts_with("<svg")) return false;
  // The element name must end right after "<svg", so "<svg>" and "<svg/" pass while "<svgx" does
  // not. Testing the size first keeps b[4] within the text.
  return b.size() == 4 || b[4] == '>' || b[4] == ' ' || b[4] == '\t' || b[4] == '\r' || b[4] == '\n' || b[4] == '/';
}

// Writes bytes to dir/name through a temporary name in the same folder, so a failed copy
// never leaves half a file under the real name.
Status WriteReplacing(const std::string& dir, const std::string& name, std::string_view bytes) {
  // The temporary file sits in the target folder so that the rename stays on one file system and
  // swaps the file in a single step. mkostemp fills in the X characters in place, so tmpl
  // afterwards holds the real name.
  std::string tmpl = dir + "/." + name + ".XXXXXX";
  db::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(db::PathErr("create", tmpl, errno));
  auto fail = [&](const char* op) {
    // errno is saved first because unlink may overwrite it, and the error should report the step
    // that failed.
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(db::PathErr(op, tmpl, e));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may accept fewer bytes than asked, so the next round continues from where this one
    // stopped.
    done += size_t(n);
  }
  // mkostemp creates the file readable by its owner only, so the usual mode is set here. The sync
  // comes before the rename so that the final name does not appear ahead of the data it stands
  // for.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return fail("write");
  // Closed by hand, not left to the destructor, so that an error reported at close still stops the
  // rename.
  if (fd.Close() != 0) return fail("close");
  std::string dest = dir + "/" + name;
  // This replaces an earlier file of the same name. Once it succeeds the new file is in place, so
  // the result of the folder sync after it is ignored.
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) return fail("rename");
  (void)db::SyncDir(dir);
  return {};
}

// Copies the chosen image into the data folder and stores its new name in the settings, returning
// that name. The file is written before the setting, so a failed copy leaves the setting as it
// was. Clearing the logo only empties the setting; the image file stays on disk.
Result<std::string> LogoSet(State& s, const std::optional<std::string>& path) {
  if (!path) {
    QV_TRY(WriteS(s, [](db::Q& q) { return db::SettingsSet(q, "businessLogo", ""); }));
    return std::string();
  }
  std::string_view p = *path;
  size_t slash = p.rfind('/');
  // The extension is taken from the last path part only, so a dot in a folder name does not count:
  // "/a.b/logo" has no extension and is refused. "Photo.JPEG" gives "jpeg", which becomes "jpg",
  // and is stored as "logo.jpg".
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : ascii::ToLower(base.substr(dot + 1));
  if (ext == "jpeg") ext = "jpg";
  if (ext != "png" && ext != "jpg" && ext != "svg") return Fail(apperr::Validation(kChooseImage));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Fail(db::PathErr("stat", *path, errno));
  // Turns away a large file before any of it is read.
  if (st.st_size > kLogoMaxBytes) return Fail(apperr::Validation("Choose an image under 2 MB"));
  std::string bytes = QV_TRY(ReadCapped(*path, kLogoMaxBytes));
  // Checks again on the bytes really read, since the file may have grown after stat, or stat may
  // not have reported its true size. ReadCapped hands back one byte over the limit for exactly
  // this test.
  if (bytes.size() > kLogoMaxBytes) return Fail(apperr::Validation("Choose an image under 2 MB"));
  if (!ContentIs(ext, bytes)) return Fail(apperr::Validation(kChooseImage));
  std::string name = "logo." + ext;
  QV_TRY(WriteReplacing(DataDir(s), name, bytes));
  QV_TRY(WriteS(s, [&](db::Q& q) { return db::SettingsSet(q, "businessLogo", name); }));
  return name;
}

// The render token: "quote-<id>-<32 random bits>".
std::string RenderToken(int64_t id) {
  uint64_t r = 0;
  // getrandom may return fewer bytes than asked, so the loop fills r piece by piece.
  for (size_t got = 0; got < sizeof r;) {
    ssize_t n = ::getrandom(reinterpret_cast<char*>(&r) + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // never on a supported kernel; the token still names the quote
    }
    got += size_t(n);
  }
  // Only the upper half of r is used: for quote 7 and r = 0x0000000500000009 the token is
  // "quote-7-5". If no random bytes could be had, r is still zero and the token is "quote-7-0".
  return "quote-" + std::to_string(id) + "-" + std::to_string(uint32_t(r >> 32));
}

}  // namespace

// Turns the stored logo into a data URL that can be embedded in the page. A missing, unreadable or
// oversized file gives an empty string, not an error, so a quote still renders without its logo.
std::string LogoDataURL(const std::string& dataDir, std::string_view name) {
  // These are the only names LogoSet stores. Any other setting, including the empty one left by
  // clearing, stops here before it becomes part of a file path.
  if (name != "logo.png" && name != "logo.jpg" && name != "logo.svg") return "";
  auto bytes = ReadCapped(dataDir + "/" + std::string(name), kLogoMaxBytes);
  if (!bytes || bytes->size() > kLogoMaxBytes) return "";
  std::string_view mime = name.ends_with(".png")   ? "image/png"
                          : name.ends_with(".svg") ? "image/svg+xml"
                                                   : "image/jpeg";
  return "data:" + std::string(mime) + ";base64," + json::Base64Encode(*bytes);
}

// Gathers what a quote page needs and renders its HTML; the preview, PDF and mail commands all go
// through it. The quote, deal, people and settings are looked up within one read. A missing quote
// or deal is an error, while a contact, company or setting that cannot be loaded is left out.
Result<Prepared> Prepare(State& s, int64_t id, bool letter, std::string_view style) {
  const std::string dir = DataDir(s);
  return db::ReadV(*s.DB, [&](db::Q& q) -> Result<Prepared> {
    Prepared p;
    p.quote = QV_TRY(db::QuotesGet(q, id));
    if (!style.empty()) {
      if (!db::QuotesIsStyle(style)) return Fail(apperr::Validation("Unknown quote style %s", style));
      // Changes only the copy in p; the stored quote keeps its own style.
      p.quote.Style = std::string(style);
    }
    db::Deal deal = QV_TRY(db::DealsGet(q, p.quote.DealID));
    std::optional<db::Contact> contact;
    if (deal.ContactID) {
      if (auto c = db::ContactsGet(q, *deal.ContactID)) contact = std::move(*c);
    }
    std::optional<int64_t> companyId = deal.CompanyID;
    // The deal's own company comes first. The contact's company is used only when the deal names
    // none.
    if (!companyId && contact) companyId = contact->CompanyID;
    std::optional<db::Company> company;
    if (companyId) {
      if (auto c = db::CompaniesGet(q, *companyId)) company = std::move(*c);
    }
    // A failed lookup becomes an empty string, so an unset business detail does not stop the
    // rendering.
    auto setting = [&](std::string_view key) {
      auto v = db::SettingsGet(q, key);
      return v ? *v : std::string();
    };
    docs::QuoteBusiness biz{setting("businessName"),    setting("businessAddress"), setting("businessTaxId"),
                            setting("businessPayment"), setting("accentColor"),     ""};
    // The setting holds just a file name, while the page needs the image itself, so Logo starts
    // empty above and gets the data URL here.
    biz.Logo = LogoDataURL(dir, setting("businessLogo"));
    docs::QuotePeople people;
    people.DealTitle = deal.Title;
    // With contact Ann at Acme, the client is "Ann" and the company "Acme". With only the company,
    // "Acme" becomes the client name and Company is left unset. With neither, the deal title
    // stands in. The email address comes from the contact alone.
    if (contact) {
      people.ClientName = contact->Name;
      if (company) people.Company = company->Name;
      people.Email = contact->Email;
    } else {
      people.ClientName = company ? company->Name : deal.Title;
    }
    // The same token goes into the page and into the result, so a caller can tie the rendered page
    // to this request.
    p.token = RenderToken(p.quote.ID);
    p.html = docs::QuoteHTML(p.quote, biz, people, letter, p.token);
    p.email = people.Email;
    p.contactName = people.ClientName;
    p.business = biz.Name;
    return p;
  });
}

namespace {

std::string_view Paper(bool letter) { return letter ? "letter" : "a4"; }

// Adds the rendered file to the deal's attachments unless a live one has the same content.
// Nothing here may fail the command that rendered: the PDF is written either way.
void AttachPDF(State& s, int64_t dealId, std::string_view number, const std::string& path) {
  // The file is copied into the store before the database write begins, because its hash and size
  // are needed for the record.
  auto stored = db::AttachmentsStoreFile(db::AttachmentsStoreDir(s.DB->Path()), path);
  if (!stored) return;
  auto added = WriteS(s, [&](db::Q& q) -> Status {
    // Checking and inserting happen in the same write. Rendering again to identical bytes finds
    // the live hash and adds no second attachment.
    if (QV_TRY(db::AttachmentsHasLiveHash(q, "deal", dealId, stored->Hash))) return {};
    QV_TRY(db::AttachmentsInsert(q, "deal", dealId, std::string(number) + ".pdf", stored->Hash, stored->SizeBytes));
    return {};
  });
  (void)added;  // a failed attachment is not the user's concern here
}

// Renders a quote to a path the user chose and reports how long the whole job took. The PDF is
// made first, so a failed rendering records no path and attaches nothing; a failed attachment does
// not change the answer.
Result<PdfResult> RenderPdf(State& s, const RenderPdfArg& a) {
  const auto start = std::chrono::steady_clock::now();
  // An empty path would name the working folder.
  if (a.path.empty()) return Fail(apperr::Validation("Choose where to save the PDF"));
  Prepared p = QV_TRY(Prepare(s, a.id, a.letter, ""));
  QV_TRY(s.Shell.Get()->QuotePDF(p.html, Paper(a.letter), a.path));
  // Recording the path is not an edit of the quote: no write hook, updated_at stays.
  QV_TRY(s.DB->Tx([&](db::Q& q) { return db::QuotesSetPdfPath(q, p.quote.ID, a.path); }));
  AttachPDF(s, p.quote.DealID, p.quote.Number, a.path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return PdfResult{a.path, int64_t(ms)};
}

Result<EmailResult> Email(State& s, const EmailArg& a) {
  Prepared p = QV_TRY(Prepare(s, a.id, a.letter, ""));
  std::string dir = DataDir(s) + "/Quotes";
  QV_TRY(db::MkdirAll(dir));
  // The path depends on the quote number alone, so mailing the same quote again uses the same file
  // name. Unlike RenderPdf, this command does not record the path on the quote.
  std::string path = dir + "/" + QuoteFileName(p.quote.Number);
  auto sh = s.Shell.Get();
  QV_TRY(sh->QuotePDF(p.html, Paper(a.letter), path));
  AttachPDF(s, p.quote.DealID, p.quote.Number, path);

  EmailResult r;
  r.path = path;
  r.to = p.email;
  r.subject = "Quote " + p.quote.Number;
  // A business name made only of spaces counts as missing. Number Q-12 with business Acme gives
  // "Quote Q-12 from Acme"; without a name it is just "Quote Q-12".
  if (!db::UnicodeTrim(p.business).empty()) r.subject += " from " + p.business;
  r.body = "Hi " + FirstWord(p.contactName) + ",\n\nPlease find quote " + p.quote.Number + " attached.\n";
  // By now the PDF exists, so a draft that cannot be opened is not a failed command. The answer
  // says "fallback" and carries the message along with everything needed to send the mail by hand.
  if (Status d = sh->MailDraft(p.email, r.subject, r.body, path); !d) {
    r.how = "fallback";
    r.error = apperr::From(d.error())->Message;
  } else {
    r.how = "mail";
  }
  return r;
}

}  // namespace

// Replaces characters that would break a file name: a slash would point into a subfolder, and a
// zero byte would cut the path short in system calls. "Q/7:2" becomes "Q-7-2.pdf".
std::string QuoteFileName(std::string_view number) {
  std::string out(number);
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\0') c = '-';
  return out + ".pdf";
}

// Picks the name for the mail greeting. For "  Ann Lee" the word starts at 2 and the next space is
// at 5, so 3 characters, "Ann", are returned. An empty or blank name gives "there", which makes
// the greeting "Hi there,".
std::string FirstWord(std::string_view name) {
  const char* ws = " \t\n\v\f\r";
  size_t a = name.find_first_not_of(ws);
  if (a == std::string_view::npos) return "there";
  size_t b = name.find_first_of(ws, a);
  return std::string(name.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
}

// Lookups run through ReadV and edits through WriteS, so a new command that changes data should
// use WriteS too.
void RegisterQuotes() {
  Register("product_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::QuotesProductList(q); }); }));
  Register("product_save", Bind<ProductArg>([](Ctx& c, ProductArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesProductSave(q, a.product); });
           }));
  Register("quotes_for_deal", Bind<DealIdArg>([](Ctx& c, DealIdArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::QuotesForDeal(q, a.dealId); });
           }));
  Register("quote_create", Bind<DealIdArg>([](Ctx& c, DealIdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesCreate(q, a.dealId); });
           }));
  Register("quote_update", Bind<QuoteUpdateArg>([](Ctx& c, QuoteUpdateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesUpdate(q, a.id, a.input); });
           }));
  Register("quote_set_status", Bind<QuoteStatusArg>([](Ctx& c, QuoteStatusArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesSetStatus(q, a.id, a.status); });
           }));
  Register("quote_duplicate", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesDuplicate(q, a.id); });
           }));
  Register("quote_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesDelete(q, a.id); });
           }));
  Register("business_logo_set", Bind<LogoSetArg>([](Ctx& c, LogoSetArg& a) { return LogoSet(c.S, a.path); }));
  Register("business_logo", Bind0([](Ctx& c) -> Result<std::string> {
             // Here a failed settings read is returned as an error, whereas Prepare treats it as
             // having no logo.
             std::string name = QV_TRY(db::ReadV(*c.S.DB, [](db::Q& q) { return db::SettingsGet(q, "businessLogo"); }));
             return LogoDataURL(DataDir(c.S), name);
           }));
  Register("quote_html", Bind<QuoteHtmlArg>([](Ctx& c, QuoteHtmlArg& a) -> Result<std::string> {
             // This is the only command that passes a style on, so a preview can try one out. The
             // PDF and mail commands pass an empty style and use the one stored on the quote.
             return QV_TRY(Prepare(c.S, a.id, a.letter, a.style)).html;
           }));
  Register("quote_render_pdf", Bind<RenderPdfArg>([](Ctx& c, RenderPdfArg& a) { return RenderPdf(c.S, a); }));
  Register("quote_email", Bind<EmailArg>([](Ctx& c, EmailArg& a) { return Email(c.S, a); }));
}

}  // namespace qv::commands
