/*
 * Runs Binder and Decode over fixed texts and compares both the filled records and the exact
 * failure texts. A test declares a record's fields through its JsonFields, calls Done() and only
 * then looks at the record, which must outlive that call because the binder holds pointers into
 * it. Small records cover single rules; Outer combines nested records, lists, maps and a type with
 * its own reader. The last Binder test reads each text directly and again through Parse, and
 * requires the same verdict, failure text and record from both.
 */
#include "json/bind.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <map>

#include "apperr/error.h"

namespace qv::json {
namespace {

struct IdArg {
  int64_t id = 0;
};
void JsonFields(Binder& b, IdArg& a) { b.Name("commands.idArg").Field("id", a.id); }

// Spelling decides what an integer is: 1.0 and 1e2 are refused although their values are whole.
// 9223372036854775808 is one above INT64_MAX and fails. In the case with "x" and no closing brace,
// the wrong kind comes first in the text, yet the syntax failure is the one expected.
TEST(Binder, IdArgumentCases) {
  struct Case {
    std::string text;
    int64_t id;       // when ok
    const char* err;  // nullptr when ok
  } cases[] = {
      {"", 0, nullptr},
      {"null", 0, nullptr},
      {" null ", 0, nullptr},
      {"{}", 0, nullptr},
      {R"({"id":5})", 5, nullptr},
      {R"({"ID":5})", 5, nullptr},
      {R"({"id":5,"extra":[1,{"x":2}]})", 5, nullptr},
      {R"({"id":null})", 0, nullptr},
      {R"({"id":-0})", 0, nullptr},
      {R"({"id":9223372036854775807})", INT64_MAX, nullptr},
      {R"({"id":1,"id":2})", 2, nullptr},
      {R"({"id":2,"ID":1})", 1, nullptr},  // both name the field: the later wins
      {"[]", 0, "expected an object, not an array"},
      {"5", 0, "expected an object, not a number"},
      {R"("x")", 0, "expected an object, not a string"},
      {R"({"id":"5"})", 0, "`id` must be an integer, not a string"},
      {R"({"id":1.5})", 0, "`id` must be an integer, not 1.5"},
      {R"({"id":1.0})", 0, "`id` must be an integer, not 1.0"},
      {R"({"id":1e2})", 0, "`id` must be an integer, not 1e2"},
      {R"({"id":9223372036854775808})", 0, "`id` must be an integer, not 9223372036854775808"},
      {R"({"id":true})", 0, "`id` must be an integer, not a boolean"},
      {R"({"id":{}})", 0, "`id` must be an integer, not an object"},
      {"nope", 0, "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"id":5} x)", 0, "invalid character 'x' after top-level value"},
      {R"({"id":"x")", 0, "unexpected end of JSON input"},
      {"   ", 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so an expected 0 is the default left in place and not a
    // leftover.
    IdArg a;
    Binder b(c.text);
    JsonFields(b, a);
    Status s = b.Done();
    if (c.err) {
      // ASSERT leaves the test here, so error() is not asked of a Status that succeeded.
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().Text(), c.err) << c.text;
    } else {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Text();
      EXPECT_EQ(a.id, c.id) << c.text;
    }
  }
}

// The defaults "kept" and 7 differ from empty and zero, so a field that null left alone can be
// told from one that was reset.
struct Patch {
  std::optional<std::string> name;
  Opt<std::string> email;
  Opt<int64_t> companyId;
  std::optional<std::vector<int64_t>> tagIds;
  std::string notes = "kept";
  int64_t count = 7;
  bool operator==(const Patch&) const = default;
};
void JsonFields(Binder& b, Patch& p) {
  b.Name("db.ContactPatch")
      .Field("name", p.name)
      .Field("email", p.email)
      .Field("companyId", p.companyId)
      .Field("tagIds", p.tagIds)
      .Field("notes", p.notes)
      .Field("count", p.count);
}

// Name and tagIds start filled, so a test can tell a member that was absent (still "before") from
// one that was null (emptied).
Result<Patch> BindPatch(std::string_view text) {
  Patch p;
  p.name = "before";
  p.tagIds = std::vector<int64_t>{9};
  Binder b(text);
  JsonFields(b, p);
  QV_TRY(b.Done());
  return p;
}

// An absent member leaves Set false; null gives Set true with no Val; a value gives Set true with
// Val filled.
TEST(Binder, OptTellsAbsentNullAndValueApart) {
  Patch p = *BindPatch("{}");
  EXPECT_EQ(p.email, Opt<std::string>{});
  EXPECT_EQ(p.name, "before");

  p = *BindPatch(R"({"email":null,"companyId":  null  })");
  EXPECT_EQ(p.email, Opt<std::string>::Clear());
  EXPECT_EQ(p.companyId, Opt<int64_t>::Clear());

  p = *BindPatch(R"({"email":"a@b.c","companyId":12})");
  EXPECT_EQ(p.email, Opt<std::string>::Of("a@b.c"));
  EXPECT_EQ(p.companyId, Opt<int64_t>::Of(12));

  // The later null wins over the address before it, and the result is Clear, not absent.
  p = *BindPatch(R"({"email":"a@b.c","email":null})");
  EXPECT_EQ(p.email, Opt<std::string>::Clear());

  // Opt reads its value with a separate state that knows no path; the member's path is put into
  // the failure afterwards, which is why `companyId` appears here.
  EXPECT_EQ(BindPatch(R"({"companyId":"5"})").error().Text(), "`companyId` must be an integer, not a string");
}

TEST(Binder, NullLeavesPlainFieldsAndEmptiesOptionalOnes) {
  Patch p = *BindPatch(R"({"name":null,"tagIds":null,"notes":null,"count":null})");
  EXPECT_EQ(p.name, std::nullopt);
  // The optional handles null before the vector inside it is reached, so the whole optional is
  // emptied rather than left holding an empty list.
  EXPECT_EQ(p.tagIds, std::nullopt);
  EXPECT_EQ(p.notes, "kept");
  EXPECT_EQ(p.count, 7);

  p = *BindPatch(R"({"NAME":"x","tagids":[1,2],"Notes":"n"})");
  EXPECT_EQ(p.name, "x");
  // BindPatch put {9} there first. The vector is cleared before it is filled, so the result is {1,
  // 2} and not {9, 1, 2}.
  EXPECT_EQ(p.tagIds, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(p.notes, "n");

  EXPECT_EQ(BindPatch(R"({"tagIds":[1,"x"]})").error().Text(), "`tagIds[1]` must be an integer, not a string");
  EXPECT_EQ(BindPatch(R"({"tagIds":{"a":1}})").error().Text(), "`tagIds` must be an array, not an object");
  EXPECT_EQ(BindPatch(R"({"notes":12})").error().Text(), "`notes` must be a string, not a number");
}

struct Line {
  int64_t qty = 0;
  std::string sku;
  bool operator==(const Line&) const = default;
};
void JsonFields(Binder& b, Line& l) { b.Name("db.Line").Field("qty", l.qty).Field("sku", l.sku); }

enum class StageKind { Open, Won, Lost };
// Called for null as well, since a type with its own reader is handed the value before any other
// rule applies. On failure k keeps its value.
Status JsonDecode(const Value& v, StageKind& k) {
  if (v.IsString()) {
    // The assignment binds tighter than the comma, so k is set first and Ok() is what gets
    // returned.
    if (v.AsString() == "open") return k = StageKind::Open, Ok();
    if (v.AsString() == "won") return k = StageKind::Won, Ok();
    if (v.AsString() == "lost") return k = StageKind::Lost, Ok();
  }
  // A value that is not text is named by its kind, so null reads as unknown variant `null`.
  std::string got = v.IsString() ? v.AsString() : std::string(v.KindName());
  return Fail(Err::Plain("unknown variant `" + got + "`, expected one of `open`, `won`, `lost`"));
}

// Its members between them reach the record, vector, optional, map, Value, own-reader, integer,
// double and bool branches of the decoder. A StageKind failure stops the read, while a wrong kind
// in a plain field does not.
struct Outer {
  int64_t id = 0;
  Patch patch;
  std::vector<Line> lines;
  std::optional<Line> first;
  std::map<std::string, int64_t> counts;
  std::map<int64_t, std::string> names;
  Value custom;
  StageKind kind = StageKind::Open;
  uint32_t small = 0;
  int32_t delta = 0;
  double ratio = 0;
  bool flag = false;
  bool operator==(const Outer&) const = default;
};
void JsonFields(Binder& b, Outer& o) {
  b.Name("commands.outerArgs")
      .Field("id", o.id)
      .Field("patch", o.patch)
      .Field("lines", o.lines)
      .Field("first", o.first)
      .Field("counts", o.counts)
      .Field("names", o.names)
      .Field("custom", o.custom)
      .Field("kind", o.kind)
      .Field("small", o.small)
      .Field("delta", o.delta)
      .Field("ratio", o.ratio)
      .Field("flag", o.flag);
}

// The values sit at the edges: 4294967295 and -2147483648 are the last ones that fit small and
// delta. The repeated "a" in counts ends as 3, and the second line matches qty through "QTY".
TEST(Binder, NestedRecordsListsMapsAndOwnReaders) {
  Outer o;
  Binder b(R"({"id":1,"patch":{"email":"e","Count":3},"lines":[{"qty":2,"sku":"A"},{"QTY":5}],
              "first":{"sku":"F"},"counts":{"a":1,"b":2,"a":3},"names":{"10":"ten","9":"nine"},
              "custom":{"big":12345678901234567890,"f":1.0},"kind":"won","small":4294967295,
              "delta":-2147483648,"ratio":1e-400,"flag":true})");
  JsonFields(b, o);
  ASSERT_TRUE(b.Done().has_value());
  EXPECT_EQ(o.patch.email, Opt<std::string>::Of("e"));
  EXPECT_EQ(o.patch.count, 3);
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[1].qty, 5);
  EXPECT_EQ(o.first->sku, "F");
  EXPECT_EQ(o.counts, (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(o.names.at(10), "ten");
  // A Value keeps the number's own text, so digits beyond 64 bits and the ".0" below survive.
  EXPECT_EQ(o.custom.Get("big").NumberText(), "12345678901234567890");
  EXPECT_EQ(o.custom.Get("f").NumberText(), "1.0");
  EXPECT_EQ(o.kind, StageKind::Won);
  EXPECT_EQ(o.small, 4294967295u);
  EXPECT_EQ(o.delta, INT32_MIN);
  // 1e-400 is too small for a double and reads as zero, whereas 1e400 in the table below is
  // refused.
  EXPECT_EQ(o.ratio, 0.0);
  EXPECT_TRUE(o.flag);

  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"patch":5})", "`patch` must be an object, not a number"},
      {R"({"patch":{"count":true}})", "`patch.count` must be an integer, not a boolean"},
      {R"({"lines":[{"qty":"x"}]})", "`lines[0].qty` must be an integer, not a string"},
      {R"({"lines":{}})", "`lines` must be an array, not an object"},
      {R"({"first":[]})", "`first` must be an object, not an array"},
      {R"({"counts":{"a":1.5}})", "`counts.a` must be an integer, not 1.5"},
      {R"({"names":{"x":"y"}})", "`names` keys must be integers, not \"x\""},
      {R"({"kind":"closed"})", "unknown variant `closed`, expected one of `open`, `won`, `lost`"},
      {R"({"kind":null})", "unknown variant `null`, expected one of `open`, `won`, `lost`"},
      {R"({"small":4294967296})", "`small` must be an integer from 0 to 4294967295, not 4294967296"},
      {R"({"small":-1})", "`small` must be an integer from 0 to 4294967295, not -1"},
      {R"({"delta":2147483648})", "`delta` must be an integer from -2147483648 to 2147483647, not 2147483648"},
      {R"({"ratio":1e400})", "`ratio` must be a number within ±1.8e308, not 1e400"},
      {R"({"ratio":"1"})", "`ratio` must be a number, not a string"},
      {R"({"flag":1})", "`flag` must be true or false, not a number"},
      // A type mismatch lets decoding go on; a failing reader of its own stops it and wins.
      {R"({"id":"x","kind":"closed"})", "unknown variant `closed`, expected one of `open`, `won`, `lost`"},
      {R"({"id":"x","flag":1})", "`id` must be an integer, not a string"},
  };
  // Paths grow as reading goes down: lines, then [0], then .qty. A bad map key is reported against
  // the map itself, because the entry's part of the path is removed before the key is converted.
  // Integers narrower than 64 bits state their range in the failure.
  for (const auto& c : cases) {
    Outer x;
    Binder bx(c.text);
    JsonFields(bx, x);
    Status s = bx.Done();
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.err) << c.text;
  }
}

// Strict still accepts "Id" for id, because only members matching no field are refused. It reaches
// nested records too, and the failure gives the bare key "emial" without the path to it.
TEST(Binder, StrictRefusesUnknownMembers) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"id":3})", nullptr},
      {R"({"Id":3})", nullptr},
      {R"({"id":3,"x":1})", "json: unknown field \"x\""},
      {R"({"patch":{"emial":"x"}})", "json: unknown field \"emial\""},
  };
  for (const auto& c : cases) {
    Outer o;
    Binder b(c.text);
    JsonFields(b, o);
    // Strict() only sets a flag, so it can follow the field declarations as long as it comes
    // before Done().
    Status s = b.Strict().Done();
    if (!c.err) {
      EXPECT_TRUE(s.has_value()) << c.text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

// Text is read straight into the record; the tree read of the same text is the reference.
TEST(Binder, TextReadsLikeTheTree) {
  // Forty different keys, k0 to k39, then k7 again with a value of the wrong kind, so the repeat
  // shows up far from its first place.
  std::string manyKeys = R"({"counts":{)";
  for (int i = 0; i < 40; i++) manyKeys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  manyKeys += R"("k7":"seven"}})";
  auto nested = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  // The enclosing object takes one level, so kMaxDepth - 1 arrays inside it reach kMaxDepth
  // exactly; the next text goes one deeper. The third puts the same depth under a key no field
  // takes, so skipped values are compared as well.
  const std::string deepOk = R"({"custom":)" + nested(kMaxDepth - 1) + "}";
  const std::string deepTooFar = R"({"custom":)" + nested(kMaxDepth) + "}";
  const std::string deepSkipped = R"({"zzz":)" + nested(kMaxDepth) + "}";

  // For qty given as 1, "x" and 2 in one object, the tree keeps only the 2, so the "x" must not
  // fail the direct read either. The key written with an escape is id once decoded, so it counts
  // as a repeat.
  const std::string texts[] = {
      // A key that comes again keeps its later value in its earlier place, at every level.
      R"({"patch":{"name":"a","count":1,"name":"b"}})",
      R"({"patch":{"name":"a","email":"e"},"patch":{"count":2}})",
      R"({"lines":[{"qty":1,"sku":"a","qty":"x","qty":2},{"qty":3}]})",
      R"({"first":{"sku":"F","sku":"G"},"first":null})",
      R"({"counts":{"a":1,"b":"x","a":2}})",
      R"({"id":1,"i\u0064":2})",
      manyKeys,
      // A failure that stops the read, then a key again or another failure.
      R"({"kind":"closed","kind":"won"})",
      R"({"kind":"closed","id":"x"})",
      R"({"patch":{"email":5,"email":"ok"},"id":"x"})",
      R"({"patch":{"email":5},"id":"x"})",
      R"({"lines":[{"qty":"x"},{"qty":"y"}],"lines":[{"qty":4}]})",
      // Soft failures: the first one in reading order.
      R"({"ID":"x","id":"y","flag":2})",
      R"({"names":{"x":"y","7":"seven"},"small":-1})",
      R"({"id":[1,{"a":2}],"ratio":{}})",
      // Syntax failures after values were read: nothing is bound.
      R"({"id":5,"lines":[{"qty":1}],"flag":tru})",
      R"({"id":5,"patch":{"name":"x"},"names":{"1":"a")",
      R"({"id":5,"custom":{"a":[1,2,}]}})",
      R"({"id":5} {)",
      R"({"id":5,"id":6)",
      R"([1,2])",
      R"( "x" )",
      " 5 ",
      "nul",
      R"({"lines":null,"counts":null,"first":null,"custom":null,"names":{}})",
      " { \"id\" : 3 , \"lines\" : [ { \"qty\" : 1 } ] , \"custom\" : [ true , false , null ] } ",
      deepOk,
      deepTooFar,
      deepSkipped,
  };
  for (const std::string& text : texts) {
    for (bool strict : {false, true}) {
      // Both start from defaults and are compared after failures too, so a partly filled record
      // has to match as well.
      Outer fromText, fromTree;
      Binder bt(text);
      JsonFields(bt, fromText);
      Status st = bt.Strict(strict).Done();

      Result<Value> tree = Parse(text);
      // When parsing fails, its failure stands as the tree's result and fromTree keeps its
      // defaults, so the comparison below also shows that a syntax failure bound nothing.
      Status sv = tree ? Ok() : Status(Fail(tree.error()));
      if (tree) {
        // This binder refers to the parsed value and doesn't own it, so tree has to live until
        // Done() returns.
        Binder bv(*tree);
        JsonFields(bv, fromTree);
        sv = bv.Strict(strict).Done();
      }
      ASSERT_EQ(st.has_value(), sv.has_value()) << text;
      if (!st) {
        EXPECT_EQ(st.error().Text(), sv.error().Text()) << text;
      }
      EXPECT_TRUE(fromText == fromTree) << text;
    }

    // Decode reads a copy: a syntax failure leaves the record as it was.
    Outer decoded, reference;
    // 42 is not the default, so a record that was reset instead of left alone would show.
    decoded.id = reference.id = 42;
    Status sd = Decode(text, decoded);
    Result<Value> tree = Parse(text);
    Status sr = tree ? Decode(*tree, reference) : Status(Fail(tree.error()));
    ASSERT_EQ(sd.has_value(), sr.has_value()) << text;
    if (!sd) {
      EXPECT_EQ(sd.error().Text(), sr.error().Text()) << text;
    }
    // Holds after a wrong kind too: Decode moves its copy into the record before reporting the
    // mismatch, so whatever was read stays, as in the tree read.
    EXPECT_TRUE(decoded == reference) << text;
  }
}

TEST(Decode, AnyTypeFromTextOrValue) {
  std::vector<int> xs;
  ASSERT_TRUE(Decode("[1, 2, 3]", xs).has_value());
  EXPECT_EQ(xs, (std::vector<int>{1, 2, 3}));
  // With no member name above it, the path is just the index. The element type is int, so the
  // failure states the 32-bit range.
  EXPECT_EQ(Decode("[1, 2.5]", xs).error().Text(), "`[1]` must be an integer from -2147483648 to 2147483647, not 2.5");
  std::string s;
  // Decode needs a value, whereas Binder takes empty text as nothing to bind.
  EXPECT_EQ(Decode("", s).error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Decode("5", s).error().Text(), "expected a string, not a number");
  Opt<int64_t> o;
  ASSERT_TRUE(Decode("null", o).has_value());
  EXPECT_EQ(o, Opt<int64_t>::Clear());
  // At the root there is no path to fill in, so the failure reads "expected" instead of naming a
  // member.
  EXPECT_EQ(Decode(R"("5")", o).error().Text(), "expected an integer, not a string");
  IdArg a;
  // The parsed value is a temporary that lasts until the end of this statement, long enough for
  // the read.
  ASSERT_TRUE(Decode(*Parse(R"({"id":4})"), a).has_value());
  EXPECT_EQ(a.id, 4);
}

}  // namespace
}  // namespace qv::json
