// Adapter services: names, libraries, entries and conditions of the table.
#include "quoradpt.h"

#include <gtest/gtest.h>

#include <string>

// Checks the adapter table through three lookups: type and text selector to a string, string back
// to a type, and type and condition to true or false. The first test covers the way out to the
// caller's buffer, the second the way back and the conditions, both with unknown input as well as
// known.
TEST(AdapterServices, TextsOfTheTable)
{
    struct {
        unsigned short type;
        int what;
        const char* text;  // nullptr: none
    } cases[] = {
        {ADPT_FILE, ADPT_STR_LIBRARY, "q7file"},
        {ADPT_FILE, ADPT_STR_SHORTNAME, "FILE"},
        {ADPT_GZIP, ADPT_STR_LIBRARY, "q7gzip"},
        {ADPT_GZIP, ADPT_STR_INPUT, "Get"},
        {ADPT_GZIP, ADPT_STR_OUTPUT, "Put"},
        {ADPT_GZIP, ADPT_STR_NAME, "Compression Adapter"},
        {ADPT_HTTP, ADPT_STR_SHORTNAME, "HTTP"},
        {ADPT_BASE64, ADPT_STR_INPUT, "B64AdapterEntry"},
        {ADPT_HTTP, ADPT_STR_LIBRARY, nullptr},   // served by the resource manager
        {ADPT_GZIP, 3, nullptr},                  // no such text
        {4, ADPT_STR_NAME, nullptr},              // memory cards are no adapter
        {ADPT_UNKNOWN, ADPT_STR_NAME, nullptr},
    };
    for (const auto& c : cases) {
        // The buffer starts as junk and the length as -1, so a lookup that finds nothing has to
        // empty the text and set the length to 0 itself; leaving them untouched fails the checks
        // below.
        char out[64] = "junk";
        int len = -1;
        const int rc = GetAdptString(out, c.type, c.what, sizeof out, &len);
        EXPECT_EQ(rc, c.text ? 1 : 0) << c.type << "/" << c.what;
        EXPECT_STREQ(out, c.text ? c.text : "");
        EXPECT_EQ(len, static_cast<int>(std::string(out).size()));
    }
    // Five bytes hold four characters and the terminator. The cut still counts as success, and the
    // length is that of the cut text, not of the full name.
    char small[5];
    int len = 0;
    EXPECT_EQ(GetAdptString(small, ADPT_GZIP, ADPT_STR_NAME, sizeof small, &len), 1);
    EXPECT_STREQ(small, "Comp");  // cut to the caller's size
    EXPECT_EQ(len, 4);
    EXPECT_EQ(GetAdptString(nullptr, ADPT_GZIP, ADPT_STR_NAME, 10, nullptr), 0);
}

TEST(AdapterServices, NamesToTypesAndConditions)
{
    EXPECT_EQ(GetAdptFromString("HTTP", ADPT_STR_SHORTNAME), ADPT_HTTP);
    // Short names match whatever their case.
    EXPECT_EQ(GetAdptFromString("gzip", ADPT_STR_SHORTNAME), ADPT_GZIP);
    EXPECT_EQ(GetAdptFromString("Compression Adapter", ADPT_STR_NAME), ADPT_GZIP);
    EXPECT_EQ(GetAdptFromString("FILE", ADPT_STR_SHORTNAME), ADPT_FILE);
    // An empty or null name means the file adapter, while a name that matches nothing gives
    // ADPT_UNKNOWN.
    EXPECT_EQ(GetAdptFromString("", ADPT_STR_SHORTNAME), ADPT_FILE);
    EXPECT_EQ(GetAdptFromString(nullptr, ADPT_STR_SHORTNAME), ADPT_FILE);
    EXPECT_EQ(GetAdptFromString("NOPE", ADPT_STR_SHORTNAME), ADPT_UNKNOWN);

    EXPECT_TRUE(AdptTestCondition(ADPT_HTTP, ADPT_COND_RESOURCE_MANAGED));
    EXPECT_TRUE(AdptTestCondition(ADPT_DATABASE, ADPT_COND_RESOURCE_MANAGED));
    EXPECT_FALSE(AdptTestCondition(ADPT_FILE, ADPT_COND_RESOURCE_MANAGED));
    EXPECT_FALSE(AdptTestCondition(ADPT_GZIP, ADPT_COND_RESOURCE_MANAGED));
    EXPECT_TRUE(AdptTestCondition(ADPT_TESTSTREAM, ADPT_COND_KEEP_ACROSS_BURSTS));
    EXPECT_TRUE(AdptTestCondition(ADPT_TESTSTREAM, ADPT_COND_WILDCARD_TEXT));
    EXPECT_FALSE(AdptTestCondition(ADPT_FILE, ADPT_COND_WILDCARD_TEXT));
    // An unknown type and an unknown condition number both answer false.
    EXPECT_FALSE(AdptTestCondition(ADPT_UNKNOWN, ADPT_COND_RESOURCE_MANAGED));
    EXPECT_FALSE(AdptTestCondition(ADPT_HTTP, 99));
}
