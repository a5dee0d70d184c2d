#include "filters/member_selection.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filters/filter_language.h"

namespace nivora {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MemberSelectionTest, FieldsAreTheFirstPartsOfEveryPathUnderEveryOperator) {
  EXPECT_THAT(FilterTopLevelFields(json::parse(
                  R"({"z.y": 1, "$and": [{"a": 1}, {"$or": {"x": {"b.c": 2}}}],
                      "$nor": [{"c": 1}], "$not": {"$not": {"d.e.f": {"$exists": true}}},
                      "a": {"$ne": 3}})")),
              ElementsAre("a", "b", "c", "d", "z"));
  EXPECT_THAT(FilterTopLevelFields(json::parse("{}")), IsEmpty());
  EXPECT_THAT(FilterTopLevelFields(json::parse(R"({"$and": [null, []]})")), IsEmpty());
}

TEST(MemberSelectionTest, KeepsOnlyNamedMembersWholeAndTheLastOfARepeatedName) {
  json out;
  ASSERT_TRUE(SelectMembers(R"({"a": {"b": [1, "]"]}, "skip": {"x": "}"}, "c": "v", "c": 2})",
                            {"a", "c", "missing"}, &out));
  EXPECT_EQ(out, json::parse(R"({"a": {"b": [1, "]"]}, "c": 2})"));
  ASSERT_TRUE(SelectMembers(" { } ", {"a"}, &out));
  EXPECT_EQ(out, json::object());
}

// What the scan leaves to a whole parse.
TEST(MemberSelectionTest, RefusesWhatOnlyAWholeParseCanTell) {
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  json out;
  for (const std::string& text :
       {std::string("[1]"), std::string("5"), std::string(R"({"\u0061": 1})"),
        std::string(R"({"a": 1,})"), std::string(R"({"a": 1} {})"), std::string(R"({"a": [1})"),
        std::string(R"({"a": 01})"), R"({"b": )" + deep + "}", std::string("")}) {
    EXPECT_FALSE(SelectMembers(text, {"a"}, &out)) << text;
  }
}

}  // namespace
}  // namespace nivora
