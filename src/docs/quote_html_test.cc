/*
 * Checks the HTML page built for a quote, together with the colour, number, date and text helpers
 * behind it, by searching the output for exact markup fragments. The page tests start from one
 * quote whose totals are worked out from its lines, then change a field or two and render again.
 * The quote, business and people values are local to a test, so later checks in one test build on
 * earlier changes while the tests stay independent. The expected strings include tag order and
 * class names, so a markup change in the renderer has to be mirrored here.
 */
#include "docs/quote_html.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace qv::docs {
namespace {

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// Amounts are scaled integers: quantity in thousandths, price in cents, discount and tax in basis
// points. A quantity of 1500 is 1.5 and a tax of 750 is 7.5%.
db::QuoteLine Line(std::string desc, int64_t qty, int64_t unit, int64_t disc = 0, int64_t tax = 0) {
  db::QuoteLine l;
  l.Description = std::move(desc);
  l.QuantityMilli = qty;
  l.UnitPriceCents = unit;
  l.DiscountBp = disc;
  l.TaxBp = tax;
  return l;
}

db::Quote MakeQuote(std::vector<db::QuoteLine> lines, std::string style = "ledger") {
  db::Quote q;
  q.ID = 12;
  q.Number = "Q-0007";
  q.Currency = "USD";
  // Midnight UTC (20517 whole days after the epoch), which lets the date test add 86399 seconds
  // and still expect the same day.
  q.IssueDate = 1772668800;   // 5 Mar 2026
  q.ValidUntil = 1775260800;  // 4 Apr 2026
  q.Style = std::move(style);
  q.Lines = std::move(lines);
  q.Totals = db::QuotesTotals(q.Lines);
  return q;
}

// Initialised by position: the page shows the first value as the client's name, the second as the
// company and the third as the e-mail line.
QuotePeople People() { return {"Ada Lovelace", "Analytical Ltd", "ada@example.com", "Engine"}; }

TEST(QuoteHtmlTest, Colours) {
  struct Case {
    std::string in, accent, onAccent, ink, tint;
  };
  // Three-digit colours are valid and keep their spelling, while the derived values double each
  // digit: #ABC becomes 170,187,204. Text without six or three hex digits after "#" falls back to
  // #2563eb. Light accents get dark text on top and a darkened ink, whereas #2563eb is its own
  // ink.
  const Case cases[] = {
      {"#ABC", "#ABC", "#111111", "#67717c", "rgba(170,187,204,0.08)"},
      {"#ffffff", "#ffffff", "#111111", "#6f6f6f", "rgba(255,255,255,0.08)"},
      {"", "#2563eb", "#ffffff", "#2563eb", "rgba(37,99,235,0.08)"},
      {"#facc15", "#facc15", "#111111", "#826909", "rgba(250,204,21,0.08)"},
      {"blue", "#2563eb", "#ffffff", "#2563eb", "rgba(37,99,235,0.08)"},
      {"#12345", "#2563eb", "#ffffff", "#2563eb", "rgba(37,99,235,0.08)"},
      {"#12345g", "#2563eb", "#ffffff", "#2563eb", "rgba(37,99,235,0.08)"},
      {"#000", "#000", "#ffffff", "#000000", "rgba(0,0,0,0.08)"},
  };
  for (const Case& c : cases) {
    // The other helpers get the accepted accent rather than the raw input, so the rows with bad
    // input also check the values derived from the fallback.
    std::string a = AccentOf(c.in);
    EXPECT_EQ(a, c.accent) << c.in;
    EXPECT_EQ(OnAccent(a), c.onAccent) << c.in;
    EXPECT_EQ(InkOf(a), c.ink) << c.in;
    EXPECT_EQ(TintOf(a), c.tint) << c.in;
  }
  // Relative luminance: the channels are linearised, then weighted 0.2126, 0.7152 and 0.0722,
  // giving about 0.004 + 0.089 + 0.060 here.
  EXPECT_NEAR(Luminance(37, 99, 235), 0.153, 0.001);
}

TEST(QuoteHtmlTest, Formatters) {
  EXPECT_EQ(DateText(0), "1 Jan 1970");
  EXPECT_EQ(DateText(1772668800), "5 Mar 2026");
  EXPECT_EQ(DateText(1772668800 + 86399), "5 Mar 2026");  // a UTC day
  // Thousandths without trailing zeros: 1500 gives "1.5", while 10 keeps its leading zero as
  // "0.01".
  for (auto [in, want] : std::vector<std::pair<int64_t, std::string>>{
           {2000, "2"}, {1500, "1.5"}, {333, "0.333"}, {1, "0.001"}, {10, "0.01"}, {0, "0"}, {12345, "12.345"}})
    EXPECT_EQ(QtyText(in), want) << in;
  // Basis points divided by 100, again with trailing zeros dropped, so 750 is "7.5%" and 5 is
  // "0.05%".
  for (auto [in, want] : std::vector<std::pair<int64_t, std::string>>{
           {750, "7.5%"}, {1000, "10%"}, {1234, "12.34%"}, {5, "0.05%"}, {0, "0%"}, {10000, "100%"}})
    EXPECT_EQ(PctText(in), want) << in;
  // Single quotes stay as they are, so escaped text fits only inside double-quoted attributes.
  EXPECT_EQ(HtmlEscape(R"(<b>"Bold"</b> & 'quoted')"), "&lt;b&gt;&quot;Bold&quot;&lt;/b&gt; &amp; 'quoted'");
  EXPECT_EQ(Multiline("  a<\nb\r\nc \n"), "a&lt;<br>b<br>c");
  // The blank line in the middle becomes an empty paragraph, but the final newline adds none.
  // Trailing blanks go from each line, while the space before "two" survives because it is not at
  // the start of the whole text.
  EXPECT_EQ(Paras(" one \t\n\n two&\n"), "<p>one</p><p class=\"blank\"></p><p> two&amp;</p>");
  // The first line becomes the title. The blank line after it is dropped, and the rest is trimmed
  // only at its outer ends, so the indent of the second detail line stays.
  EXPECT_EQ(DescriptionHTML(" Title <1> \n\n detail one\n detail two \n"),
            "<span class=\"t\">Title &lt;1&gt;</span><div class=\"x\">detail one<br> detail two</div>");
  EXPECT_EQ(DescriptionHTML("Only"), "<span class=\"t\">Only</span>");
}

TEST(QuoteHtmlTest, FrameTitleAndPageHeight) {
  db::Quote q = MakeQuote({Line("Work", 1000, 100)});
  std::string html = QuoteHTML(q, {}, People(), false, "quote-12-<&>");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<title>quote-12-&lt;&amp;&gt;</title>"), std::string::npos);
  // Reading the token back undoes the escaping, so the caller gets exactly the text it passed to
  // QuoteHTML.
  EXPECT_EQ(titleToken(html), "quote-12-<&>");
  EXPECT_EQ(titleToken("<title>a&#39;b&#x41;&quot;</title>"), "a'bA\"");
  EXPECT_EQ(titleToken("<p>none</p>"), "");
  // A raw "<" inside the title makes the token empty; the text before it is not returned.
  EXPECT_EQ(titleToken("<title>a<b></title>"), "");
  EXPECT_NE(html.find("data-token=\"quote-12-&lt;&amp;&gt;\""), std::string::npos);
  EXPECT_EQ(Count(html, "<script>"), 1u);

  struct Case {
    std::string style;
    bool letter;
    int h;
  };
  // Letter is 50 points shorter than A4 (792 against 842), and ledger's height falls by the same
  // 50, from 746 to 696. Style names are case-sensitive, so "Modern" gets ledger's 746 and not
  // modern's 754.
  const Case cases[] = {{"ledger", false, 746},  {"ledger", true, 696}, {"modern", false, 754}, {"minimal", false, 726},
                        {"classic", false, 750}, {"", false, 746},      {"Modern", false, 746}, {"fancy", false, 746}};
  for (const Case& c : cases) {
    q.Style = c.style;
    std::string page = QuoteHTML(q, {}, People(), c.letter, "t");
    EXPECT_NE(page.find("data-h=\"" + std::to_string(c.h) + "\""), std::string::npos) << c.style;
    EXPECT_NE(page.find(c.letter ? ".page{width:612px;height:792px" : ".page{width:595px;height:842px"),
              std::string::npos);
  }
  // Unknown looks render as ledger: the same page.
  q.Style = "Modern";
  std::string unknown = QuoteHTML(q, {}, People(), false, "t");
  q.Style = "ledger";
  EXPECT_EQ(unknown, QuoteHTML(q, {}, People(), false, "t"));
  q.Style = "modern";
  // Guards the equality above: it would prove nothing if the style had no effect on the page.
  EXPECT_NE(unknown, QuoteHTML(q, {}, People(), false, "t"));
}

TEST(QuoteHtmlTest, TablesAndTotals) {
  // Design is 1.5 × $20 = $30, less 10% = $27, plus 7.5% tax of $2.025, rounded to $2.03. Hosting
  // adds 2 × $10 = $20 with no tax, so the total is $49.03.
  db::Quote q = MakeQuote({Line("Design", 1500, 2000, 1000, 750), Line("Hosting", 2000, 1000)});
  std::string html = QuoteHTML(q, {}, People(), false, "t");
  EXPECT_NE(html.find("<th class=\"n\">Qty</th><th class=\"n\">Unit price</th><th class=\"n\">Discount</th>"
                      "<th class=\"n\">Tax</th><th class=\"n\">Amount</th>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td class=\"idx\">01</td><td class=\"d\"><span class=\"t\">Design</span></td>"
                      "<td class=\"n\">1.5</td><td class=\"n\">$20</td><td class=\"n\">10%</td>"
                      "<td class=\"n\">7.5%</td><td class=\"n\">$27</td></tr>"),
            std::string::npos)
      << html;
  // A 0 % line leaves its cells empty.
  EXPECT_NE(html.find("<td class=\"n\">2</td><td class=\"n\">$10</td><td class=\"n\"></td><td class=\"n\"></td>"
                      "<td class=\"n\">$20</td>"),
            std::string::npos);
  // The sign is U+2212, the typographic minus, so a search for an ASCII hyphen would not match.
  EXPECT_NE(html.find("<tr><td>Discount</td><td class=\"n\">\u2212$3</td></tr>"), std::string::npos);
  // The label names the taxed base, $27, which leaves out the untaxed $20 line.
  EXPECT_NE(html.find("<tr><td>Tax 7.5% on $27</td><td class=\"n\">$2.03</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"total\"><td>Total</td><td class=\"n\">$49.03</td></tr>"), std::string::npos);

  // No discount and no tax anywhere: neither column, no discount row, no tax row.
  db::Quote plain = MakeQuote({Line("A\n\n first\n second", 1000, 500)});
  html = QuoteHTML(plain, {}, People(), false, "t");
  // This pattern covers both the column heading and the totals row. For tax the row label
  // continues after the word, so it needs the separate "<td>Tax " search.
  EXPECT_EQ(html.find(">Discount<"), std::string::npos);
  EXPECT_EQ(html.find(">Tax<"), std::string::npos);
  EXPECT_EQ(html.find("<td>Tax "), std::string::npos);
  EXPECT_NE(html.find("<span class=\"t\">A</span><div class=\"x\">first<br> second</div>"), std::string::npos);

  // Dates: issue date 0 and no validity.
  plain.IssueDate = 0;
  // Without an end date the page prints "Open", whereas an issue date of 0 is a real date and
  // prints as 1970.
  plain.ValidUntil.reset();
  html = QuoteHTML(plain, {}, People(), false, "t");
  EXPECT_NE(html.find("1 Jan 1970"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"lab\">Valid until</div><div class=\"n0\">Open</div>"), std::string::npos);
}

TEST(QuoteHtmlTest, SectionsClientAndLogo) {
  db::Quote q = MakeQuote({Line("A", 1000, 100)});
  // Notes of blanks alone count as absent, so Payment becomes the first section and takes the
  // "first" class.
  q.Notes = "   ";
  q.Terms = std::nullopt;
  QuoteBusiness biz;
  biz.Payment = "IBAN 123\nBIC X";
  std::string html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_EQ(html.find("<h3>Notes</h3>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"sec first\"><h3>Payment</h3><p>IBAN 123</p><p>BIC X</p></div>"), std::string::npos);
  // An empty business name is replaced by this text in both places, the attribute and the heading.
  EXPECT_NE(html.find("data-left=\"Your business\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"name\">Your business</div>"), std::string::npos);

  q.Notes = "Hi";
  q.Terms = "Net 30";
  html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<div class=\"sec first\"><h3>Notes</h3>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"sec\"><h3>Terms</h3>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"sec\"><h3>Payment</h3>"), std::string::npos);

  // User text is escaped everywhere it is printed.
  biz.Name = R"( <b>"Bold"</b> & 'quoted' )";
  // Blank address lines are dropped and the others trimmed; the tax ID follows as a last line.
  biz.Address = "1 Road\n\n  Town  \n";
  biz.TaxID = " DE1 ";
  html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<div class=\"name\">&lt;b&gt;&quot;Bold&quot;&lt;/b&gt; &amp; 'quoted'</div>"),
            std::string::npos);
  EXPECT_EQ(html.find("<b>\"Bold"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"addr\">1 Road<br>Town<br>Tax ID DE1</div>"), std::string::npos);

  // Client: company only when it differs from the name.
  QuotePeople same{"Acme", "Acme", std::nullopt, "Deal"};
  html = QuoteHTML(q, biz, same, false, "t");
  EXPECT_NE(html.find("<div class=\"cn\">Acme</div></div>"), std::string::npos);
  // No "sub" line at all: the company equals the name and there is no e-mail.
  EXPECT_EQ(html.find("<div class=\"sub\">"), std::string::npos);
  html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<div class=\"cn\">Ada Lovelace</div><div class=\"sub\">Analytical Ltd</div>"
                      "<div class=\"sub\">ada@example.com</div>"),
            std::string::npos);

  // Logo: only a data:image/ text longer than 10 characters; modern has no tile without one.
  for (std::string logo : {"", "data:image", "https://x/logo.png", "data:text/html;base64,AAAA"}) {
    // "data:image" is exactly 10 characters and lacks the slash; the others are a remote address
    // and a non-image type.
    biz.Logo = logo;
    q.Style = "modern";
    html = QuoteHTML(q, biz, People(), false, "t");
    EXPECT_EQ(html.find("class=\"logo\" src"), std::string::npos) << logo;
    EXPECT_EQ(html.find("class=\"tile\""), std::string::npos) << logo;
  }
  // The quote inside the value must come out as &quot;, or it would end the src attribute early.
  biz.Logo = "data:image/png;base64,iVBOR\"x";
  html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<div class=\"tile\"><img class=\"logo\" src=\"data:image/png;base64,iVBOR&quot;x\" alt=\"\">"),
            std::string::npos);
}

TEST(QuoteHtmlTest, LooksHaveTheirHeadsAndFilledSheets) {
  db::Quote q = MakeQuote({Line("A", 1000, 100)});
  QuoteBusiness biz;
  // A light accent, so its on-accent text is #111111 and differs from the white that goes with the
  // default accent.
  biz.Accent = "#facc15";
  for (std::string style : {"ledger", "classic", "modern", "minimal"}) {
    q.Style = style;
    std::string html = QuoteHTML(q, biz, People(), false, "t");
    // The missing closing brace is deliberate in effect: it catches each placeholder whose name
    // begins with "accent".
    EXPECT_EQ(html.find("{accent"), std::string::npos) << style;
    EXPECT_EQ(html.find("{onAccent}"), std::string::npos) << style;
    EXPECT_EQ(html.find("{tint}"), std::string::npos) << style;
    EXPECT_NE(html.find("#facc15"), std::string::npos) << style;
    EXPECT_EQ(html.find("Accepted by") != std::string::npos, style == "classic") << style;
  }
  q.Style = "modern";
  std::string html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<div class=\"card due\"><div class=\"lab\">Total</div><div class=\"fig\">$1</div></div>"),
            std::string::npos);
  EXPECT_NE(html.find("color:#111111"), std::string::npos);  // on-accent text on the band
  q.Style = "classic";
  html = QuoteHTML(q, biz, People(), false, "t");
  EXPECT_NE(html.find("<tr><th>Quotation no.</th><td>Q-0007</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"title\">Quotation</div>"), std::string::npos);
}

}  // namespace
}  // namespace qv::docs
