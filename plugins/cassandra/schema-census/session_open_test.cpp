// Tests of the keyspace plugin's answer to a failed session opening: which texts mean "no
// connection" (an empty report) and which end the run with the fatal entry.
#include "plugins/cassandra/schema-census/session_open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace schema_census {
namespace {

TEST(HandleOpeningErrorDeathTest, NoConnectionReportsAnEmptyListAndReturns) {
  for (const std::string text :
       {"no connections were made when creating the session", "no connections were made",
        "gocql: no connections were made", "xno connections were madex"}) {
    SCOPED_TRACE(text);
    // Returning is the point: the process then exits 0 with nothing on standard error.
    EXPECT_EXIT(
        {
          handleOpeningError(census::Error{text});
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

TEST(HandleOpeningErrorDeathTest, AnyOtherFailureIsFatal) {
  struct Case {
    std::string text;
    std::string logged;  // the error item as the line shows it
  };
  for (const Case& c : std::initializer_list<Case>{
           {"No connections were made when creating the session",
            "error=\"No connections were made when creating the session\""},
           {"no connections were mad", "error=\"no connections were mad\""},
           {"no  connections were made", "error=\"no  connections were made\""},
           {"time-out must be positive", "error=\"time-out must be positive\""},
           {"", "error="}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(
        {
          handleOpeningError(census::Error{c.text});
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^time=\".*\" level=fatal msg=\"can't create cassandra session\" " + c.logged + " \n$");
  }
}

}  // namespace
}  // namespace schema_census
