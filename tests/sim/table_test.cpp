// The locked keyed table behind the simulator's areas.
#include "table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using core::Json;

Json names(const sim::JsonTable& t) {
  Json out = Json::array();
  for (const auto& r : t.Snapshot()) out.push_back(r.is_object() ? r.value("name", Json()) : Json());
  return out;
}

TEST(JsonTable, KeyedOperationsSeeTheFirstRowWithTheKey) {
  sim::JsonTable t("name", Json::parse(R"([{"name":"a","n":1},{"name":"b","n":2},{"name":"a","n":3},"junk"])"));
  EXPECT_EQ((*t.Get("a"))["n"], 1);
  EXPECT_FALSE(t.Get("zz"));
  EXPECT_EQ(t.Get(nullptr), Json("junk"));  // a row without the member has a null key

  t.Set({{"name", "b"}, {"n", 20}});  // replaced in place
  t.Set({{"name", "c"}, {"n", 4}});   // appended
  EXPECT_EQ(names(t), Json::parse(R"(["a","b","a",null,"c"])"));
  EXPECT_EQ((*t.Get("b"))["n"], 20);

  EXPECT_TRUE(t.Update("a", [](Json& r) { r["n"] = 10; }));
  EXPECT_FALSE(t.Update("zz", [](Json&) { ADD_FAILURE() << "no row to update"; }));
  EXPECT_EQ(t.Snapshot()[2]["n"], 3);  // only the first "a" changed

  EXPECT_TRUE(t.Erase("a"));
  EXPECT_TRUE(t.Erase("a"));
  EXPECT_FALSE(t.Erase("a"));
  EXPECT_EQ(names(t), Json::parse(R"(["b",null,"c"])"));

  EXPECT_EQ(t.Query(Json::parse(R"([[["n", ">", 5]], {"select": ["name"]}])")), Json::parse(R"([{"name":"b"}])"));
  t.Replace(Json::array());
  EXPECT_EQ(t.Query(Json::parse(R"([[], {"count": true}])")), 0);
  EXPECT_EQ(sim::JsonTable("id", nullptr).Snapshot(), Json::array());  // not a list: an empty table
}

// Changes from many threads are neither lost nor torn: each one runs whole
// under the lock.
TEST(JsonTable, ConcurrentChangesAreNotLost) {
  sim::JsonTable t("id", Json::parse(R"([{"id":1,"n":0}])"));
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      for (int k = 0; k < kRounds; ++k) {
        t.Update(1, [](Json& r) { r["n"] = r["n"].get<int>() + 1; });
        t.Set({{"id", 100 + i}, {"k", k}});
        t.Change([](Json& rows) { rows.push_back({{"id", -1}}); });
        t.Erase(-1);
        (void)t.Query(Json::array());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*t.Get(1))["n"], kThreads * kRounds);
  EXPECT_EQ(t.Snapshot().size(), 1u + kThreads);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ((*t.Get(100 + i))["k"], kRounds - 1);
}

}  // namespace
