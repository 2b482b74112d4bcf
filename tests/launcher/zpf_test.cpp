// System files: every record version written by the writer loads the same
// watches; every malformed file is refused cleanly; the systems directory
// is searched for *.zpf files; the trigger table: its first pass, and its
// card information shared by the watches of one map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchtesthome.h"
#include "vornmap.h"
#include "vpiobject.h"
#include "watchtable.h"
#include "zpfdesc.h"

namespace {

// Unchecked, so that malformed files (other versions, watches without a map)
// can be made for the reader.
std::vector<unsigned char> build(const std::string& desc) {
  std::vector<unsigned char> image;
  std::string err;
  // The last argument turns the writer's checks off. EXPECT is used because a function returning a
  // value cannot use ASSERT; after a failed build the image is still returned, so a later failure
  // of the same test may only be a consequence.
  EXPECT_TRUE(zpfBuildFromDescription(desc, &image, &err, false)) << err;
  return image;
}

// The watch table (se and ttr) is global like the settings, so both are emptied around each test.
// A test writes an image with writeFile(), reads it with load() and looks at the result through
// watch() and ttr.
class Zpf : public ::testing::Test {
 protected:
  TestHome home;
  void SetUp() override {
    lnchResetSettings();
    resetWatchTable();
    // Set after the reset so that the test's own directory stands: relative map names are
    // completed against it.
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.dir.c_str());
    gnDirmonScanDelay = 1;
  }
  void TearDown() override {
    resetWatchTable();
    lnchResetSettings();
  }
  std::string writeFile(const std::string& name, const std::vector<unsigned char>& bytes) {
    home.write(name, std::string(bytes.begin(), bytes.end()));
    return home.path(name);
  }
  // Loads one file into a fresh table; returns processZpfFile's result.
  int load(const std::string& path) {
    resetWatchTable();
    // pWatches points to a cell that in turn points to the array of watches. The zeroed cell says
    // that there is no array yet; processZpfFile() fills it in, and resetWatchTable() hands it to
    // FreePET at the next load or at tear-down.
    se.pWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
    return processZpfFile("", path.c_str(), &se);
  }
  // The reference is good only until the next load(), which gives the array back. Tests that
  // compare several loads copy what they need first.
  EVENT_TRIGGER& watch(uint32_t i) { return (*se.pWatches)[i]; }
};

// Fields every version can store.
const char* kCommonWatch = R"(
[watch]
szMapFile = ./maps/a.kvb
szComponent = payroll
nMapDelay = 250
dwPendingExpiry = 0x00010005
dwWatchFlags = 0x7
usPriority = 4
usMaxInstances = 3
bTimeOn = 1
usInterval = 15
usUnit = 1
usOnSecond = 30
dwOmitHours = 0x3F
usOmitDays = 0x40
dwTimeOptions = 0x10
bSkipIfBusy = 1
nWorkFileType = 1
bAudit = 1
szAuditFile = audit/a.log
szTraceFile = /var/trace/a.trc
szWorkDir = work
bMapRetry = 1
usRetryCount = 4
usRetryInterval = 9
sRunSetting = -20
usPageSizeK = 64
sPageCount = 12
[input]
szSource = in/file*.txt
bTrigger = 1
usDelete = 2
dwRollback = 3
dwCardSetting1 = 11
dwCardSetting2 = 12
dwCardSetting3 = 13
sCardScope = -2
usBackupFlags = 0x14
szBackup = /bk/in.bak
[input]
szSource = C:lookup.dat
usType = 0
[output]
szTarget = /abs/out.txt
bAppend = 1
usType = 100
dwCardSetting3 = 33
usBackupFlags = 4
)";

// Every field of a card, names included, as one text to compare.
template <class Card>
std::string cardFields(const Card& c) {
  // Cards hold their names in objects read through c_str(), so they are compared as text and not
  // byte by byte. The braced list needs one element type, hence the widening of each field to
  // uint32_t. The comma after each number keeps 1,12 apart from 11,2.
  std::string text;
  for (uint32_t v : {c.nRetries, c.nRetryInterval, c.dwRollback, c.dwCardSetting1, c.dwCardSetting2, c.dwCardSetting3,
                     uint32_t{c.usDelete}, uint32_t{c.usType}, static_cast<uint32_t>(c.sCardScope),
                     uint32_t{c.usBackupFlags}, static_cast<uint32_t>(c.sCardSetting4),
                     static_cast<uint32_t>(c.sCardSetting5), uint32_t{c.usReserved}})
    text += std::to_string(v) + ",";
  return text + c.szBackup.c_str() + "|" + c.szCardExtra.c_str();
}
std::string cardImage(const MAPINPUTCARDS& c) {
  // The overload for input cards adds the fields an output card does not have; the one below does
  // the same for outputs, so the test can call cardImage() on either kind.
  return cardFields(c) + "|" + std::to_string(c.bTrigger) + std::to_string(c.bReuseWorkFile) + c.szSource.c_str();
}
std::string cardImage(const MAPOUTPUTCARDS& c) {
  return cardFields(c) + "|" + std::to_string(c.bAppend) + c.szTarget.c_str();
}

// Writes one description as versions 22 to 25, loads each, and keeps copies of its parts. Version
// 22 then serves as the reference: the other three must equal it, so the detailed values need
// checking only once.
TEST_F(Zpf, EveryVersionGivesTheSameWatches) {
  std::vector<EVENT_TRIGGER> watches;
  std::vector<EXEOPTS> options;
  std::vector<std::string> maps;
  std::vector<std::vector<MAPINPUTCARDS>> inputs;
  std::vector<std::vector<MAPOUTPUTCARDS>> outputs;
  for (int v : {22, 23, 24, 25}) {
    SCOPED_TRACE(v);
    std::string desc = "[system pay]\nversion = " + std::to_string(v) + "\n" + kCommonWatch;
    ASSERT_EQ(load(writeFile("v.zpf", build(desc))), 1) << gszZpfError;
    ASSERT_EQ(se.dwWatchCount, 1u);
    EVENT_TRIGGER w = watch(0);
    // The cards are copied out now because the next load() frees the arrays these pointers lead
    // to.
    inputs.emplace_back(w.pInputCards, w.pInputCards + w.usInputs);
    outputs.emplace_back(w.pOutputCards, w.pOutputCards + w.usOutputs);
    // Addresses differ from load to load, so they are cleared before the watch is kept; otherwise
    // the memcmp below would report a difference between equal watches. The cards they led to are
    // compared separately.
    w.pInputCards = nullptr;
    w.pOutputCards = nullptr;
    options.push_back(w.exeOpts());
    maps.push_back(w.mapFile());
    w.pExeOpts = nullptr;  // shared options and names are compared as such
    w.pszMapFile = nullptr;
    watches.push_back(w);
    EXPECT_STREQ(ttr[0].szSystem, "pay");
    EXPECT_STREQ(se.szLastSystem, "pay");
  }
  for (size_t k = 1; k < watches.size(); ++k) {
    // A byte comparison covers fields that the checks below do not name, so a field added to
    // EVENT_TRIGGER is included without a change here. A new pointer field would have to be
    // cleared above first.
    EXPECT_EQ(memcmp(&watches[0], &watches[k], sizeof(EVENT_TRIGGER)), 0) << "watch of version " << 22 + k;
    EXPECT_EQ(memcmp(&options[0], &options[k], sizeof(EXEOPTS)), 0) << "options of version " << 22 + k;
    EXPECT_EQ(maps[0], maps[k]) << "map of version " << 22 + k;
    ASSERT_EQ(inputs[k].size(), 2u);
    ASSERT_EQ(outputs[k].size(), 1u);
    for (size_t c = 0; c < 2; ++c) EXPECT_EQ(cardImage(inputs[0][c]), cardImage(inputs[k][c]));
    EXPECT_EQ(cardImage(outputs[0][0]), cardImage(outputs[k][0]));
  }
  const EVENT_TRIGGER& w = watches[0];
  const std::string mapDir = home.path("maps");
  // The map name "./maps/a.kvb" is completed with the home directory and loses its "./". The map's
  // directory is then the base for the relative names in the watch: the audit file, the work
  // directory and the file cards.
  EXPECT_EQ(maps[0], mapDir + "/a.kvb");
  EXPECT_STREQ(w.szComponent, "payroll");
  EXPECT_EQ(w.nMapDelay, 250);
  // The load keeps the packed value as it was written; it is turned into seconds later, by
  // lnchSetupTriggerKinds().
  EXPECT_EQ(w.dwPendingExpiry, 0x00010005u);
  EXPECT_EQ(w.usPriority, 4);
  EXPECT_EQ(w.usMaxInstances, 3);
  EXPECT_EQ(w.timeTrigger.usInterval, 15);
  EXPECT_EQ(w.timeTrigger.usOnSecond, 30);
  EXPECT_EQ(w.timeTrigger.dwOmitHours, 0x3Fu);
  EXPECT_EQ(w.timeTrigger.usOmitDays, 0x40);
  EXPECT_EQ(w.nMapRetries, 4u);
  EXPECT_EQ(w.nMapRetryInterval, 9u);
  const EXEOPTS& o = options[0];
  EXPECT_EQ(o.sRunSetting, -20);
  EXPECT_EQ(std::string(o.szAuditFile), mapDir + "/audit/a.log");
  EXPECT_STREQ(o.szTraceFile, "/var/trace/a.trc");
  EXPECT_EQ(std::string(o.szWorkDir), mapDir + "/work");
  EXPECT_EQ(std::string(inputs[0][0].szSource), mapDir + "/in/file*.txt");
  EXPECT_EQ(inputs[0][0].usDelete, 2);
  EXPECT_EQ(inputs[0][0].sCardScope, -2);
  EXPECT_EQ(inputs[0][0].dwCardSetting3, 13u);
  // This is a file card too, but a name with a drive prefix counts as complete and is not joined
  // to the map's directory.
  EXPECT_STREQ(inputs[0][1].szSource, "C:lookup.dat");
  EXPECT_STREQ(outputs[0][0].szTarget, "/abs/out.txt");
  EXPECT_EQ(outputs[0][0].usType, 100);
  EXPECT_EQ(outputs[0][0].dwCardSetting3, 33u);
}

TEST_F(Zpf, FieldsOnlyNewerVersionsStore) {
  const std::string marks = "[system s]\nversion = %V\n[watch]\nszMapFile = /m/a.kvb\nnPendingHigh = 7\nnPendingLow = 2\n";
  // Replaces the %V mark with a version number, so one description can be written in several
  // versions. The description must contain the mark, since the result of find() is used unchecked.
  auto withVersion = [&](const std::string& d, int v) {
    std::string s = d;
    s.replace(s.find("%V"), 2, std::to_string(v));
    return s;
  };
  ASSERT_EQ(load(writeFile("a.zpf", build(withVersion(marks, 23)))), 1);
  EXPECT_EQ(watch(0).nPendingHigh, 7u);
  EXPECT_EQ(watch(0).nPendingLow, 2u);
  ASSERT_EQ(load(writeFile("a.zpf", build(withVersion(marks, 24)))), 1);
  EXPECT_EQ(watch(0).nPendingHigh, 7u);
  EXPECT_EQ(watch(0).nPendingLow, 2u);
  // Version 22 has no marks: the writer refuses to drop them silently.
  std::vector<unsigned char> image;
  std::string err;
  // Called without the last argument, unlike build(), so the writer's checks are on. They are what
  // refuses a field the version cannot hold.
  EXPECT_FALSE(zpfBuildFromDescription(withVersion(marks, 22), &image, &err));
  EXPECT_NE(err.find("version 22"), std::string::npos) << err;

  // Without a version line the writer uses its default version, which is able to store these extra
  // fields.
  ASSERT_EQ(load(writeFile("a.zpf", build("[system s]\n[watch]\nszMapFile = /m/a.kvb\nszExtra = more\n"
                                          "dwExtra1 = 5\nbExtra2 = 1\n[input]\nszSource = /i\n"
                                          "szCardExtra = ce\nsCardSetting4 = 4\nsCardSetting5 = 5\n"))),
            1);
  EXPECT_STREQ(watch(0).exeOpts().szExtra, "more");
  EXPECT_EQ(watch(0).exeOpts().dwExtra1, 5u);
  EXPECT_EQ(watch(0).exeOpts().bExtra2, 1);
  EXPECT_STREQ(watch(0).pInputCards[0].szCardExtra, "ce");
  EXPECT_EQ(watch(0).pInputCards[0].sCardSetting5, 5);

  // A card name beyond 261 characters needs version 24 or later.
  std::string longName = "/" + std::string(400, 'n');
  std::string desc = "[system s]\nversion = %V\n[watch]\nszMapFile = /m/a.kvb\n[input]\nszSource = " + longName + "\n";
  ASSERT_EQ(load(writeFile("a.zpf", build(withVersion(desc, 24)))), 1);
  EXPECT_EQ(std::string(watch(0).pInputCards[0].szSource), longName);
  EXPECT_FALSE(zpfBuildFromDescription(withVersion(desc, 23), &image, &err));
}

TEST_F(Zpf, LoadRules) {
  ASSERT_EQ(load(writeFile("a.zpf", build(R"([system s]
[watch]
szMapFile = /opt/m/a.kvb
bTimeOn = 0
usInterval = 9
dwTimeOptions = 0x11
bMapRetry = 0
usRetryCount = 4
[input]
szSource = in/x.TMP
bTrigger = 1
[input]
szSource = .tmp
bTrigger = 1
[input]
szSource = db.tmp
usType = 5
bTrigger = 1
)"))),
            1);
  const EVENT_TRIGGER& w = watch(0);
  EXPECT_EQ(w.timeTrigger.usInterval, 0);  // time trigger off: interval and options cleared
  EXPECT_EQ(w.timeTrigger.dwTimeOptions, 0u);
  // The description gives a count of 4, but bMapRetry is 0, so the count is dropped.
  EXPECT_EQ(w.nMapRetries, 0u);
  // The name is still made absolute even though the card loses its trigger. The extension test
  // ignores case: ".TMP" counts as ".tmp".
  EXPECT_STREQ(w.pInputCards[0].szSource, "/opt/m/in/x.TMP");
  EXPECT_EQ(w.pInputCards[0].bTrigger, 0u);  // a .tmp file never triggers
  EXPECT_EQ(w.pInputCards[1].bTrigger, 1u);  // a name that is only ".tmp" keeps it
  EXPECT_EQ(w.pInputCards[2].bTrigger, 1u);  // only file cards are looked at
  EXPECT_STREQ(w.pInputCards[2].szSource, "db.tmp");
  // The loader keeps the resolved path, so the expected one is resolved as well; a temporary
  // directory reached through a symbolic link would otherwise compare unequal.
  EXPECT_EQ(std::string(ttr[0].systemFile()), std::filesystem::canonical(home.path("a.zpf")).string());
}

// Watches with equal execution options share one copy of them, and watches
// of one map one copy of its name; options that differ only once their
// names are made absolute against their maps' directories are not shared.
TEST_F(Zpf, WatchesShareEqualOptionsAndMapNamesOnly) {
  ASSERT_EQ(load(writeFile("a.zpf", build(R"([system s]
[watch]
szMapFile = /m/a/x.kvb
szAuditFile = audit.log
[watch]
szMapFile = /m/a/x.kvb
szAuditFile = audit.log
[watch]
szMapFile = /m/b/x.kvb
szAuditFile = audit.log
[watch]
szMapFile = /m/a/x.kvb
szAuditFile = audit.log
bTrace = 1
)"))),
            1)
      << gszZpfError;
  ASSERT_EQ(se.dwWatchCount, 4u);
  // Equal pointers mean one shared record, so a change made through one watch would show in the
  // other as well. Code that needs options of its own for a watch must copy them first.
  EXPECT_EQ(watch(0).pExeOpts, watch(1).pExeOpts);
  // Both descriptions say "audit.log", but the maps lie in /m/a and /m/b. Sharing decided on the
  // text as written would send the audit of watch 2 to the wrong directory.
  EXPECT_NE(watch(0).pExeOpts, watch(2).pExeOpts);
  EXPECT_NE(watch(0).pExeOpts, watch(3).pExeOpts);
  EXPECT_STREQ(watch(1).exeOpts().szAuditFile, "/m/a/audit.log");
  EXPECT_STREQ(watch(2).exeOpts().szAuditFile, "/m/b/audit.log");
  EXPECT_EQ(watch(3).exeOpts().bTrace, 1u);
  EXPECT_EQ(watch(1).exeOpts().bTrace, 0u);
  // Names are shared independently of options: watch 3 has its own options because of bTrace, yet
  // uses the same copy of the map name.
  EXPECT_EQ(watch(0).pszMapFile, watch(3).pszMapFile);
  EXPECT_STREQ(watch(2).mapFile(), "/m/b/x.kvb");
  EXPECT_EQ(ttr[0].pszSystemFile, ttr[2].pszSystemFile);
}

// The card steps on their own: a file card's name made absolute against the
// map's directory, a .tmp input no trigger, a name that would not fit
// refused; an adapter card's name left as it is.
TEST_F(Zpf, CardStepsOfInputsAndOutputs) {
  // The watch and its cards are local and never entered in se, so tear-down does not try to free
  // them.
  EVENT_TRIGGER w{};
  w.pszMapFile = "/opt/m/a.kvb";
  MAPINPUTCARDS ins[3]{};
  MAPOUTPUTCARDS outs[2]{};
  ins[0].szSource = "in/x.txt";
  ins[0].bTrigger = 1;
  ins[1].szSource = "in/part.Tmp";
  ins[1].bTrigger = 1;
  // The name fits its field exactly as it is, but "/opt/m/" would add 7 characters: 2049 + 7 =
  // 2056, more than a card name can hold.
  ins[2].szSource = std::string(kCardSourceSize - 1, 'n');  // 2049 characters, relative
  outs[0].szTarget = "out/y.txt";
  outs[1].szTarget = "cmd -x";
  outs[1].usType = 100;
  w.pInputCards = ins;
  w.pOutputCards = outs;
  w.usInputs = 3;
  w.usOutputs = 2;
  EXPECT_EQ(processZpfInput(&w, 0, 0, nullptr), 1);
  EXPECT_STREQ(ins[0].szSource, "/opt/m/in/x.txt");
  EXPECT_EQ(ins[0].bTrigger, 1u);
  // Losing the trigger is no error: the step returns 1 and only clears bTrigger. The 0 further
  // down is kept for a name that cannot be stored.
  EXPECT_EQ(processZpfInput(&w, 0, 1, nullptr), 1);
  EXPECT_EQ(ins[1].bTrigger, 0u);
  EXPECT_EQ(processZpfInput(&w, 0, 2, nullptr), 0);
  EXPECT_NE(std::string(gszZpfError).find("card name does not fit"), std::string::npos) << gszZpfError;
  EXPECT_EQ(std::string(ins[2].szSource), std::string(kCardSourceSize - 1, 'n')) << "left as it was, never cut";
  EXPECT_EQ(processZpfOutput(&w, 0, 0, nullptr), 1);
  EXPECT_STREQ(outs[0].szTarget, "/opt/m/out/y.txt");
  // "cmd -x" looks like a relative name, but type 100 is no file card, so nothing is put in front
  // of it.
  EXPECT_EQ(processZpfOutput(&w, 0, 1, nullptr), 1);
  EXPECT_STREQ(outs[1].szTarget, "cmd -x");
}

// A request filled with the map-load options of its watch, as the map is
// preloaded with them.
TEST_F(Zpf, LoadOptionsOfARequestFromItsWatch) {
  static EVENT_TRIGGER w{};
  // se.pWatches needs a pointer to a pointer, so this variable plays the part of the cell that
  // load() allocates. Everything here is static and must never reach FreePET.
  static EVENT_TRIGGER* table = &w;
  static EXEOPTS x{};
  w.pExeOpts = &x;
  se.pWatches = &table;
  se.dwWatchCount = 1;
  x.bTrace = 1;
  x.bTraceInput = x.bTraceSummary = 1;
  x.bValidation = 1;
  x.nRestrictions = 2;
  x.bIgnoreSize = 1;
  x.bValidateOption = 1;
  x.usInTraceMode = 3;
  x.dwTraceFrom = 5;
  x.dwTraceTo = 9;
  x.usOutTraceMode = 2;
  x.sOutTraceCard = 2;
  x.usPageSizeK = 64;
  x.sPageCount = 12;
  x.bRunSetting = 1;
  x.sRunSetting = 19;
  x.dwExeFlags = 0x21;
  THREADPARAM r{};
  r.nWatch = 0;
  LauncherPreInitStuff(&r);
  const LOADOPTIONS& lo = r.loadOptions;
  // x names no trace file, yet the request gets this name because tracing is on.
  EXPECT_STREQ(lo.pszTraceFile, "jod");
  EXPECT_EQ(lo.bTraceFlags, 1 | 4);
  // The validation bits depend on bValidation: once it is cleared below, the flags become 0
  // although nRestrictions, bIgnoreSize and bValidateOption stay set.
  EXPECT_EQ(lo.bValidFlags, 8 | 2);
  EXPECT_EQ(lo.wValidation, 1);
  EXPECT_EQ(lo.nTraceFrom, 5);
  EXPECT_EQ(lo.nTraceTo, 9);
  EXPECT_EQ(lo.wOutTraceCard, 2);
  // The watch gives the page size in units of 1024 bytes and the request takes bytes: 64 becomes
  // 65536.
  EXPECT_EQ(lo.nPageSize, 64 * 1024);
  EXPECT_EQ(lo.wPageCount, 12);
  EXPECT_EQ(lo.hAuditBurst, -1);
  EXPECT_EQ(lo.wCentury, 19);
  EXPECT_EQ(r.nExeFlags, 0x21);
  // The same request is filled a second time, so the values must be assigned afresh. Bits merely
  // added to the old ones would leave the first call's flags standing.
  x.bValidation = 0;
  x.bRunSetting = 0;
  LauncherPreInitStuff(&r);
  EXPECT_EQ(r.loadOptions.bValidFlags, 0);
  EXPECT_EQ(r.loadOptions.wCentury, 0);
  r.nWatch = 7;  // no such watch: nothing is filled
  // A value the function would not produce from this watch, so a write to the request would show.
  // Watch 7 lies beyond the dwWatchCount of 1.
  r.loadOptions.nPageSize = -1;
  LauncherPreInitStuff(&r);
  EXPECT_EQ(r.loadOptions.nPageSize, -1);
  // Must run before TearDown, which would otherwise pass the static table to DestroyTriggers() and
  // FreePET(). That is why the checks above are EXPECTs: a failing ASSERT would return before this
  // line.
  se = SYSTEM_EVENTS{};
}

TEST_F(Zpf, BlocksAndFilesNumberTheWatchesInReadOrder) {
  std::string three = "[system one]\n[watch]\nszMapFile = /m/1\n[watch]\nszMapFile = /m/2\n"
                      "[system two]\nversion = 22\n[watch]\nszMapFile = /m/3\n";
  std::string two = "[system three]\nversion = 24\n[watch]\nszMapFile = /m/4\n[watch]\nszMapFile = /m/5\n";
  std::string a = writeFile("a.zpf", build(three)), b = writeFile("b.zpf", build(two));
  // Naming files on the command line makes ReadLauncherFile() read them, in the order given,
  // instead of searching the systems directory. The reset on the next line empties the table but
  // leaves the names in place.
  ASSERT_EQ(GetCommandLineFlags((a + " " + b + " ").c_str()), 1);
  resetWatchTable();
  ASSERT_EQ(ReadLauncherFile(&se), 1) << gszZpfError;
  ASSERT_EQ(se.dwWatchCount, 5u);
  const char* systems[] = {"one", "one", "two", "three", "three"};
  // Numbers run on across blocks and files: a.zpf supplies watches 0 to 2 from two blocks of
  // different versions, and b.zpf goes on with 3 and 4.
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(watch(i).mapFile()), "/m/" + std::to_string(i + 1));
    EXPECT_STREQ(ttr[i].szSystem, systems[i]);
    EXPECT_TRUE(ttr[i].bLocksCreated);
  }
  EXPECT_STREQ(se.szLastSystem, "three");
  // Ends at the index the next watch would get, one past the last used.
  EXPECT_EQ(gnZpfWatchIndex, 5u);
}

TEST_F(Zpf, EmptyFileLoadsNothing) {
  // A file of no bytes is accepted as having no blocks. A file that ends inside its header is an
  // error, as the 60-byte case of the next test shows.
  ASSERT_EQ(load(writeFile("e.zpf", {})), 1);
  EXPECT_EQ(se.dwWatchCount, 0u);
}

// Every malformed file is refused with its message; watches read before the
// fault stay counted, the one being read does not.
TEST_F(Zpf, MalformedFilesAreRefused) {
  const std::string two = "[system s]\n[watch]\nszMapFile = /m/a\n[input]\nszSource = /i\n"
                          "[watch]\nszMapFile = /m/b\n[input]\nszSource = /i\n[output]\nszTarget = /o\n";
  const std::vector<unsigned char> good = build(two);
  // Offset just past the first watch: a header of 128 bytes, a gap of 4, a watch record of 1628
  // and one input card of 2620, together 4380. The second watch starts there with a gap of its
  // own, and the cases below build their offsets from these sizes. A change to a record size has
  // to be made here as well.
  const size_t firstWatchEnd = 128 + 4 + 1628 + 2620;
  // Leaves the header's next-block offset alone, so it points past the end of the shortened file.
  // The file is therefore refused before a watch is read: cutting 10 bytes counts 0 watches here
  // but 1 through cutInside().
  auto cut = [&](size_t n) { return std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(n)); };
  // Cut, with the header's next-block offset saying the block ends there.
  auto cutInside = [&](size_t n) {
    std::vector<unsigned char> b = cut(n);
    // The offset is stored at byte 20 of the header with its highest byte first. A cut at 1132
    // bytes (0x46C) writes 00 00 04 6C.
    for (int k = 0; k < 4; ++k) b[20 + k] = static_cast<unsigned char>(n >> (24 - 8 * k));
    return b;
  };
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::vector<unsigned char> b = good;
    // Overwrites without resizing, so offset and length must lie inside the image. The cases fill
    // a whole text field this way, leaving no room for its ending NUL.
    memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* key;
    // How many watches were complete when the fault was met, which is the dwWatchCount expected
    // after the failed load.
    uint32_t counted;
  } cases[] = {
      {"bad magic", build("[system s]\nmagic = QUORVANE___LFH_X\n[watch]\nszMapFile = /m/a\n"), "InvalidLDF", 0},
      {"version 21", build("[system s]\nversion = 21\n[watch]\nszMapFile = /m/a\n"), "LDFVersionMismatch", 0},
      {"version 26", build("[system s]\nversion = 26\n[watch]\nszMapFile = /m/a\n"), "LDFVersionMismatch", 0},
      {"header cut short", cut(60), "UnableToReadLDF", 0},
      {"file cut short", cut(good.size() - 10), "UnableToReadLDF", 0},
      {"watch record cut short", cutInside(128 + 4 + 1000), "UnableToReadLDF", 0},
      {"input card cut short", cutInside(128 + 4 + 1628 + 100), "UnableToReadLDF", 0},
      {"second watch's output cut short", cutInside(good.size() - 10), "UnableToReadLDF", 1},
      {"second watch missing", cutInside(firstWatchEnd), "UnableToReadLDF", 1},
      {"next block does not move forward", build("[system s]\nnNextBlock = 0\n[watch]\nszMapFile = /m/a\n"),
       "InvalidLDF", 0},
      {"next block past the end", build("[system s]\nnNextBlock = 99999999\n[watch]\nszMapFile = /m/a\n"),
       "UnableToReadLDF", 0},
      {"negative watch count", build("[system s]\nnWatches = -1\n"), "InvalidLDF", 0},
      {"more than 5000 watches", build("[system s]\nnWatches = 5001\n[watch]\nszMapFile = /m/a\n"), "InvalidLDF",
       0},
      {"component name without its NUL", patched(128 + 4 + 326, std::string(34, 'C')), "InvalidLDF", 0},
      {"card name without its NUL", patched(128 + 4 + 1628 + 24, std::string(2050, 'n')), "InvalidLDF", 0},
      {"second watch's map name without its NUL", patched(firstWatchEnd + 4 + 64, std::string(262, 'm')),
       "InvalidLDF", 1},
      {"relative card name too long once made absolute",
       build("[system s]\n[watch]\nszMapFile = /m/a\n[input]\nszSource = " + std::string(2047, 'r') + "\n"),
       "InvalidLDF", 0},
      {"relative audit name too long once made absolute",
       build("[system s]\n[watch]\nszMapFile = /m/a\nszAuditFile = " + std::string(258, 'r') + "\n"),
       "InvalidLDF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row overwrites the same file. The relative-name rows refuse a length reached only by
    // joining: "/m/" and 2047 characters make 2050 for the card, and "/m/" and 258 make 261 for
    // the audit file.
    EXPECT_EQ(load(writeFile("bad.zpf", c.bytes)), 0);
    EXPECT_EQ(std::string(gszZpfError).rfind(c.key, 0), 0u) << gszZpfError;
    EXPECT_EQ(se.dwWatchCount, c.counted);
    for (uint32_t i = 0; i < se.dwWatchCount; ++i) EXPECT_TRUE(ttr[i].bLocksCreated);
    // The watch at this index was being read when the load failed, so it must have no locks.
    // Watches below the count are complete and do have them.
    EXPECT_FALSE(ttr[c.counted].bLocksCreated);
  }
  // 5000 watches fit; one more in a second block does not.
  std::string many = "[system s]\n";
  for (int i = 0; i < 5000; ++i) many += "[watch]\nszMapFile = /m/a\n";
  // Each block passes the check on its own count, 5000 and 1; it is the total over both blocks
  // that exceeds the table. The watches of the first block stay counted.
  ASSERT_EQ(load(writeFile("many.zpf", build(many + "[system t]\n[watch]\nszMapFile = /m/b\n"))), 0);
  EXPECT_EQ(se.dwWatchCount, 5000u);
  EXPECT_EQ(std::string(gszZpfError).rfind("InvalidLDF", 0), 0u);

  EXPECT_EQ(load(home.path("missing.zpf")), 0);
  EXPECT_EQ(std::string(gszZpfError).rfind("UnableToOpenLDF", 0), 0u);
}

TEST_F(Zpf, ReaderRefusesTooLongNamesOnTheCommandLine) {
  ASSERT_EQ(GetCommandLineFlags((std::string(300, 'x') + " ").c_str()), 1);
  // Parsing the command line accepted the word and only counted it as too long; the refusal comes
  // here. Without it, a mistyped name would look like no name at all and start the directory
  // search.
  EXPECT_EQ(ReadLauncherFile(&se), 0);
  EXPECT_EQ(std::string(gszZpfError).rfind("UnableToProcessSystemDir", 0), 0u);
}

TEST_F(Zpf, SystemsDirectorySearch) {
  const std::string one = "[system s]\n[watch]\nszMapFile = /m/a\n";
  writeFile("systems/a.zpf", build(one));
  writeFile("systems/b.zpf.tmp", build(one));
  writeFile("systems/c.txt", build(one));
  std::filesystem::create_directories(home.path("systems/d.zpf"));  // not a regular file
  resetWatchTable();
  ASSERT_EQ(ReadLauncherFile(&se), 1) << gszZpfError;
  // One watch out of four entries: the ending must be exactly .zpf, so b.zpf.tmp and c.txt are
  // passed over, and a directory does not count even with a matching name.
  EXPECT_EQ(se.dwWatchCount, 1u);

  std::filesystem::remove_all(home.path("systems"));
  std::filesystem::create_directories(home.path("systems"));
  resetWatchTable();
  EXPECT_EQ(ReadLauncherFile(&se), 0);  // no system files at all
  EXPECT_EQ(std::string(gszZpfError).rfind("UnableToProcessSystemDir", 0), 0u);

  writeFile("systems/bad.zpf", build("[system s]\nversion = 30\n"));
  writeFile("systems/good.zpf", build(one));
  resetWatchTable();
  EXPECT_EQ(ReadLauncherFile(&se), 0);  // a bad file stops the search
  // The order of directory entries is not fixed. If good.zpf is met first its watch is already
  // counted, otherwise the count is 0; both are right.
  EXPECT_LE(se.dwWatchCount, 1u);
}

TEST_F(Zpf, TriggerKinds) {
  ASSERT_EQ(load(writeFile("t.zpf", build(R"([system s]
# 0: time trigger and one trigger input: two sources
[watch]
szMapFile = /m/a
bTimeOn = 1
usInterval = 5
usUnit = 4
[input]
szSource = /in/a.txt
bTrigger = 1
# 1: one trigger input only, pending expiry 2 minutes
[watch]
szMapFile = /m/b
dwPendingExpiry = 0x00010002
[input]
szSource = /in/b.txt
bTrigger = 1
dwRollback = 6
# 2: time trigger only
[watch]
szMapFile = /m/c
bTimeOn = 1
usInterval = 1
usUnit = 1
# 3: two wildcard trigger cards, all-or-none
[watch]
szMapFile = /m/d
bTimeOn = 1
dwTimeOptions = 0x10
[input]
szSource = /i/a*.txt
bTrigger = 1
[input]
szSource = /i/b*.txt
bTrigger = 1
# 4: one wildcard card "in*.dat?" (relative to the map directory /)
[watch]
szMapFile = /d
dwPendingExpiry = 0x00020030
[input]
szSource = in*.dat?
bTrigger = 1
# 5: an application card cannot trigger
[watch]
szMapFile = /m/f
dwPendingExpiry = 2
dwWatchFlags = 0xFF
nWorkFileType = 0
[input]
szSource = /app
usType = 6
bTrigger = 1
)"))),
            1);
  // Works on watches already loaded and derives the run-time fields in ttr from them, so it must
  // follow the load. It also changes the watches themselves, such as dwRollback and dwWatchFlags.
  lnchSetupTriggerKinds(&se);
  // Two sources can start watch 0, its timer and its input, which rules the mode out. Watches 1
  // and 2 have a single source each and get it.
  EXPECT_EQ(ttr[0].bFifoMode, 0);
  EXPECT_EQ(ttr[0].bTimeTrigger, 1u);
  EXPECT_EQ(ttr[1].bFifoMode, 1);
  // The high half of dwPendingExpiry is the unit and the low half the amount. 0x00010002 is 2
  // minutes, 120 seconds; 0x00020030 in watch 4 is 48 seconds; a plain 2 in watch 5 has unit 0,
  // hours, and gives 7200.
  EXPECT_EQ(ttr[1].nExpirySeconds, 120u);
  // The card was written with 6, binary 110, whose lowest bit is 0.
  EXPECT_EQ(watch(1).pInputCards[0].dwRollback, 0u);  // only bit 0 is kept
  EXPECT_EQ(ttr[2].bFifoMode, 1);
  EXPECT_EQ(ttr[2].usAllOrNone, 2);
  // Two cards have wildcards, so no single card index can be given. Watch 4 has just one such card
  // and holds its index, 0.
  EXPECT_EQ(ttr[3].usWildCard, 0xFFFE);
  EXPECT_EQ(ttr[3].usAllOrNone, 1);
  EXPECT_EQ(ttr[4].usWildCard, 0);
  EXPECT_EQ(std::string(watch(4).pInputCards[0].szSource), "/in*.dat?");
  // In "/in*.dat?" the first wildcard is at position 3 and the last at position 8, so the span
  // covers 8 - 3 + 1 = 6 characters of a name 9 long. The positions refer to the absolute name,
  // including the slash added by the load.
  EXPECT_EQ(ttr[4].usWildOffset, 3);
  EXPECT_EQ(ttr[4].usWildSpan, 6);
  EXPECT_EQ(ttr[4].usWildLength, 9);
  EXPECT_EQ(ttr[4].nExpirySeconds, 48u);
  EXPECT_EQ(ttr[5].bHasTriggerInputs, 0);
  EXPECT_EQ(ttr[5].usAllOrNone, 2);
  EXPECT_EQ(ttr[5].nExpirySeconds, 7200u);
  EXPECT_EQ(ttr[5].bSingleRun, 1u);
  // The description sets all eight low bits, and only the lowest is left.
  EXPECT_EQ(watch(5).dwWatchFlags, 1u);
}

// A '#' starts a comment only after a blank or tab and outside quotes. The one in "a#1.kvb"
// follows a letter and the one in "x # y" is quoted, so both stay part of the value.
TEST(ZpfWriter, CommentsAfterAValue) {
  std::vector<unsigned char> image;
  std::string err;
  ASSERT_TRUE(zpfBuildFromDescription("[system s]  # block\n[watch]\nszMapFile = /m/a#1.kvb  # the map\n"
                                      "usPriority = 3\t# priority\nszComponent = \"x # y\"\n",
                                      &image, &err))
      << err;
  ZPFWATCH w{};
  // Decodes the first watch record straight from the image, past the file header and the gap
  // before the record, so the writer is tested without the loader's rules.
  ASSERT_TRUE(zpfDecodeWatch(image.data() + kZpfHeaderSize + kZpfWatchGap, &w));
  EXPECT_STREQ(w.szMapFile, "/m/a#1.kvb");
  EXPECT_EQ(w.usPriority, 3);
  EXPECT_STREQ(w.szComponent, "x # y");
}

TEST(ZpfWriter, TimeTriggersThatDoNotRepeatNeedNoUnit) {
  // The unit is judged only when the trigger is on and its interval is not 0: a unit of 9 passes
  // in the first row because the trigger is off. The last row does repeat, with a unit inside the
  // range 1 to 4.
  for (const char* tt : {"bTimeOn = 0\nusInterval = 2\nusUnit = 9\n", "bTimeOn = 1\nusInterval = 0\n",
                         "bTimeOn = 1\nusInterval = 3\nusUnit = 3\n"}) {
    std::vector<unsigned char> image;
    std::string err;
    EXPECT_TRUE(zpfBuildFromDescription(std::string("[system s]\n[watch]\nszMapFile = /m/a.kvb\n") + tt, &image, &err))
        << tt << err;
  }
}

TEST(ZpfWriter, RefusesBadDescriptions) {
  struct Case {
    const char* desc;
    const char* message;
  } cases[] = {
      {"[watch]\n", "before any [system]"},
      {"[system s]\n[watch]\nnoSuchField = 1\n", "unknown field noSuchField"},
      {"[system s]\n[watch]\nusPriority = 70000\n", "usPriority"},
      {"[system s]\n[watch]\nusPriority = x\n", "usPriority"},
      {"[system s]\n[watch]\nszComponent = 0123456789012345678901234567890123456\n", "longer than 33"},
      {"[system s]\n[input]\n", "before any [watch]"},
      {"[system s]\n[watch]\nszMapFile\n", "field = value"},
      {"[bogus]\n", "unknown section"},
      {"", "line 1: the description holds no [system] block"},
      {"# nothing but a comment\n\n", "line 2: the description holds no [system] block"},
      {"[system s]\nversion = 26\n", "line 2: version 26 is not a system-file version"},
      {"[system s]\nversion = 21\n", "line 2: version 21"},
      {"[system s]\n[watch]\nszMapFile = /m/a.kvb\n[watch]\nszComponent = x\n", "line 4: the watch names no map"},
      // A repeating time trigger without a unit 1 to 4, at the unit's line
      // (the watch's when the unit was left out).
      {"[system s]\n[watch]\nszMapFile = /m/a.kvb\nbTimeOn = 1\nusInterval = 2\nusUnit = 9\n", "line 6: the watch's time unit 9"},
      {"[system s]\n[watch]\nszMapFile = /m/a.kvb\nusUnit = 5\nbTimeOn = 1\nusInterval = 1\n", "line 4: the watch's time unit 5"},
      {"[system s]\n[watch]\nszMapFile = /m/a.kvb\nbTimeOn = 1\nusInterval = 2\n", "line 2: the watch's time unit 0"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> image;
    std::string err;
    EXPECT_FALSE(zpfBuildFromDescription(c.desc, &image, &err)) << c.desc;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Each refusal must begin with a line number, counted from 1, even for an empty description. A
    // fault known only once a watch is complete, such as a missing map name, is reported at the
    // watch's own [watch] line.
    EXPECT_EQ(err.rfind("line ", 0), 0u) << err;
  }
}


// ---- the trigger table over real compiled maps -------------------------------
// Watches of one map share one card array, which no watch writes; each
// watch's map object and each run's copy of the cards carry the watch's own
// trigger inputs.

void compileMap(const TestHome& home, const std::string& name, const std::string& source) {
  // Compiles the source text and stores the resulting image under the test's home. A failing
  // ASSERT leaves only this helper, so the calling test goes on without the map and fails later
  // when it is loaded.
  std::string image, error;
  ASSERT_TRUE(vorn::CompileSource(source, image, error)) << error;
  home.write(name, image);
}

// Adds two real maps to the system-file fixture: two.kvb with one input and one output, and
// one.kvb with an output only. The base SetUp() runs first, so the table and the settings are
// clean before the maps are written.
class Triggers : public Zpf {
 protected:
  void SetUp() override {
    Zpf::SetUp();
    compileMap(home, "maps/two.kvb",
               "map \"two\"\ninput 1 \"In\" file \"in.txt\"\nend\n"
               "output 1 \"Out\" file \"out.txt\"\n  record $0\nend\n");
    compileMap(home, "maps/one.kvb", "map \"one\"\noutput 1 \"Out\" file \"tick.txt\"\n  record $0\nend\n");
  }
  // Reads the system file written from `desc` into the watch table.
  void read(const std::string& desc) {
    ASSERT_EQ(load(writeFile("s.zpf", build("[system s]\nversion = 25\n" + desc))), 1) << gszZpfError;
  }
  std::string path(const std::string& rel) const { return home.path(rel); }
};

// One watch of two.kvb with a single trigger input of the given card type and one output, matching
// the cards of the map. The relative map name is completed against the home directory, where
// compileMap() put the file.
std::string copyWatch(const std::string& source, int type) {
  return "[watch]\nszMapFile = maps/two.kvb\n[input]\nszSource = " + source + "\nbTrigger = 1\nusType = " +
         std::to_string(type) + "\n[output]\nszTarget = out/o.txt\n";
}

struct CardSource {
  uint16_t kind = 0;
  int set = 0;
  std::string text;
};

CardSource sourceOf(void* object, unsigned card) {
  CardSource s;
  char text[2051] = "";
  // Cards are numbered with the inputs first and the outputs after them, so for two.kvb card 0 is
  // the input and card 1 the output. The set flag tells whether a watch replaced the name compiled
  // into the map.
  EXPECT_EQ(vpiMapGetCardSource(object, card, &s.kind, &s.set, text, sizeof text), 0);
  s.text = text;
  return s;
}

TEST_F(Triggers, WatchesOfOneMapShareItsCardsAndKeepTheirOwnTriggers) {
  read(copyWatch("in/a*.txt", 0) + copyWatch("in/b*.txt", 100) +
       "[watch]\nszMapFile = maps/one.kvb\nbTimeOn = 1\nusInterval = 5\nusUnit = 4\n"
       "[output]\nszTarget = out/t.txt\n");
  ASSERT_EQ(LoadTriggers(&se), 1) << gszTriggerError;

  // One array and one copy of the compiled options per map file.
  EXPECT_EQ(ttr[0].pCardInfo, ttr[1].pCardInfo);
  EXPECT_NE(ttr[0].pCardInfo, ttr[2].pCardInfo);
  EXPECT_EQ(ttr[0].pMapExeOpts, ttr[1].pMapExeOpts);
  // Inputs and outputs together. These are ASSERTs because the checks below index into the array.
  ASSERT_EQ(ttr[0].usCards, 2);
  ASSERT_EQ(ttr[2].usCards, 1);

  // The shared records hold what the engine gave: no watch wrote them.
  const CARDINFO& engine = ttr[0].pCardInfo[0];
  EXPECT_STREQ(engine.szSource, "in.txt");
  EXPECT_EQ(engine.wAdapter, 0);
  int32_t set;
  // Copies the field's bytes by offset into a local variable, which does not depend on how the
  // field is aligned inside the record.
  memcpy(&set, reinterpret_cast<const char*>(&engine) + offsetof(CARDINFO, bSourceSet), sizeof set);
  EXPECT_EQ(set, 0);

  // Each watch's map object names its own trigger input; the output keeps
  // the record's text.
  const struct {
    unsigned watch;
    // A file card (kind 0) is expected with its name completed against the map's directory; kind
    // 100 keeps its text as written.
    std::string source;
    uint16_t kind;
  } kCases[] = {{0, path("maps/in/a*.txt"), 0}, {1, "in/b*.txt", 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.watch);
    CardSource in = sourceOf(ttr[c.watch].hMapObject, 0);
    EXPECT_EQ(in.text, c.source);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.set, 1);
    CardSource out = sourceOf(ttr[c.watch].hMapObject, 1);
    EXPECT_EQ(out.text, "out.txt");
    EXPECT_EQ(out.set, 0);

    // A run's copy of the cards takes the watch's trigger input.
    std::vector<CARDINFO> run(ttr[c.watch].pCardInfo, ttr[c.watch].pCardInfo + ttr[c.watch].usCards);
    // The records passed in are overwritten, so a run has to hand over its own copy. Passing the
    // shared array would give one watch's trigger input to the other watch of the same map.
    lnchApplyWatchCards(c.watch, run.data(), static_cast<unsigned>(run.size()));
    EXPECT_EQ(std::string(run[0].szSource), c.source);
    EXPECT_EQ(run[0].wAdapter, c.kind);
    memcpy(&set, reinterpret_cast<const char*>(&run[0]) + offsetof(CARDINFO, bSourceSet), sizeof set);
    EXPECT_EQ(set, 1);
    EXPECT_STREQ(run[1].szSource, "out.txt");
  }
  // Checked again after both copies were changed: the shared record still has the name from the
  // compiled map.
  EXPECT_STREQ(ttr[0].pCardInfo[0].szSource, "in.txt");

  // Tear-down calls DestroyTriggers() again through resetWatchTable(), because se still has its
  // watches. The pointers must therefore be null afterwards, and for watches 0 and 1 that includes
  // the array they shared.
  EXPECT_EQ(DestroyTriggers(), 1);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(ttr[i].pCardInfo, nullptr);
    EXPECT_EQ(ttr[i].hMapObject, nullptr);
  }
}

// The cards are shared, the card-count check is not: a second watch of a
// map that describes other cards than the map has is refused by name.
TEST_F(Triggers, SecondWatchOfASharedMapWithOtherCardsIsRefused) {
  // The first watch matches the map and the second leaves out the input. Finding the map already
  // loaded must not skip the count check. Watches are numbered from 0, so the message names watch
  // 1.
  read(copyWatch("in/a*.txt", 0) + "[watch]\nszMapFile = maps/two.kvb\n[output]\nszTarget = out/o.txt\n");
  EXPECT_EQ(LoadTriggers(&se), 0);
  EXPECT_EQ(std::string(gszTriggerError),
            "the map " + path("maps/two.kvb") + " has 1 inputs and 1 outputs, watch 1 describes 0 and 1");
}

}  // namespace

namespace {
TEST(GetFullPathFromMap, NamesAgainstTheMapDirectory) {
  struct Case {
    const char* name;
    int size;
    int result;
    const char* out;
  } cases[] = {
      {"in/file.txt", 262, 1, "/opt/m/in/file.txt"},
      {"C:x", 262, 1, "C:x"},
      {"/abs/x", 262, 1, "/abs/x"},
      {"", 262, 1, ""},
      {"in/file.txt", 12, 0, "in/file.txt"},  // would not fit: left as it is
  };
  for (const Case& c : cases) {
    char name[262];
    // Filled with junk to show that the function empties it in each case, including the one that
    // fails.
    char masked[262] = "junk";
    snprintf(name, sizeof name, "%s", c.name);
    // The name is changed in place, and the size passed is the limit that counts, not the real 262
    // bytes of the buffer. With a limit of 12 the name "in/file.txt" fits with its NUL, but
    // "/opt/m/in/file.txt" needs 19 bytes, so 0 is returned.
    EXPECT_EQ(GetFullPathFromMap("/opt/m/a.kvb", name, masked, c.size, nullptr), c.result) << c.name;
    EXPECT_STREQ(name, c.out);
    EXPECT_STREQ(masked, "");
  }
}
}  // namespace

// The guide of zpfwrite documents every field a description can set, each
// in the first column of one of its tables: an operator never needs the
// record headers to write a system file.
TEST(ZpfWriter, TheGuideDocumentsEveryField) {
  // The guide is read from the source tree, so QUOR_SOURCE_DIR must still point to it when the
  // test runs. The ASSERT keeps a guide that cannot be opened from being reported as a long list
  // of undocumented fields.
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tools/zpfwrite/README.md");
  ASSERT_TRUE(in) << "tools/zpfwrite/README.md";
  std::vector<std::string> documented;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    // Takes the first column only. In a row starting "| `usUnit` |" the next " |" is at position
    // 10, so 8 characters from position 2 are kept: the name with its backquotes.
    const std::string first = line.substr(2, line.find(" |", 2) - 2);
    // One cell may hold several names, each between its own pair of backquotes. Moving to the
    // closing quote before the next search keeps it from being taken as the opening of another
    // name.
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      const size_t end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      documented.push_back(first.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  for (int kind : {ZPF_WATCH, ZPF_INPUT, ZPF_OUTPUT}) {
    size_t n = 0;
    const ZpfField* fields = zpfFields(kind, &n);
    // The check goes one way: a field missing from the guide fails, while a row for a field that
    // no longer exists is not noticed.
    for (size_t i = 0; i < n; ++i)
      EXPECT_NE(std::find(documented.begin(), documented.end(), fields[i].name), documented.end())
          << fields[i].name << " (record kind " << kind << ") has no row in tools/zpfwrite/README.md";
  }
}
