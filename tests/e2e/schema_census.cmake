# schema-census run as a real process against the fake database node on 127.0.0.1:9042; the port
# is shared, so these tests take it in turn.
census_test(e2e_schema_census SOURCES schema_census_test.cpp
            LIBS census_test_support census_fake_node DEPENDS schema-census LOCK port9042)
