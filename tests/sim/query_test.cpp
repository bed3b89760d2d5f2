// The simulator's query language over fixture rows.
#include "query.h"

#include <gtest/gtest.h>

#include "sim/appliance.h"

namespace {

using core::Json;

// The note member is null in row 1 and absent from the other two, so the cases can tell what a
// missing member counts as.
const Json kRows = Json::parse(R"([
  {"id": 1, "name": "tank", "used": {"parsed": 300}, "tags": ["a"], "note": null},
  {"id": 2, "name": "backup", "used": {"parsed": 100}, "tags": ["a", "b"]},
  {"id": 3, "name": "tank2", "used": {"parsed": 200}, "tags": []}
])");

TEST(Query, FiltersAndOptions) {
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {R"([])", R"([1,2,3])"},
      {R"([[["name","=","tank"]]])", R"([1])"},
      {R"([[["name","!=","tank"]]])", R"([2,3])"},
      {R"([[["id","in",[1,3]]]])", R"([1,3])"},
      {R"([[["id","nin",[1,3]]]])", R"([2])"},
      {R"([[["used.parsed",">=",200]]])", R"([1,3])"},
      {R"([[["used.parsed","<","name"]]])", R"([])"},
      {R"([[["name","^","tank"],["id",">",1]]])", R"([3])"},
      {R"([[["name","$","up"]]])", R"([2])"},
      {R"([[["name","~","^t.*2$"]]])", R"([3])"},
      {R"([[["tags","rin","b"]]])", R"([2])"},
      {R"([[["OR",[["name","=","backup"],["id","=",3]]]]])", R"([2,3])"},
      {R"([[["note","=",null]]])", R"([1,2,3])"},
      {R"([[],{"order_by":["-used.parsed"]}])", R"([1,3,2])"},
      {R"([[],{"order_by":["name"],"offset":1,"limit":1}])", R"([1])"},
      {R"([[],{"limit":0}])", R"([1,2,3])"},
  };
  // Some results are less obvious. A number compared with a string matches no row, and a missing
  // note equals null. Ordered by name the ids are 2, 1, 3, so offset 1 with limit 1 leaves 1. A
  // limit of 0 means no limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Json ids = Json::array();
    // Ids are collected in result order, so the comparison checks sorting as well as filtering.
    for (const Json& row : sim::RunQuery(kRows, Json::parse(c.params))) ids.push_back(row["id"]);
    EXPECT_EQ(ids, Json::parse(c.want));
  }
}

TEST(Query, ShapesCountGetAndSelect) {
  // Rows 2 and 3 match, and count reports both: the limit of 1 does not reduce it.
  EXPECT_EQ(sim::RunQuery(kRows, Json::parse(R"([[["id",">",1]],{"count":true,"limit":1}])")), 2);
  // With get the result is the row itself, not a list, and a dotted select keeps the nesting.
  EXPECT_EQ(sim::RunQuery(kRows, Json::parse(R"([[["id","=",2]],{"get":true,"select":["name","used.parsed"]}])")),
            Json::parse(R"({"name":"backup","used":{"parsed":100}})"));
  // A selected member the row lacks stays absent.
  EXPECT_EQ(sim::RunQuery(kRows, Json::parse(R"([[["id","=",2]],{"select":["name","note"]}])")),
            Json::parse(R"([{"name":"backup"}])"));
  try {
    sim::RunQuery(kRows, Json::parse(R"([[["id","=",9]],{"get":true}])"));
    FAIL() << "get without a match must fail";
  } catch (const sim::MethodError& e) {
    EXPECT_EQ(e.data()["errname"], "ENOENT");
  }
}

TEST(Query, MalformedFiltersAreValidationErrors) {
  // In turn: an unknown operator, a filter without a value, a filter that is no list, "in" without
  // a list, order_by as a plain string, and a negative limit.
  for (const char* params : {R"([[["id","like",1]]])", R"([[["id","="]]])", R"(["id"])", R"([[["id","in",1]]])",
                             R"([[],{"order_by":"name"}])", R"([[],{"limit":-1}])"}) {
    SCOPED_TRACE(params);
    try {
      sim::RunQuery(kRows, Json::parse(params));
      // Not fatal, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const sim::MethodError& e) {
      EXPECT_EQ(e.code(), -32001);
      EXPECT_EQ(e.data()["errname"], "EINVAL");
    }
  }
}

}  // namespace
