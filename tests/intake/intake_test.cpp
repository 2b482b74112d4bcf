// Trigger intake pieces that need no running launcher: the masks and the
// spreading of wildcard values over a request's card names, with the values
// that must not reach other cards' names refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ladapter.h"
#include "lnchglob.h"
#include "threadprm.h"

namespace {

TEST(IntakeMasks, MatchMaskTable) {
  struct Case {
    const char* mask;
    const char* text;
    int match;
  } cases[] = {
      {"*.txt", "a.txt", 1},      {"*.txt", ".txt", 1},         {"*.txt", "a.txt.tmp", 0},
      {"in_?.dat", "in_1.dat", 1}, {"in_?.dat", "in_12.dat", 0}, {"in*.?at", "in_0042.dat", 1},
      {"*", "", 1},                {"?", "", 0},                 {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYcZ", 0},      {"**?", "x", 1},              {"exact", "exact", 1},
      {"exact", "exactly", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchMask(c.mask, c.text), c.match) << c.mask << " / " << c.text;
  EXPECT_EQ(MatchMask(nullptr, "x"), 0);
}

class WildcardSpread : public ::testing::Test {
 protected:
  std::vector<MAPINPUTCARDS> in = std::vector<MAPINPUTCARDS>(3);
  std::vector<MAPOUTPUTCARDS> out = std::vector<MAPOUTPUTCARDS>(1);
  EVENT_TRIGGER w{};
  THREADPARAM r{};

  void SetUp() override {
    in.assign(in.size(), MAPINPUTCARDS{});
    out.assign(out.size(), MAPOUTPUTCARDS{});
    in[0].szSource = "/h/in/*.dat";
    in[0].bTrigger = 1;
    in[1].szSource = "/h/in/in_*.ctl";
    in[1].bTrigger = 1;
    in[2].szSource = "/h/ref/*.ref";  // not a trigger
    out[0].szTarget = "/h/out/o_*.txt";
    w.pInputCards = in.data();
    w.pOutputCards = out.data();
    w.usInputs = 3;
    w.usOutputs = 1;
    w.pszMapFile = "/h/maps/m.kvb";
    ASSERT_EQ(AllocThreadParam(&r, 3, 1), 1);
    r.usInputs = 3;
    r.usOutputs = 1;
    r.pszMapName = w.mapFile();
    for (int i = 0; i < 3; ++i) {
      SetCardName(&r.pCardIO[i], in[i].szSource);
      r.pCardIO[i].bPresent = in[i].bTrigger ? 0 : 1;
    }
    SetCardName(&r.pCardIO[3], out[0].szTarget);
    r.usWildCard = 0;
    r.usWildOffset = 6;  // the * of /h/in/*.dat
    r.usWildSpan = 1;
    r.usWildLength = static_cast<uint16_t>(strlen(in[0].szSource));
  }
  void TearDown() override { FreeThreadParam(&r); }

  void fire(unsigned card, const char* name) {
    SetCardName(&r.pCardIO[card], name);
    r.pCardIO[card].bPresent = 1;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (int i = 0; i < 4; ++i) v.emplace_back(r.pCardIO[i].szName);
    return v;
  }
};

TEST_F(WildcardSpread, ValueFromTheFiredNameReachesTheOtherCards) {
  fire(0, "/h/in/0042.dat");
  EXPECT_EQ(ResolveWildCards(&r, &w, 0), 1);
  // The input that is no trigger takes the value as with wildcard text: a
  // literal "*" would name no file.
  EXPECT_EQ(names(), (std::vector<std::string>{"/h/in/0042.dat", "/h/in/in_0042.ctl", "/h/ref/0042.ref",
                                               "/h/out/o_0042.txt"}));
}

TEST_F(WildcardSpread, WildcardTextIsKeptAndSpread) {
  fire(1, "/h/in/in_0042.ctl");
  EXPECT_EQ(ResolveWildCardsEx(&r, &w, 1, "0042", 4), 1);
  EXPECT_STREQ(r.pCardIO[1].pszWildText, "0042");
  EXPECT_EQ(r.pCardIO[1].nWildTextLength, 4u);
  EXPECT_EQ(names(), (std::vector<std::string>{"/h/in/0042.dat", "/h/in/in_0042.ctl", "/h/ref/0042.ref",
                                               "/h/out/o_0042.txt"}));
}

// A file name may hold any byte but '/': a value with a new line, a tab or
// another control character names the other cards as it stands.
TEST_F(WildcardSpread, ValuesWithControlCharactersAreSpread) {
  for (const std::string& v : std::vector<std::string>{"a\nb", "a\tb", std::string("a\x01", 2)}) {
    TearDown();
    SetUp();
    fire(1, ("/h/in/in_" + v + ".ctl").c_str());
    EXPECT_EQ(ResolveWildCardsEx(&r, &w, 1, v.data(), static_cast<uint32_t>(v.size())), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"/h/in/" + v + ".dat", "/h/in/in_" + v + ".ctl",
                                                 "/h/ref/" + v + ".ref", "/h/out/o_" + v + ".txt"}));
  }
}

TEST_F(WildcardSpread, ValuesThatWouldChangeDirectoriesOrDoNotFitAreRefused) {
  const std::string longValue(2100, 'x');
  const std::vector<std::string> refused = {"../etc", "a/b", "..", longValue};
  fire(1, "/h/in/in_x.ctl");
  const auto before = names();
  for (const std::string& v : refused) {
    EXPECT_EQ(ResolveWildCardsEx(&r, &w, 1, v.data(), static_cast<uint32_t>(v.size())), 0) << v.size();
    EXPECT_EQ(names(), before);
    EXPECT_EQ(r.pCardIO[1].pszWildText, nullptr);
  }
  // From the fired name too: a file called "..x.dat" gives the value "..x".
  fire(0, "/h/in/..x.dat");
  EXPECT_EQ(ResolveWildCards(&r, &w, 0), 0);
  EXPECT_STREQ(r.pCardIO[3].szName, "/h/out/o_*.txt");
}

}  // namespace
