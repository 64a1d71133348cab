// Tests of addNodetoolInfoValues over info outputs that decide which keys it adds and what they
// hold.
#include "plugins/cassandra/ring-census/nodetool_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ring_census {
namespace {

using external_plugin_utils::Record;
using namespace std::string_literals;

// One table row: an info text and the exact Record that addNodetoolInfoValues should leave in an
// empty Record.
struct InfoCase {
  const char* what;
  std::string info;
  Record want;
};

// The groups pin down the patterns as they stand. Each colon needs at least one white-space
// character on both sides, and that white space may span line ends. The label may begin mid-word
// but must be followed by white space. The heap value stops at the first byte that is not a digit,
// dot or minus, so "9e3" yields "9".
TEST(AddNodetoolInfoValues, Table) {
  // Because the white space after a colon may cross line ends, an empty data centre lets .*
  // capture the next non-blank line. Only on the last line, where $ also matches at the end of the
  // text, is the capture empty. A CR is not a line end for $ and is matched by ., so it stays in
  // the value. A text ending in the colon itself matches nothing.
  const std::vector<InfoCase> cases = {
      {"empty text", "", {}},
      {"no label", "ID : 4f1c\nGossip active : true\n", {}},
      {"a rack entry alone", "Rack : r1\n", {{"rack", "r1"s}}},
      {"a whole info output",
       "ID                     : 8d3c1a52-6f0e-4b7a-9c21-5e4d3b2a1f00\n"
       "Gossip active          : true\n"
       "Load                   : 1.21 GB\n"
       "Heap Memory (MB)       : 1021.45 / 8192.00\n"
       "Off Heap Memory (MB)   : 12.03\n"
       "Data Center            : dc-east\n"
       "Rack                   : rack 1\n"
       "Exceptions             : 0\n",
       {{"heap_max_mb", "8192.00"s}, {"datacenter", "dc-east"s}, {"rack", "rack 1"s}}},

      // The heap pattern.
      {"heap maximum", "Heap Memory (MB)   : 12.5 / 1024.0\n", {{"heap_max_mb", "1024.0"s}}},
      {"heap -1", "Heap Memory (MB) : 12.5 / -1\n", {{"heap_max_mb", "-1"s}}},
      {"heap 1.2.3", "Heap Memory (MB) : 12.5 / 1.2.3\n", {{"heap_max_mb", "1.2.3"s}}},
      {"heap lone -", "Heap Memory (MB) : 12.5 / -\n", {{"heap_max_mb", "-"s}}},
      {"heap with a unit", "Heap Memory (MB) : 12.5 / 1024.0MB\n", {{"heap_max_mb", "1024.0"s}}},
      {"heap with an exponent", "Heap Memory (MB) : 1 / 9e3\n", {{"heap_max_mb", "9"s}}},
      {"heap with two slashes", "Heap Memory (MB) : 1 / 2 / 3\n", {{"heap_max_mb", "2"s}}},
      {"heap at the end of the text", "Heap Memory (MB) : 1 / 2", {{"heap_max_mb", "2"s}}},
      {"heap with commas", "Heap Memory (MB) : 1,5 / 2,5\n", {}},
      {"heap without spaces round the slash", "Heap Memory (MB) : 1/2\n", {}},
      {"heap with two spaces before the slash", "Heap Memory (MB) : 1  / 2\n", {}},
      {"heap label on one line, numbers on the next",
       "Heap Memory (MB)\n : 1 / 2\n",
       {{"heap_max_mb", "2"s}}},
      {"heap label in lower case", "heap memory (mb) : 1 / 2\n", {}},

      // White space round the colon.
      {"no white space before a colon",
       "Rack: r1\nData Center: dc1\nHeap Memory (MB): 1 / 2\n",
       {}},
      {"no white space after a colon", "Rack :r1\nData Center :dc1\nHeap Memory (MB) :1 / 2\n", {}},
      {"a vertical tab is not white space", "Rack :\vr1\n", {}},
      {"label at the end of a line, colon and value on the next",
       "Rack\n: r1\n",
       {{"rack", "r1"s}}},

      // Line ends and what the values keep.
      {"CR LF line ends",
       "Heap Memory (MB)       : 1021.45 / 8192.00\r\nData Center            : dc1\r\n"
       "Rack                   : r1\r\n",
       {{"heap_max_mb", "8192.00"s}, {"datacenter", "dc1\r"s}, {"rack", "r1\r"s}}},
      {"trailing spaces and tab stay",
       "Data Center : dc1  \nRack : r1\t\n",
       {{"datacenter", "dc1  "s}, {"rack", "r1\t"s}}},
      {"empty data centre takes the rack line",
       "Data Center :\nRack : r1\n",
       {{"datacenter", "Rack : r1"s}, {"rack", "r1"s}}},
      {"empty data centre, blank lines, CR LF",
       "Data Center : \r\n\r\n  \r\nRack : r1\r\n",
       {{"datacenter", "Rack : r1\r"s}, {"rack", "r1\r"s}}},
      {"empty data centre as the last line",
       "Rack : r1\nData Center : \n",
       {{"datacenter", ""s}, {"rack", "r1"s}}},
      {"text ending with the data centre colon", "Rack : r1\nData Center :", {{"rack", "r1"s}}},
      {"a rack line ended by CR alone runs on to the LF",
       "Rack : r1\rData Center : dc1\n",
       {{"datacenter", "dc1"s}, {"rack", "r1\rData Center : dc1"s}}},
      {"an invalid byte stays in the value",
       "Rack : r\xFF"
       "1\n",
       {{"rack",
         "r\xFF"
         "1"s}}},

      // Which entry wins.
      {"first of two racks", "Rack : r1\nRack : r2\n", {{"rack", "r1"s}}},
      {"a broken first rack leaves the second", "Rack:r1\nRack : r2\n", {{"rack", "r2"s}}},
      {"letters before the label", "XRack : r1\n", {{"rack", "r1"s}}},
      {"a letter after the label", "Racks : r1\n", {}},
      {"label in lower case", "rack : r1\ndata center : dc1\n", {}},
  };
  // SCOPED_TRACE tags any failure with the case name, since EXPECT_EQ compares whole Records and
  // would not show which row failed.
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    Record got;
    // Each case starts from an empty Record, so a key absent from want means its pattern did not
    // match.
    addNodetoolInfoValues(c.info, got);
    EXPECT_EQ(got, c.want);
  }
}

// Checks that only the three info keys are written: other entries stay, and an existing "rack" is
// overwritten rather than kept.
TEST(AddNodetoolInfoValues, AddsToTheCallersRecord) {
  Record result = {{"id", "Test Cluster"s}, {"nodes_up", int64_t{3}}, {"rack", "old"s}};
  addNodetoolInfoValues("Rack : r1\nData Center : dc1\n", result);
  const Record want = {
      {"id", "Test Cluster"s}, {"nodes_up", int64_t{3}}, {"rack", "r1"s}, {"datacenter", "dc1"s}};
  EXPECT_EQ(result, want);
}

}  // namespace
}  // namespace ring_census
