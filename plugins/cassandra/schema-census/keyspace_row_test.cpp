// Tests of the keyspace row step: which rows are skipped, what each kept row's Record holds, and
// how Records collect in the run's list.
#include "plugins/cassandra/schema-census/keyspace_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schema_census {
namespace {

using namespace std::string_literals;
using external_plugin_utils::Record;
using external_plugin_utils::RecordList;

const char kSimple[] = "org.apache.cassandra.locator.SimpleStrategy";

TEST(KeyspaceRow, SkipsOnlyTheTwoSystemKeyspacesByteForByte) {
  // Skipped rows are not decoded, so options that are not JSON do not matter.
  for (const std::string& name : {"system"s, "system_traces"s}) {
    for (const std::string& options : {""s, "not json"s, R"({"dc1":3})"s}) {
      SCOPED_TRACE(name + " / " + options);
      EXPECT_TRUE(isSystemKeyspace(name));
      RecordList list;
      EXPECT_FALSE(addKeyspaceRecord({name, "x", options, true}, list).has_value());
      EXPECT_EQ(list, std::nullopt);
      RecordList filled = std::vector<Record>{{{"id", "ks"s}}};
      EXPECT_FALSE(addKeyspaceRecord({name, "x", options, true}, filled).has_value());
      EXPECT_EQ(filled, (std::vector<Record>{{{"id", "ks"s}}}));
    }
  }
  for (const std::string& name :
       {"System"s, "SYSTEM"s, "SYSTEM_TRACES"s, "System_Traces"s, " system"s, "system "s,
        "system\n"s, "systems"s, "system_traces2"s, "system_trace"s, "syste"s, "system_auth"s,
        "system\0"s, "system_traces\0"s, ""s}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_FALSE(isSystemKeyspace(name));
    RecordList list;
    ASSERT_FALSE(addKeyspaceRecord({name, kSimple, "{}", true}, list).has_value());
    EXPECT_EQ(list, (std::vector<Record>{
                        {{"id", name}, {"durable_writes", true}, {"strategy_class", kSimple}}}));
  }
}

TEST(KeyspaceRow, RecordHoldsFixedEntriesThenOptions) {
  struct Case {
    std::string options;
    Record want;
  };
  const auto fixed = [](Record extra) {
    Record r{{"id", "ks"s}, {"durable_writes", true}, {"strategy_class", kSimple}};
    for (auto& [k, v] : extra) r[k] = v;
    return r;
  };
  const std::vector<Case> cases = {
      {"{}", fixed({})},
      {"null", fixed({})},
      {" {} \n", fixed({})},
      // Option values stay text, digits included.
      {R"({"replication_factor":"3"})", fixed({{"replication_factor", "3"s}})},
      {R"({"DC1":"3","dc2":"2","":"1"})", fixed({{"DC1", "3"s}, {"dc2", "2"s}, {"", "1"s}})},
      {R"({"dc1":null})", fixed({{"dc1", ""s}})},
      {R"({"dc1":"1","dc1":"2"})", fixed({{"dc1", "2"s}})},
      {R"({"dc\u00e9":"x\ud800"})", fixed({{"dc\xC3\xA9", "x\xEF\xBF\xBD"s}})},
      // An option named like a fixed key replaces it, with text.
      {R"({"id":"x"})", fixed({{"id", "x"s}})},
      {R"({"durable_writes":"false"})", fixed({{"durable_writes", "false"s}})},
      {R"({"strategy_class":""})", fixed({{"strategy_class", ""s}})},
      {R"({"id":null,"durable_writes":"1","strategy_class":"y","dc1":"3"})",
       Record{{"id", ""s}, {"durable_writes", "1"s}, {"strategy_class", "y"s}, {"dc1", "3"s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RecordList list;
    const auto err = addKeyspaceRecord({"ks", kSimple, c.options, true}, list);
    ASSERT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(list, (std::vector<Record>{c.want}));
  }
}

TEST(KeyspaceRow, EmptyColumnsGiveEmptyTextAndFalse) {
  // What a row of nulls scans to: every text empty, the flag false.
  RecordList list;
  ASSERT_FALSE(addKeyspaceRecord({"", "", "{}", false}, list).has_value());
  EXPECT_EQ(
      list,
      (std::vector<Record>{{{"id", ""s}, {"durable_writes", false}, {"strategy_class", ""s}}}));
  // An empty options text is not JSON.
  EXPECT_TRUE(addKeyspaceRecord(KeyspaceRow{}, list).has_value());
  EXPECT_EQ(list->size(), 1u);
}

TEST(KeyspaceRow, UndecodableOptionsLeaveTheListAsItWas) {
  const RecordList before = std::vector<Record>{
      {{"id", "first"s}, {"durable_writes", true}, {"strategy_class", kSimple}, {"dc1", "3"s}}};
  for (const std::string& options :
       {""s, "   "s, "[]"s, R"("dc1")"s, "3"s, "true"s, R"({"dc1":3})"s, R"({"dc1":true})"s,
        R"({"dc1":false})"s, R"({"dc1":{}})"s, R"({"dc1":["3"]})"s, R"({"dc1":"3"} x)"s,
        R"({"dc1":"3",})"s, R"({'dc1':'3'})"s, "\xEF\xBB\xBF{}"s}) {
    SCOPED_TRACE(options);
    RecordList list = before;
    const auto err = addKeyspaceRecord({"second", kSimple, options, true}, list);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->message.empty());
    EXPECT_EQ(list, before);
  }
}

// The way the run drives the step: one set of scan targets, overwritten by every row.
TEST(KeyspaceRow, RowsOfOneRunCollectInOrderWithoutSharingValues) {
  KeyspaceRow row;
  RecordList list;
  const auto scan = [&](std::string name, std::string cls, std::string options, bool durable) {
    row.name = std::move(name);
    row.strategyClass = std::move(cls);
    row.strategyOptions = std::move(options);
    row.durableWrites = durable;
    ASSERT_FALSE(addKeyspaceRecord(row, list).has_value());
  };
  scan("ks", kSimple, R"({"dc1":"3","id":"renamed"})", true);
  scan("system", "org.apache.cassandra.locator.LocalStrategy", "{}", true);
  // The values of the row before must not stand in for the empty ones of this row.
  scan("ks2", "", "{}", false);
  scan("system_traces", kSimple, R"({"replication_factor":"2"})", true);
  scan("ks", "org.apache.cassandra.locator.NetworkTopologyStrategy", R"({"DC1":"1"})", false);
  row = KeyspaceRow{"changed", "changed", "changed", true};  // the Records hold copies
  EXPECT_EQ(list, (std::vector<Record>{
                      {{"id", "renamed"s},
                       {"durable_writes", true},
                       {"strategy_class", kSimple},
                       {"dc1", "3"s}},
                      {{"id", "ks2"s}, {"durable_writes", false}, {"strategy_class", ""s}},
                      {{"id", "ks"s},
                       {"durable_writes", false},
                       {"strategy_class", "org.apache.cassandra.locator.NetworkTopologyStrategy"s},
                       {"DC1", "1"s}},
                  }));
}

TEST(KeyspaceRowDeathTest, UndecodableOptionsEndTheRun) {
  RecordList list;
  handleKeyspaceRow({"system", kSimple, "not json", true}, list);  // skipped: returns
  handleKeyspaceRow({"ks", kSimple, "{}", true}, list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EXIT(handleKeyspaceRow({"ks", kSimple, R"({"dc1":3})", true}, list),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"can't continue\" error=");
}

}  // namespace
}  // namespace schema_census
