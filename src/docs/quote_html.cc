/*
 * Turns a quote, its business and its people into one self-contained HTML page that paginates
 * itself. QuoteHTML escapes the user's texts into Parts, picks a Look by style, lets that look
 * wrap the pieces in markup, and puts the result in an off-screen source block. The script
 * measures that block, copies it into page boxes and writes the page count into the title, which
 * the PDF renderer polls for. titleToken reads the token back from the finished HTML, so both
 * sides agree on the prefix to wait for.
 */
#include "docs/quote_html.h"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "db/normalize.h"
#include "db/templates.h"

namespace qv::docs {

namespace {

// Used whenever AccentOf rejects the business's colour. It must itself be a valid hex colour,
// because Rgb parses it without a further check.
constexpr std::string_view kDefaultAccent = "#2563eb";

std::string Trim(std::string_view s) { return std::string(db::UnicodeTrim(s)); }

// The results are views into `s`, which must outlive them. There is one entry more than there are
// newlines: an empty text gives one empty entry, and "a\n" gives "a" and an empty one. A '\r'
// before the newline stays, so callers trim it.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Compares ASCII ranges directly, so the answer doesn't depend on the locale.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Money(int64_t cents, std::string_view currency) { return db::TemplatesMoney(cents, currency); }

// The escaped pieces of one page, handed to the look's head and tail.
struct Parts {
  // `logo` is a ready image element or empty; `table`, `totals` and `sections` are ready markup.
  // The heads insert all of these as they are, so a text has to be escaped before it is stored
  // here.
  std::string logo, biz, taxID;
  std::vector<std::string> addr;
  std::string number, issued, valid, cname, ccompany, cemail, deal, table, totals, total, sections;
  // These replace the placeholders in the look's style sheet unescaped. `accent` has passed
  // AccentOf, and the other three are computed from it.
  std::string accent, accentInk, onAccent, tint;

  // Joins the address lines and then the tax number, placing `sep`, itself markup, only between
  // entries. Lines "1 Road" and "Town" with tax number 5 and " · " give "1 Road · Town · Tax ID
  // 5"; with nothing to show the result is empty.
  std::string addrLines(std::string_view sep) const {
    std::string out;
    auto add = [&](const std::string& s) {
      if (!out.empty()) out += sep;
      out += s;
    };
    for (const auto& a : addr) add(a);
    if (!taxID.empty()) add("Tax ID " + taxID);
    return out;
  }
  // The name row is printed even if the name is empty, while company and email appear only when
  // set. All heads share this block, so a change here shows in every look.
  std::string client() const {
    std::string out = "<div class=\"cn\">" + cname + "</div>";
    if (!ccompany.empty()) out += "<div class=\"sub\">" + ccompany + "</div>";
    if (!cemail.empty()) out += "<div class=\"sub\">" + cemail + "</div>";
    return out;
  }
  // An empty `valid` means that the quote has no end date; the heads pass "Open" as the text for
  // it.
  std::string validOr(std::string_view fallback) const { return valid.empty() ? std::string(fallback) : valid; }
};

// What sets one style apart: page colour, spacing, markup around the parts, and CSS. BaseCss uses
// the numbers for the page box, and QuoteHTML subtracts two of them to get the height the script
// may fill.
struct Look {
  std::string_view paper;
  // Pixels: top, side and bottom padding of the page box, then the footer's distance from the
  // bottom edge. The footer stands inside the bottom padding, so `fb` has to stay well below `pb`
  // or it would run into the content.
  int pt, px, pb, fb;
  // Called once the Parts are complete. QuoteHTML wraps the head in a block of its own, but adds
  // the tail as it is, so a tail must bring its own outer element.
  std::function<std::string(const Parts&)> head;
  std::function<std::string(const Parts&)> tail;  // empty: none
  std::string_view css;
};

// ---- heads ----

std::string LedgerHead(const Parts& p) {
  // The four cells under the brand line match the four columns of the `.parties` grid in
  // kLedgerCss; adding a cell means adding a column there.
  return "<div class=\"head\"><div class=\"brand\">" + p.logo + "<div class=\"name\">" + p.biz +
         "</div><div class=\"addr\">" + p.addrLines("<br>") +
         "</div></div><div class=\"doc\"><div class=\"kind\">Quote</div><div class=\"num\">" + p.number +
         "</div></div></div>"
         "<div class=\"parties\">"
         "<div><div class=\"lab\">Prepared for</div>" +
         p.client() +
         "</div>"
         "<div><div class=\"lab\">Project</div><div>" +
         p.deal +
         "</div></div>"
         "<div><div class=\"lab\">Issued</div><div class=\"n0\">" +
         p.issued +
         "</div></div>"
         "<div><div class=\"lab\">Valid until</div><div class=\"n0\">" +
         p.validOr("Open") +
         "</div></div>"
         "</div>";
}

// The details table sits inside the head, so the script, which splits only direct children of the
// source block with class `lines`, copies it whole. The project title appears as the "Re" line
// under the client instead of in a cell of its own.
std::string ClassicHead(const Parts& p) {
  return "<div class=\"letterhead\">" + p.logo + "<div class=\"name\">" + p.biz + "</div><div class=\"addr\">" +
         p.addrLines(" · ") +
         "</div></div>"
         "<div class=\"title\">Quotation</div>"
         "<div class=\"parties\"><div class=\"for\"><div class=\"lab\">Prepared for</div>" +
         p.client() + "<div class=\"re\"><span class=\"lab\">Re</span> " + p.deal +
         "</div></div>"
         "<table class=\"meta\"><tbody>"
         "<tr><th>Quotation no.</th><td>" +
         p.number +
         "</td></tr>"
         "<tr><th>Date</th><td>" +
         p.issued +
         "</td></tr>"
         "<tr><th>Valid until</th><td>" +
         p.validOr("Open") +
         "</td></tr>"
         "</tbody></table></div>";
}

// Needs nothing from the Parts. The whole signature area is one element, so the script moves it to
// a new page when it doesn't fit and never splits it. The three slots match the three columns of
// `.slots`.
std::string ClassicTail(const Parts&) {
  return "<div class=\"block accept\"><h3>Accepted by</h3><div class=\"slots\">"
         "<div class=\"slot\"><div class=\"line\"></div><div class=\"cap\">Signature</div></div>"
         "<div class=\"slot\"><div class=\"line\"></div><div class=\"cap\">Name</div></div>"
         "<div class=\"slot\"><div class=\"line\"></div><div class=\"cap\">Date</div></div>"
         "</div></div>";
}

// Shows the grand total in a card at the top as well, so `total` has to be filled in before the
// head is built.
std::string ModernHead(const Parts& p) {
  // Without a logo the tile is left out altogether, because its padding and white background would
  // otherwise show as an empty box on the band.
  std::string tile = p.logo.empty() ? "" : "<div class=\"tile\">" + p.logo + "</div>";
  return "<div class=\"band\"><div class=\"brand\">" + tile + "<div><div class=\"name\">" + p.biz +
         "</div><div class=\"addr\">" + p.addrLines(" · ") +
         "</div></div></div><div class=\"doc\"><div class=\"kind\">Quote</div><div class=\"num\">" + p.number +
         "</div></div></div>"
         "<div class=\"cards\">"
         "<div class=\"card\"><div class=\"lab\">Billed to</div>" +
         p.client() +
         "</div>"
         "<div class=\"card\"><div class=\"lab\">Project</div><div class=\"cn\">" +
         p.deal + "</div><div class=\"dates\"><div><div class=\"lab\">Issued</div><div>" + p.issued +
         "</div></div><div><div class=\"lab\">Valid until</div><div>" + p.validOr("Open") +
         "</div></div></div></div>"
         "<div class=\"card due\"><div class=\"lab\">Total</div><div class=\"fig\">" +
         p.total +
         "</div></div>"
         "</div>";
}

// Sets the number and the dates in the monospaced class. The small dot before the name is the one
// place where this look shows the accent colour.
std::string MinimalHead(const Parts& p) {
  return "<div class=\"head\"><div class=\"brand\">" + p.logo + "<div class=\"name\"><span class=\"mark\"></span>" +
         p.biz + "</div><div class=\"addr\">" + p.addrLines("<br>") +
         "</div></div><div class=\"doc\"><div class=\"kind\">Quote</div><div class=\"num mono\">" + p.number +
         "</div></div></div>"
         "<div class=\"parties\">"
         "<div><div class=\"lab\">For</div>" +
         p.client() +
         "</div>"
         "<div><div class=\"lab\">Project</div><div>" +
         p.deal +
         "</div></div>"
         "<div><div class=\"lab\">Issued</div><div class=\"mono\">" +
         p.issued +
         "</div></div>"
         "<div><div class=\"lab\">Valid until</div><div class=\"mono\">" +
         p.validOr("Open") +
         "</div></div>"
         "</div>";
}

// ---- style sheets ----
// Section headings sit in a left gutter in every look, so a section's height is that of its
// paragraphs: the pagination splits long sections between paragraphs and counts only those.

constexpr std::string_view kLedgerCss = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:9.5px;line-height:1.5;color:#1f1b16}
.lab{color:#8a8073;font-size:7.5px;text-transform:uppercase;letter-spacing:.06em;margin-bottom:3px}
.head{display:flex;justify-content:space-between;align-items:flex-end;padding-bottom:14px;border-bottom:1.5px solid {accent}}
.brand .logo{max-height:44px;max-width:180px;margin-bottom:8px}
.name{font-size:15px;font-weight:600;letter-spacing:-.01em}
.addr{color:#6b6358;font-size:8.5px;margin-top:2px}
.doc{text-align:right}
.kind{font-size:8px;text-transform:uppercase;letter-spacing:.14em;color:#8a8073}
.num{font-size:18px;font-weight:600;color:{accentInk};font-variant-numeric:tabular-nums}
.parties{display:grid;grid-template-columns:1.7fr 1.5fr .8fr .8fr;gap:16px;padding:14px 0 18px}
.cn{font-weight:600}.sub{color:#6b6358}.n0{font-variant-numeric:tabular-nums}
table.lines th{font-size:7.5px;font-weight:500;color:#8a8073;text-transform:uppercase;letter-spacing:.05em;text-align:left;padding:5px 6px;border-bottom:1px solid #2a241d}
table.lines td{padding:6px;border-bottom:.5px solid #e4ddd0;vertical-align:top}
table.lines .idx{width:22px;color:#a89f92;padding-left:0}
td.d .t{font-weight:500}td.d .x{color:#6b6358;font-size:8.5px;margin-top:2px}
.sum{padding-top:10px}
table.totals{width:46%;margin-left:auto}
table.totals td{padding:3px 6px}
table.totals tr.gap td{height:4px;padding:0}
table.totals tr.total td{border-top:1.5px solid {accent};padding-top:7px;font-size:12px;font-weight:600}
table.totals tr.total td.n{color:{accentInk}}
.sec{position:relative;padding:12px 0 0 140px;margin-top:14px;border-top:.5px solid #e4ddd0}
.sec h3{position:absolute;left:0;top:12px;font-size:7.5px;font-weight:500;text-transform:uppercase;letter-spacing:.06em;color:#8a8073}
.foot{color:#8a8073}
)css";

// The words in braces, such as {accent}, are placeholders for Fill. The index cells are hidden
// here rather than left out of the markup, so QuoteHTML can build the same table for every look.
constexpr std::string_view kClassicCss = R"css(
body{font-family:ui-serif,Georgia,"Times New Roman",serif;font-size:9.5px;line-height:1.42;color:#1a1a1a}
.lab{font-variant:small-caps;letter-spacing:.05em;color:#555}
.letterhead{text-align:center;padding-bottom:12px;border-bottom:3px double {accent}}
.letterhead .logo{max-height:48px;max-width:200px;margin:0 auto 8px}
.letterhead .name{font-size:17px;font-weight:600}
.letterhead .addr{color:#555;font-size:8.5px;margin-top:3px}
.title{text-align:center;font-variant:small-caps;letter-spacing:.3em;font-size:14px;color:{accentInk};margin:16px 0 12px}
.parties{display:flex;justify-content:space-between;gap:24px;margin-bottom:16px}
.cn{font-weight:600}.sub{color:#444}.re{margin-top:6px}
table.meta{width:auto}
table.meta th{text-align:left;font-weight:400;font-variant:small-caps;color:#555;padding:1px 12px 1px 0}
table.meta td{text-align:right;font-variant-numeric:tabular-nums}
table.lines th{text-align:left;font-weight:600;padding:5px 6px;border-top:1px solid #1a1a1a;border-bottom:1px solid #1a1a1a}
table.lines td{padding:5px 6px;border-bottom:.5px solid #ccc;vertical-align:top}
table.lines th+th,table.lines td+td{border-left:.5px solid #ccc}
table.lines .idx{display:none}
td.d .x{color:#555;font-size:8.5px}
.sum{padding-top:10px}
table.totals{width:42%;margin-left:auto}
table.totals td{padding:2px 6px}
table.totals tr.gap td{height:4px;padding:0}
table.totals tr.total td{border-top:1px solid #1a1a1a;border-bottom:3px double #1a1a1a;padding:5px 6px;font-weight:700;font-size:11px}
.sec{position:relative;padding:10px 0 0 140px;margin-top:12px}
.sec h3{position:absolute;left:0;top:10px;font-size:10px;font-variant:small-caps;letter-spacing:.05em;font-weight:600}
.accept{margin-top:26px}
.accept h3{font-size:10px;font-variant:small-caps;letter-spacing:.05em;margin-bottom:22px}
.slots{display:grid;grid-template-columns:2fr 1.5fr 1fr;gap:20px}
.slot .line{height:22px;border-bottom:.75px solid #1a1a1a}
.slot .cap{font-size:8px;color:#555;margin-top:3px}
.foot{color:#555}
)css";

// The band's margins of -40px cancel the page padding of 40 set for this look in Looks, so the
// colour reaches the paper's edges, and its own side padding brings the text back in line. Change
// these numbers together. The line table uses separate borders because rounded corners have no
// effect on a collapsed table.
constexpr std::string_view kModernCss = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:9.5px;line-height:1.45;color:#111827}
.lab{font-size:7.5px;text-transform:uppercase;letter-spacing:.08em;color:#6b7280;margin-bottom:4px}
.band{display:flex;justify-content:space-between;align-items:center;margin:-40px -40px 18px;padding:26px 40px;background:{accent};color:{onAccent}}
.band .brand{display:flex;align-items:center;gap:12px}
.tile{background:#fff;border-radius:8px;padding:6px}
.tile .logo{max-height:36px;max-width:120px}
.band .name{font-size:16px;font-weight:700}
.band .addr{font-size:8.5px;opacity:.85}
.band .doc{text-align:right}
.band .kind{font-size:8px;text-transform:uppercase;letter-spacing:.14em;opacity:.85}
.band .num{font-size:18px;font-weight:700}
.cards{display:grid;grid-template-columns:1fr 1.15fr 1fr;gap:10px;margin-bottom:18px}
.card{background:#f3f4f6;border-radius:8px;padding:10px 12px}
.card.due{background:{tint}}
.cn{font-weight:600}.sub{color:#4b5563}
.dates{display:flex;gap:16px;margin-top:6px}
.fig{font-size:20px;font-weight:700;color:{accentInk};font-variant-numeric:tabular-nums}
table.lines{border:1px solid #e5e7eb;border-radius:8px;border-collapse:separate;border-spacing:0;overflow:hidden}
table.lines th{background:#f3f4f6;text-align:left;font-size:7.5px;font-weight:600;text-transform:uppercase;letter-spacing:.05em;color:#6b7280;padding:6px 8px}
table.lines td{padding:6px 8px;border-top:1px solid #e5e7eb;vertical-align:top}
table.lines .idx{display:none}
td.d .t{font-weight:500}td.d .x{color:#6b7280;font-size:8.5px}
.sum{padding-top:10px}
table.totals{width:44%;margin-left:auto;border-collapse:separate;border-spacing:0}
table.totals td{padding:3px 8px}
table.totals tr.gap td{height:4px;padding:0}
table.totals tr.total td{background:{tint};color:{accentInk};font-weight:700;font-size:11px;padding:7px 8px}
table.totals tr.total td:first-child{border-radius:6px 0 0 6px}
table.totals tr.total td:last-child{border-radius:0 6px 6px 0}
.sec{position:relative;padding:10px 0 0 140px;margin-top:12px}
.sec h3{position:absolute;left:0;top:10px;font-size:7.5px;text-transform:uppercase;letter-spacing:.08em;color:#6b7280;font-weight:600}
.foot{color:#6b7280}
)css";

// The number cells and the footer share one monospaced font rule with the number and dates in the
// head. The index cells are hidden here too.
constexpr std::string_view kMinimalCss = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:9px;line-height:1.6;color:#222}
.mono,.num,td.n,th.n,.foot{font-family:ui-monospace,"SFMono-Regular",Menlo,"DejaVu Sans Mono",monospace}
.lab{font-size:7.5px;color:#888;margin-bottom:4px}
.head{display:flex;justify-content:space-between;align-items:flex-start;margin-bottom:30px}
.brand .logo{max-height:36px;max-width:160px;margin-bottom:10px}
.name{font-size:12px;font-weight:600;display:flex;align-items:center;gap:6px}
.mark{display:inline-block;width:7px;height:7px;border-radius:50%;background:{accent}}
.addr{color:#777;margin-top:4px}
.doc{text-align:right}.kind{color:#888}.num{font-size:12px}
.parties{display:grid;grid-template-columns:1.6fr 1.4fr .9fr .9fr;gap:18px;margin-bottom:30px}
.cn{font-weight:600}.sub{color:#777}
table.lines th{text-align:left;font-weight:400;color:#888;padding:6px 4px;border-bottom:.5px solid #ddd}
table.lines td{padding:7px 4px;border-bottom:.5px solid #eee;vertical-align:top}
table.lines .idx{display:none}
td.d .x{color:#777}
.sum{padding-top:14px}
table.totals{width:40%;margin-left:auto}
table.totals td{padding:3px 4px}
table.totals tr.gap td{height:6px;padding:0}
table.totals tr.total td{border-top:.5px solid #ddd;padding-top:8px;font-weight:600;font-size:11px}
.sec{position:relative;padding:16px 0 0 140px;margin-top:16px}
.sec h3{position:absolute;left:0;top:16px;font-size:7.5px;font-weight:400;color:#888}
.foot{color:#999}
)css";

// Built on the first call, which C++ makes safe between threads, and only read afterwards. The
// transparent comparison lets LookOf search with a string_view without building a string. A null
// tail becomes an empty function, which must be tested before it is called.
const std::map<std::string, Look, std::less<>>& Looks() {
  static const std::map<std::string, Look, std::less<>> looks = {
      {"ledger", Look{"#fbfaf6", 44, 48, 52, 24, LedgerHead, nullptr, kLedgerCss}},
      {"classic", Look{"#ffffff", 46, 54, 46, 22, ClassicHead, ClassicTail, kClassicCss}},
      {"modern", Look{"#ffffff", 40, 40, 48, 22, ModernHead, nullptr, kModernCss}},
      {"minimal", Look{"#ffffff", 56, 60, 60, 28, MinimalHead, nullptr, kMinimalCss}},
  };
  return looks;
}

// An unknown or empty style gets the ledger look, so that key has to stay in the map: at() would
// throw without it. The reference stays valid because the map is static and never changed.
const Look& LookOf(std::string_view style) {
  const auto& looks = Looks();
  auto it = looks.find(style);
  return it == looks.end() ? looks.at("ledger") : it->second;
}

// Replaces the four known placeholders and copies everything else, so ordinary CSS braces pass
// through unchanged.
std::string Fill(std::string_view css, const Parts& p) {
  std::string out;
  out.reserve(css.size() + 64);
  for (size_t i = 0; i < css.size();) {
    if (css[i] == '{') {
      // Takes the text up to the next closing brace as a name. In ".a{color:{accent}}" the first
      // brace gives "color:{accent", which is no known name, so just the brace is copied; the scan
      // later meets "{accent}" itself and replaces it, and the last brace is copied as text.
      size_t end = css.find('}', i);
      if (end != std::string_view::npos) {
        std::string_view name = css.substr(i + 1, end - i - 1);
        const std::string* v = name == "accent"      ? &p.accent
                               : name == "accentInk" ? &p.accentInk
                               : name == "onAccent"  ? &p.onAccent
                               : name == "tint"      ? &p.tint
                                                     : nullptr;
        // Skipping past the closing brace also means that an inserted value is not scanned for
        // placeholders again.
        if (v) {
          out += *v;
          i = end + 1;
          continue;
        }
      }
    }
    out += css[i++];
  }
  return out;
}

// The pagination: fills page boxes from the hidden source block, adds footers when there is
// more than one page and then announces "<token>:<pages>" in the title. Footer texts are
// written as text, never as markup: the business name and the number are the user's.
constexpr std::string_view kScript = R"js(<script>(function(){
var src=document.getElementById('src');
var H=parseFloat(src.getAttribute('data-h'));
var pages=[],page=null,used=0;
function newPage(){page=document.createElement('div');page.className='page';document.body.appendChild(page);pages.push(page);used=0;}
function fits(h){return used+h<=H;}
function room(h){if(used>0&&!fits(h))newPage();}
function height(el){return el.getBoundingClientRect().height;}
function outer(el){var cs=getComputedStyle(el);return height(el)+(parseFloat(cs.marginTop)||0)+(parseFloat(cs.marginBottom)||0);}
newPage();
var kids=Array.prototype.slice.call(src.children);
for(var k=0;k<kids.length;k++){
var el=kids[k];
if(el.tagName==='TABLE'&&el.classList.contains('lines')){
var head=el.tHead&&el.tHead.rows.length?el.tHead.rows[0]:null;
var hh=head?height(head):0;
var rows=el.tBodies.length?Array.prototype.slice.call(el.tBodies[0].rows):[];
var open=null;
for(var i=0;i<rows.length;i++){
var rh=height(rows[i]);
if(!open||!fits(rh)){
room(hh+rh);
var t=document.createElement('table');t.className='lines';
var th=document.createElement('thead');if(head)th.appendChild(head.cloneNode(true));t.appendChild(th);
open=document.createElement('tbody');t.appendChild(open);
page.appendChild(t);used+=hh+1;
}
open.appendChild(rows[i].cloneNode(true));used+=rh;
}
continue;
}
if(el.classList.contains('sec')){
var oh=outer(el);
if(!fits(oh)&&oh>H/3){
var cs=getComputedStyle(el);
var pad=(parseFloat(cs.paddingTop)||0)+(parseFloat(cs.paddingBottom)||0)+(parseFloat(cs.marginTop)||0);
var heading=null,ch=Array.prototype.slice.call(el.children);
for(var j=0;j<ch.length;j++){if(ch[j].tagName==='H3'){heading=ch[j];break;}}
var part=null,firstPart=true;
for(var j=0;j<ch.length;j++){
var c=ch[j];if(c===heading)continue;
var h=outer(c);
if(!part||!fits(h)){
room(h+pad);
part=el.cloneNode(false);
if(firstPart){if(heading)part.appendChild(heading.cloneNode(true));firstPart=false;}else part.classList.remove('first');
page.appendChild(part);used+=pad;
}
part.appendChild(c.cloneNode(true));used+=h;
}
continue;
}
}
var oh2=outer(el);room(oh2);page.appendChild(el.cloneNode(true));used+=oh2;
}
var left=src.getAttribute('data-left'),right=src.getAttribute('data-right'),token=src.getAttribute('data-token');
src.parentNode.removeChild(src);
var n=pages.length;
if(n>1){for(var p=0;p<n;p++){
var f=document.createElement('div');f.className='foot';
var a=document.createElement('span');a.textContent=left;
var b=document.createElement('span');b.textContent=right+' \u00b7 Page '+(p+1)+' of '+n;
f.appendChild(a);f.appendChild(b);pages[p].appendChild(f);
}}
document.title=token+':'+n;
})();</script>)js";

// Builds the rules that all looks share; the look's own sheet follows and can override them. `w`
// and `h` are the paper's size, one pixel to a point. The page box has a fixed height and hides
// what spills over, so box k starts exactly k heights down, where the renderer cuts the tall page.
std::string BaseCss(const Look& l, int w, int h) {
  // Doubled braces are literal ones for fmt. The source block is moved off to the left instead of
  // being hidden with display:none, because the script needs real heights, and it has the page's
  // width and side padding so that text wraps the same in both. On ledger A4 that leaves 595 - 2 ×
  // 48 = 499 pixels.
  return fmt::format(
      "*,*::before,*::after{{box-sizing:border-box}}"
      "html,body{{margin:0;padding:0;background:{0}}}"
      "body{{-webkit-print-color-adjust:exact;print-color-adjust:exact;-webkit-font-smoothing:antialiased;"
      "font-kerning:normal;text-rendering:optimizeLegibility}}"
      ".page{{width:{1}px;height:{2}px;padding:{3}px {4}px {5}px;overflow:hidden;position:relative;background:{0}}}"
      "#src{{position:absolute;left:-10000px;top:0;width:{1}px;padding:0 {4}px}}"
      "table{{border-collapse:collapse;width:100%}}"
      "th.n,td.n{{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}}"
      "p,h3{{margin:0}}"
      "p.blank{{height:.7em}}"
      ".block{{display:flow-root}}"
      ".logo{{display:block;object-fit:contain}}"
      ".foot{{position:absolute;left:{4}px;right:{4}px;bottom:{6}px;display:flex;justify-content:space-between;"
      "font-size:7.5px}}",
      l.paper, w, h, l.pt, l.px, l.pb, l.fb);
}

}  // namespace

// Fits element text and attributes in double quotes; the single quote is left alone, so don't use
// the result in a single-quoted attribute. Working byte by byte doesn't disturb UTF-8, whose
// multi-byte characters contain none of these four.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // Each input byte is looked at once, so the ampersands added here are not escaped again.
      // Calling the function twice on one text would escape them, and the reader would see the
      // entities.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts a '#' followed by exactly three or six hex digits and returns it unchanged; "red" or
// "#12" gives the default. The result is placed in the style sheet unescaped, so this check is
// what keeps other text out of the CSS.
std::string AccentOf(std::string_view a) {
  if (!a.starts_with('#') || (a.size() != 4 && a.size() != 7)) return std::string(kDefaultAccent);
  for (char c : a.substr(1))
    if (!IsHex(c)) return std::string(kDefaultAccent);
  return std::string(a);
}

// Returns red, green and blue from 0 to 255. The short form doubles each digit as CSS does: "#abc"
// becomes "aabbcc", that is 170, 187, 204. The digits are not checked here, so callers pass a
// colour that went through AccentOf.
std::array<int, 3> Rgb(std::string_view hex) {
  if (hex.starts_with('#')) hex.remove_prefix(1);
  std::string full;
  if (hex.size() == 3) {
    for (char c : hex) full += std::string(2, c);
  } else {
    full = std::string(hex);
  }
  unsigned long v = std::strtoul(full.c_str(), nullptr, 16);
  return {int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

// Relative luminance as WCAG defines it: 0 for black, 1 for white. Each channel is made linear
// before weighting, since sRGB values are not proportional to light. Green weighs most: pure green
// alone gives 0.7152.
double Luminance(int r, int g, int b) {
  auto ch = [](int c) {
    double x = c / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
}

// Picks the text colour for areas filled with the accent. The default blue has a luminance of
// about 0.15 and gets white text; a white accent has 1.0 and gets the dark one.
std::string OnAccent(std::string_view accent) {
  auto [r, g, b] = Rgb(accent);
  return Luminance(r, g, b) > 0.42 ? "#111111" : "#ffffff";
}

// Darkens the accent until it can be read as text on light paper, and leaves a colour that is dark
// enough as it is, like the default blue at about 0.15. The result is in the six-digit form even
// if the input was short.
std::string InkOf(std::string_view accent) {
  auto [r, g, b] = Rgb(accent);
  // Each round keeps 85 percent of every channel, rounded down. White, the brightest start, goes
  // 255, 216, 183, 155, 131, 111 and stops after five rounds as #6f6f6f, so the limit of 12 is
  // only a backstop.
  for (int round = 0; Luminance(r, g, b) > 0.18 && round < 12; ++round) {
    r = r * 85 / 100;
    g = g * 85 / 100;
    b = b * 85 / 100;
  }
  return fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
}

// The accent at 8 percent opacity, so the background shows through: the default blue gives
// "rgba(37,99,235,0.08)".
std::string TintOf(std::string_view accent) {
  auto [r, g, b] = Rgb(accent);
  return fmt::format("rgba({},{},{},{:.2f})", r, g, b, 0.08);
}

// Formats seconds since the epoch as day, month and year in UTC, so the printed date doesn't
// depend on the server's time zone. Returns an empty string when the time cannot be converted.
std::string DateText(int64_t secs) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(secs);
  // gmtime_r fills this local struct, not a shared static one, so several pages can be built at
  // once.
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return "";
  // `tm_mon` counts from 0 and so indexes the table directly; `tm_year` counts from 1900, so 70
  // prints as 1970. It is widened before the addition so that a huge year cannot overflow int.
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], int64_t(tm.tm_year) + 1900);
}

// The quantity is in thousandths: 2000 gives "2", 1500 gives "1.5" and -250 gives "-0.25". The
// sign is kept apart because -250 divided by 1000 is 0, which would lose it.
std::string QtyText(int64_t milli) {
  std::string sign = milli < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest int64, whose positive value doesn't fit in
  // int64.
  uint64_t u = milli < 0 ? 0 - uint64_t(milli) : uint64_t(milli);
  // Whole quantities leave here; further down, stripping the zeros from "000" would leave a bare
  // point at the end.
  if (u % 1000 == 0) return sign + std::to_string(u / 1000);
  // The padding to three digits keeps the place value: 1005 has the remainder 5, which must read
  // "005" to give "1.005" and not "1.5".
  std::string frac = fmt::format("{:03d}", u % 1000);
  while (frac.ends_with('0')) frac.pop_back();
  return sign + std::to_string(u / 1000) + "." + frac;
}

// The rate is in hundredths of a percent: 1900 gives "19%", 750 gives "7.5%" and 5 gives "0.05%".
// Sign and smallest value are handled as in QtyText.
std::string PctText(int64_t bp) {
  std::string sign = bp < 0 ? "-" : "";
  uint64_t u = bp < 0 ? 0 - uint64_t(bp) : uint64_t(bp);
  std::string s = std::to_string(u / 100);
  std::string frac = fmt::format("{:02d}", u % 100);
  while (frac.ends_with('0')) frac.pop_back();
  // For a whole percentage both zeros were stripped, so the point is left out too.
  if (!frac.empty()) s += "." + frac;
  return sign + s + "%";
}

// Escapes first and adds the line breaks afterwards; in the other order the breaks would be
// escaped and printed as text.
std::string Multiline(std::string_view text) {
  std::string esc = HtmlEscape(db::UnicodeTrim(text));
  std::string out;
  out.reserve(esc.size());
  for (size_t i = 0; i < esc.size(); ++i) {
    // Drops the '\r' of a Windows line ending, as the '\n' after it makes the break. A '\r'
    // standing alone is copied.
    if (esc[i] == '\r' && i + 1 < esc.size() && esc[i + 1] == '\n') continue;
    if (esc[i] == '\n')
      out += "<br>";
    else
      out += esc[i];
  }
  return out;
}

// Makes every line a paragraph of its own, and an empty line a blank one with a fixed height. The
// script splits a long section only between such children, so one line of the user's text is the
// smallest piece that moves to another page.
std::string Paras(std::string_view text) {
  std::string out;
  for (std::string_view line : SplitLines(db::UnicodeTrim(text))) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty())
      out += "<p class=\"blank\"></p>";
    else
      out += "<p>" + HtmlEscape(line) + "</p>";
  }
  return out;
}

// Splits a description at its first newline: that line becomes the item's title, the rest smaller
// text below it. "Chair\nOak, black" gives the title "Chair" with "Oak, black" underneath.
std::string DescriptionHTML(std::string_view text) {
  std::string_view t = db::UnicodeTrim(text);
  size_t nl = t.find('\n');
  std::string_view first = nl == std::string_view::npos ? t : t.substr(0, nl);
  // Trimmed once more because cutting at the newline can leave a '\r' or spaces at the end of the
  // first line.
  std::string out = "<span class=\"t\">" + HtmlEscape(db::UnicodeTrim(first)) + "</span>";
  if (nl != std::string_view::npos) {
    std::string_view rest = db::UnicodeTrim(t.substr(nl + 1));
    if (!rest.empty()) out += "<div class=\"x\">" + Multiline(rest) + "</div>";
  }
  return out;
}

// Fills the Parts first and then lets the look arrange them; the head and tail read the finished
// Parts, so a new field has to be set before the assembly step. `letter` must match the paper
// given to Render, as the boxes are sized here and the cuts there. Totals are printed as stored in
// the quote.
std::string QuoteHTML(const db::Quote& quote, const QuoteBusiness& business, const QuotePeople& people, bool letter,
                      std::string_view token) {
  const Look& look = LookOf(quote.Style);
  const std::string& cur = quote.Currency;
  Parts p;

  // Colours.
  p.accent = AccentOf(business.Accent);
  // These three read `accent`, so it has to be set, with its fallback applied, before them.
  p.accentInk = InkOf(p.accent);
  p.onAccent = OnAccent(p.accent);
  p.tint = TintOf(p.accent);

  // Lines table.
  bool anyDiscount = false, anyTax = false;
  // All lines are looked at before the header is written: a Discount or Tax column appears if at
  // least one line has such a rate, and then header and every row need that cell.
  for (const auto& l : quote.Lines) {
    anyDiscount = anyDiscount || l.DiscountBp > 0;
    anyTax = anyTax || l.TaxBp > 0;
  }
  std::string& t = p.table;
  // The class `lines` is what makes the script split this table row by row, and it copies the
  // single header row to each page the table reaches.
  t = "<table class=\"lines\"><thead><tr><th class=\"idx\"></th><th>Description</th><th class=\"n\">Qty</th>"
      "<th class=\"n\">Unit price</th>";
  if (anyDiscount) t += "<th class=\"n\">Discount</th>";
  if (anyTax) t += "<th class=\"n\">Tax</th>";
  t += "<th class=\"n\">Amount</th></tr></thead><tbody>";
  for (size_t i = 0; i < quote.Lines.size(); ++i) {
    const auto& l = quote.Lines[i];
    db::LineAmounts a = db::QuotesLineAmounts(l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp);
    // Numbers start at 1 and are padded to two digits, "01"; from 100 on they simply grow wider.
    t += fmt::format("<tr><td class=\"idx\">{:02d}</td><td class=\"d\">", i + 1);
    t += DescriptionHTML(l.Description);
    t += "</td><td class=\"n\">" + QtyText(l.QuantityMilli) + "</td><td class=\"n\">" + Money(l.UnitPriceCents, cur) +
         "</td>";
    // A line without the rate still gets its cell, left empty, so that the amounts stay in their
    // column.
    if (anyDiscount) t += "<td class=\"n\">" + (l.DiscountBp == 0 ? std::string() : PctText(l.DiscountBp)) + "</td>";
    if (anyTax) t += "<td class=\"n\">" + (l.TaxBp == 0 ? std::string() : PctText(l.TaxBp)) + "</td>";
    t += "<td class=\"n\">" + Money(a.Net, cur) + "</td></tr>";
  }
  t += "</tbody></table>";

  // Totals table.
  const db::QuoteTotals& tot = quote.Totals;
  std::string& s = p.totals;
  s = "<table class=\"totals\"><tbody><tr><td>Subtotal</td><td class=\"n\">" + Money(tot.SubtotalCents, cur) +
      "</td></tr>";
  // The minus sign is written here, in front of the amount, so the stored discount is expected to
  // be positive. Without a discount the row is left out.
  if (tot.DiscountCents != 0)
    s += "<tr><td>Discount</td><td class=\"n\">\u2212" + Money(tot.DiscountCents, cur) + "</td></tr>";
  // One row per entry, naming the rate and the amount it applies to, so a quote with mixed rates
  // shows how its tax was made up.
  for (const auto& row : tot.Taxes)
    s += "<tr><td>Tax " + PctText(row.TaxBp) + " on " + Money(row.BaseCents, cur) + "</td><td class=\"n\">" +
         Money(row.TaxCents, cur) + "</td></tr>";
  // Kept apart from the table because ModernHead shows the same text in its card.
  p.total = Money(tot.TotalCents, cur);
  s += "<tr class=\"gap\"><td colspan=\"2\"></td></tr><tr class=\"total\"><td>Total</td><td class=\"n\">" + p.total +
       "</td></tr></tbody></table>";

  // Sections.
  bool first = true;
  // Adds one section, or nothing if the text is blank, so `first` marks the first section actually
  // printed, whichever that is. The title goes in unescaped and must be a plain literal; the text
  // is escaped by Paras.
  auto section = [&](std::string_view title, std::string_view text) {
    if (db::UnicodeTrim(text).empty()) return;
    p.sections += std::string("<div class=\"sec") + (first ? " first" : "") + "\"><h3>" + std::string(title) + "</h3>" +
                  Paras(text) + "</div>";
    first = false;
  };
  if (quote.Notes) section("Notes", *quote.Notes);
  if (quote.Terms) section("Terms", *quote.Terms);
  section("Payment", business.Payment);

  // The other fields.
  p.biz = HtmlEscape(Trim(business.Name));
  if (p.biz.empty()) p.biz = "Your business";
  // Accepts only images embedded as data URLs, so the page needs nothing from the network for its
  // logo. Anything else leaves the logo empty.
  if (business.Logo.size() > 10 && business.Logo.starts_with("data:image/"))
    p.logo = "<img class=\"logo\" src=\"" + HtmlEscape(business.Logo) + "\" alt=\"\">";
  // Blank lines are skipped, so addrLines never prints two separators in a row. An empty address
  // yields one empty line and thus no entries.
  for (std::string_view line : SplitLines(business.Address)) {
    std::string_view tl = db::UnicodeTrim(line);
    if (!tl.empty()) p.addr.push_back(HtmlEscape(tl));
  }
  p.taxID = HtmlEscape(Trim(business.TaxID));
  p.number = HtmlEscape(quote.Number);
  p.issued = DateText(quote.IssueDate);
  if (quote.ValidUntil) p.valid = DateText(*quote.ValidUntil);
  p.cname = HtmlEscape(people.ClientName);
  p.deal = HtmlEscape(people.DealTitle);
  // The company is left out when it is blank or the same as the client's name, which would
  // otherwise be printed twice in a row.
  if (people.Company && !db::UnicodeTrim(*people.Company).empty() && *people.Company != people.ClientName)
    p.ccompany = HtmlEscape(*people.Company);
  if (people.Email) p.cemail = HtmlEscape(*people.Email);

  // Assembly.
  std::string tail = look.tail ? look.tail(p) : "";
  // Runs after all Parts are set. The tail above is tested first because calling an empty
  // std::function throws.
  std::string head = look.head(p);
  // The same sizes as in Render, there in points and here in pixels; change them in both places.
  int w = letter ? 612 : 595, h = letter ? 792 : 842;
  // Used both in the title and in an attribute. The browser decodes the attribute for the script,
  // and titleToken decodes the title for the renderer, so both work with the same raw token.
  std::string esc = HtmlEscape(token);

  std::string out;
  out.reserve(8192 + p.table.size() + p.sections.size());
  // The title starts as the token alone. The renderer looks for the token followed by a colon, so
  // it keeps waiting until the script has replaced this text.
  out += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + esc + "</title><style>";
  out += BaseCss(look, w, h);
  out += Fill(look.css, p);
  // `data-h` is the height the script may fill on one page: the box less its top and bottom
  // padding, for ledger on A4 842 - 44 - 52 = 746. The name and the number go along for the
  // footers.
  out += "</style></head><body><div id=\"src\" data-left=\"" + p.biz + "\" data-right=\"" + p.number + "\" data-h=\"" +
         std::to_string(h - look.pt - look.pb) + "\" data-token=\"" + esc + "\">";
  // The direct children of the source block are the units the script places, in this order. The
  // head, the totals and the tail each stay whole; the line table and long sections may be split.
  out += "<div class=\"block\">" + head + "</div>";
  out += p.table;
  out += "<div class=\"block sum\">" + p.totals + "</div>";
  out += p.sections;
  out += tail;
  out += "</div>";
  // Placed after the source block because it runs as soon as it is parsed and looks that block up
  // at once.
  out += kScript;
  out += "</body></html>";
  return out;
}

// Returns the decoded text of the first title element, or an empty string if there is none, which
// Render reports as an error. Decoding is needed because the renderer compares the result with the
// web view's title, in which entities are already resolved.
std::string titleToken(std::string_view html) {
  size_t open = html.find("<title>");
  if (open == std::string_view::npos) return "";
  size_t start = open + 7;
  size_t close = html.find("</title>", start);
  if (close == std::string_view::npos) return "";
  std::string_view raw = html.substr(start, close - start);
  // HtmlEscape turns this character into an entity, so a raw one means that the title was not
  // written by QuoteHTML.
  if (raw.find('<') != std::string_view::npos) return "";
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      size_t semi = raw.find(';', i);
      // The limit keeps a stray ampersand from pairing with a distant semicolon. The longest
      // decimal code point, 1114111, puts the semicolon 9 places after the ampersand and still
      // fits.
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string_view ent = raw.substr(i + 1, semi - i - 1);
        // Stays empty for anything not recognised; the ampersand is then copied as ordinary text
        // and the scan goes on right after it.
        std::string rep;
        if (ent == "amp")
          rep = "&";
        else if (ent == "lt")
          rep = "<";
        else if (ent == "gt")
          rep = ">";
        else if (ent == "quot")
          rep = "\"";
        else if (ent == "apos" || ent == "#39")
          rep = "'";
        else if (ent.size() > 1 && ent[0] == '#') {
          bool hex = ent[1] == 'x' || ent[1] == 'X';
          std::string digits(ent.substr(hex ? 2 : 1));
          char* end = nullptr;
          unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          // `end` must have reached the terminator, so digits followed by other characters are
          // refused. Zero, the surrogates and values above 0x10FFFF are refused too, as they have
          // no place in UTF-8 text.
          if (!digits.empty() && end && *end == '\0' && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
            // Encodes the code point as one to four bytes of UTF-8. For 233 the second case
            // applies: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            if (cp < 0x80)
              rep = char(cp);
            else if (cp < 0x800)
              rep = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
            else if (cp < 0x10000)
              rep = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
            else
              rep = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                     char(0x80 | (cp & 0x3F))};
          }
        }
        if (!rep.empty()) {
          out += rep;
          i = semi + 1;
          continue;
        }
      }
    }
    out += raw[i++];
  }
  return out;
}

}  // namespace qv::docs
