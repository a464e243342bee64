/*
 * Checks that colon-named parameters become numbered $n placeholders only outside string literals,
 * quoted identifiers and comments, and that parameter names match regardless of letter case.
 */
#include <gtest/gtest.h>

#include "pg/NamedParameters.h"

namespace {

struct Case {
  const char* statement;
  const char* numbered;
  // Distinct names in order of first use: the name at index 0 is $1, the one at index 1 is $2.
  std::vector<std::string> names;
};

TEST(NamedParameters, BecomeNumberedParametersOutsideQuotesAndComments) {
  // In the third case :x and :X share $1 and keep the first spelling; in the last, a colon
  // followed by a space or a digit starts no parameter.
  const Case cases[] = {
      {"WHERE \"PartTable\".\"PartGroupID\" = :GroupID\norder by 1;",
       "WHERE \"PartTable\".\"PartGroupID\" = $1\norder by 1;",
       {"GroupID"}},
      {"WHERE a = :Patient_ID;", "WHERE a = $1;", {"Patient_ID"}},
      {"a = :x AND b = :Y AND c = :X", "a = $1 AND b = $2 AND c = $1", {"x", "Y"}},
      {"SELECT ':a', \":b\", x::int -- :c\n, /* :d */ :e",
       "SELECT ':a', \":b\", x::int -- :c\n, /* :d */ $1",
       {"e"}},
      {"SELECT 'it''s :a' || :b", "SELECT 'it''s :a' || $1", {"b"}},
      {"SELECT : a, :1", "SELECT : a, :1", {}},
  };
  for (const Case& c : cases) {
    pg::NumberedStatement numbered = pg::NumberParameters(c.statement);
    EXPECT_EQ(numbered.text, c.numbered) << c.statement;
    EXPECT_EQ(numbered.names, c.names) << c.statement;
  }
}

TEST(NamedParameters, NamesCompareWithoutLetterCase) {
  EXPECT_TRUE(pg::SameParameterName("GroupID", "groupid"));
  EXPECT_TRUE(pg::SameParameterName("PATIENT_ID", "Patient_ID"));
  EXPECT_FALSE(pg::SameParameterName("GroupID", "GroupI"));
  // An underscore is part of the name rather than ignored, so Group_ID and GroupID differ.
  EXPECT_FALSE(pg::SameParameterName("Group_ID", "GroupID"));
}

}  // namespace
