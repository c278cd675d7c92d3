/*
 * Tests the header guess, the product detection and the JSON form of a mapping. The first two run
 * tables of header rows through the function and compare whole results, so a field mapped by
 * mistake fails as well as a missing one. The JSON test compares exact text and then reads it
 * back.
 */
#include "csvio/mapping.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace qv::csvio {
namespace {

TEST(MappingTest, Guess) {
  struct Case {
    std::vector<std::string> headers;
    Mapping want;
  };
  // Besides priority, the cases cover letter case and repeated spaces, first and last name without
  // a name column, a repeated header where the left one wins, and headers that match nothing.
  std::vector<Case> cases = {
      {{"Full Name", "First Name", "Last Name"}, {.Name = 0}},
      {{"First Name", "Last Name"}, {.FirstName = 0, .LastName = 1}},
      // "email" outranks "e-mail 1 - value" although it stands further right.
      {{"E-mail 1 - Value", "Email"}, {.Email = 1}},
      {{"  PERSON  -  NAME ", "Person - Email", "person - phone", "Person - Organization", "Person - Labels",
        "Person - Job Title", "About"},
       {.Name = 0, .Email = 1, .Phone = 2, .Title = 5, .Company = 3, .Tags = 4, .Notes = 6}},
      {{"Name", "Email", "Phone", "Company", "Title", "Notes", "Tags"},
       {.Name = 0, .Email = 1, .Phone = 2, .Title = 4, .Company = 3, .Tags = 6, .Notes = 5}},
      {{"Surname", "Given Name", "Mobile", "Group Membership", "Organisation", "Position"},
       {.FirstName = 1, .LastName = 0, .Phone = 2, .Title = 5, .Company = 4, .Tags = 3}},
      {{"Email", "email"}, {.Email = 0}},
      {{}, {}},
      {{"Custom", "Whatever"}, {}},
  };
  // The headers are printed with a failure, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(GuessMapping(c.headers), c.want) << ::testing::PrintToString(c.headers);
}

TEST(MappingTest, Presets) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // "Record ID" appears with and without a stronger header to fix the order of the checks; "First
  // Name" alone must not be enough.
  const Case cases[] = {
      {{"E-mail 1 - Value", "Email"}, "Google Contacts"},
      {{"Organization 1 - Name"}, "Google Contacts"},
      {{"Record ID", "Person - Name"}, "Pipedrive"},
      {{"Record ID"}, "HubSpot"},
      {{"First Name", "Associated Company"}, "HubSpot"},
      {{"First Name"}, std::nullopt},
      {{"Name", "Email"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectPreset(c.headers), c.want) << ::testing::PrintToString(c.headers);
}

TEST(MappingTest, Json) {
  EXPECT_EQ(json::Encode(Mapping{}),
            R"({"name":null,"firstName":null,"lastName":null,"email":null,"phone":null,"title":null,)"
            R"("company":null,"tags":null,"notes":null,"custom":{}})");
  // Column 0 is a real column and must be written as 0, not null. The custom keys are given out of
  // order to show that they come out sorted.
  Mapping m{.Email = 2, .Tags = 0, .Custom = {{"tier", 4}, {"budget", 3}}};
  std::string text = json::Encode(m);
  EXPECT_EQ(text, R"({"name":null,"firstName":null,"lastName":null,"email":2,"phone":null,"title":null,)"
                  R"("company":null,"tags":0,"notes":null,"custom":{"budget":3,"tier":4}})");
  Mapping back;
  ASSERT_TRUE(json::Decode(text, back));
  EXPECT_EQ(back, m);
  // Members missing from the text stay unmapped instead of failing the decode.
  Mapping partial;
  ASSERT_TRUE(json::Decode(R"({"email":1})", partial));
  EXPECT_EQ(partial, (Mapping{.Email = 1}));
}

}  // namespace
}  // namespace qv::csvio
