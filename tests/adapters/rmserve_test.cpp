// The data the resource manager serves for adapter objects: the database
// adapter over SQLite (queries, lookups, inserts, values bound and never
// spliced into SQL), the test stream adapter over files, units of work
// committed when the map succeeds and rolled back otherwise, and refusals.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "maprun.h"
#include "quoradpt.h"
#include "quorrmgr.h"
#include "vpiobject.h"
#include "vpistream.h"

namespace fs = std::filesystem;

namespace {

// Builds the smallest card a map can be made from: an adapter kind and a direction. The output
// direction has no flag of its own here, so it is simply a bFlags of 0.
CARDINFO card(bool input, uint16_t kind) {
    CARDINFO c;
    // Clears the whole record first, so each field the tests do not set is zero or null instead of
    // whatever was on the stack.
    std::memset(&c, 0, sizeof c);
    c.wAdapter = kind;
    c.bFlags = input ? CARDFLAG_INPUT : 0;
    return c;
}

// A file that does not exist gives "", the same as an empty one. The unit-of-work tests rely on
// this when they look at a target before its commit.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs SQL on a database file of its own connection; the rows as a|b lines.
std::string sql(const fs::path &db, const std::string &text) {
    // A connection of its own sees committed rows only, so the tests can use this helper to tell
    // pending work from finished work.
    sqlite3 *h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    std::string rows;
    char *err = nullptr;
    // Called once per row. The bar goes before every column but the first, so 1 and Ann become
    // "1|Ann". A NULL column reads as empty text and cannot be told from ''. Returning anything
    // but 0 would make sqlite3_exec stop with an error.
    auto each = [](void *out, int n, char **values, char **) {
        auto *s = static_cast<std::string *>(out);
        for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
        *s += "\n";
        return 0;
    };
    // sqlite3_exec runs all statements of the text in turn, which lets SetUp create and fill its
    // tables in one call. Statements without rows leave the result empty.
    EXPECT_EQ(sqlite3_exec(h, text.c_str(), each, &rows, &err), SQLITE_OK) << (err ? err : "");
    // Freed only after the expectation above has printed the message; a null pointer is accepted.
    sqlite3_free(err);
    sqlite3_close(h);
    return rows;
}

// Gives each test its own directory, database, resource-manager table and map, so no rows, files
// or pending units pass from one test to the next. The helpers set properties on an adapter
// object, call the resource manager and read the streams back.
class ServeTest : public ::testing::Test {
protected:
    fs::path root, db;
    void *hpt = nullptr;
    VPIHANDLE map = nullptr;
    // The map's cards: inputs database, test stream, HTTP; outputs database, test stream.
    enum { kDbIn = 1, kStreamIn = 2, kHttpIn = 3, kDbOut = 1, kStreamOut = 2 };

    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/rmserveXXXXXX";
        root = mkdtemp(tmpl);
        // maps and data lie side by side because the commands name their files as "../data/...",
        // which is resolved from the directory of the map's path, maps/m.kvb. SetUp itself writes
        // no such map file.
        fs::create_directories(root / "maps");
        fs::create_directories(root / "data");
        db = root / "data/shop.db";
        // The third customer's name holds the column separator on purpose: one of the read cases
        // expects a row with such a value to be refused.
        sql(db, "create table cust(id integer primary key, name text);"
                "insert into cust values (1, 'Ann'), (2, 'Bob'), (3, 'a|b');"
                "create table orders(id integer, item text not null);");
        hpt = InitTable(nullptr, nullptr);
        ASSERT_NE(hpt, nullptr);
        // Inputs and outputs are numbered separately, each from 1 in the order of this list. The
        // fourth entry is therefore output 1 (kDbOut) and the fifth output 2 (kStreamOut).
        // Reordering the list means changing the enum too.
        std::vector<CARDINFO> cards = {card(true, ADPT_DATABASE), card(true, ADPT_TESTSTREAM),
                                       card(true, ADPT_HTTP), card(false, ADPT_DATABASE),
                                       card(false, ADPT_TESTSTREAM)};
        ASSERT_EQ(vpiMapCreateAllObjects(&map, (root / "maps/m.kvb").c_str(), nullptr, cards.data(),
                                         static_cast<unsigned>(cards.size()), nullptr, nullptr),
                  VPI_OK);
    }
    // The directory goes last, after the map and the table, since destroying a table rolls back
    // the units still open in it and these concern files below root. GoogleTest also comes here
    // after a failed ASSERT in a test.
    void TearDown() override {
        vpiObjectDestroy(map);
        DestroyTable(hpt);
        fs::remove_all(root);
    }

    // n counts within one direction, so the same number can mean an input and an output card. The
    // checks are EXPECT because ASSERT returns without a value and does not compile in a function
    // that returns one; after a failure the caller may get a null handle.
    VPIHANDLE adapter(bool input, unsigned n) {
        VPIHANDLE c = nullptr, a = nullptr;
        EXPECT_EQ(input ? vpiMapGetInputCardObject(map, n, &c) : vpiMapGetOutputCardObject(map, n, &c), VPI_OK);
        EXPECT_EQ(vpiCardGetAdapterObject(c, &a), VPI_OK);
        return a;
    }
    // An adapter object of a map function's card, as the exit procedure attaches it.
    VPIHANDLE attached(uint16_t kind) {
        // Every call attaches a further card to the map, so two calls give two separate adapter
        // objects even for the same kind.
        CARDINFO c = card(false, kind);
        VPIHANDLE h = nullptr, a = nullptr;
        EXPECT_EQ(vpiMapAttachCard(map, &c, &h), VPI_OK);
        EXPECT_EQ(vpiCardGetAdapterObject(h, &a), VPI_OK);
        return a;
    }

    // Sets mode and command on the object, then picks the entry point from the mode: output and
    // put go to RMPutResource, everything else to RMGetResource. flags works both ways: the caller
    // passes the conditions of the call in and finds the outcome in it afterwards, so it must be
    // set anew before each call.
    int32_t call(VPIHANDLE a, int mode, const std::string &command, uint8_t &flags) {
        vpiPropertySetInteger(a, VPI_PROP_ADAPTER_MODE, 0, mode);
        vpiPropertySetText(a, VPI_PROP_ADAPTER_CMD, 0, command.c_str());
        const bool get = mode != RM_MODE_OUTPUT && mode != RM_MODE_PUT;
        return get ? RMGetResource(hpt, a, &flags) : RMPutResource(hpt, a, &flags);
    }
    static std::string input(VPIHANDLE a) {
        VPIHANDLE s = nullptr;
        vpiPropertyGetObject(a, VPI_PROP_INPUT_STREAM, 0, &s);
        int64_t size = 0;
        vpiStreamGetSize(s, &size);
        // The buffer is made as large as the stream and then cut to the bytes really read. A short
        // read thus shows up as shorter data and not as trailing zero bytes.
        std::string data(static_cast<size_t>(size), '\0');
        uint32_t got = 0;
        vpiStreamRead(s, data.data(), static_cast<uint32_t>(size), &got);
        data.resize(got);
        return data;
    }
    // The data a burst wrote (the run empties the stream after each burst).
    static void output(VPIHANDLE a, const std::string &data) {
        VPIHANDLE s = nullptr;
        vpiPropertyGetObject(a, VPI_PROP_OUTPUT_STREAM, 0, &s);
        // A put leaves its data in the stream, so without this a second burst would meet the bytes
        // of the first.
        vpiStreamSetSize(s, 0);
        vpiStreamWrite(s, data.data(), static_cast<uint32_t>(data.size()));
    }
    std::string error(int32_t rc) { return RMGetLastError(hpt, rc); }
    // The clean-up calls read this result to choose between commit and rollback: 0 commits, while
    // the nonzero values used in these tests, such as 8, 12 and 30, roll back. It has to be set
    // before the call that ends the unit.
    void mapResult(int64_t result) { vpiPropertySetInteger(map, VPI_PROP_MAP_RESULT, 0, result); }
};

// Input modes take their SQL from -QUERY in the command. The lookup and query modes take it from
// the query property, and the data is split at '|' into values for the question marks: "1|2" fills
// "between ? and ?" and returns Ann and Bob. The lookup value "1 or 1=1" is compared as one value
// and finds no row. A lookup's result has no line end ("Bob"), a query's rows do ("Ann\n").
TEST_F(ServeTest, DatabaseReadsReturnRowsAndBindValuesNeverSplicingThem) {
    struct Case {
        int mode;
        const char *command, *query, *data, *settings;
        const char *rows;  // expected input stream, or nullptr when refused
        const char *why;   // part of the refusal text
    } cases[] = {
        {RM_MODE_INPUT, "-DB ../data/shop.db -QUERY \"select id, name from cust where id < 3 order by id\"", "", "", "",
         "1|Ann\n2|Bob\n", ""},
        {RM_MODE_TRIGGER_INPUT, "../data/shop.db -query 'select name from cust where name = ''Bob'''", "", "", "",
         "Bob\n", ""},
        {RM_MODE_DBLOOKUP, "-DB ../data/shop.db", "select name from cust where id = ?", "2", "", "Bob", ""},
        {RM_MODE_DBLOOKUP, "-DB ../data/shop.db", "select name from cust where id = ?", "9", "", "", ""},
        {RM_MODE_DBLOOKUP, "-DB ../data/shop.db", "select name from cust where id = ?", "1 or 1=1", "", "", ""},
        {RM_MODE_DBLOOKUP, "-DB ../data/shop.db", "select count(*) from cust where name = ?",
         "x'; drop table cust; --", "", "0", ""},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db", "select id, name from cust where id between ? and ? order by id",
         "1|2", "", "1|Ann\n2|Bob\n", ""},
        {RM_MODE_DBQUERY, "", "select name from cust where id = 1", "", "-DB ../data/shop.db", "Ann\n", ""},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db", "select name from cust where id = 3", "", "", nullptr, "holds '|'"},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db", "select 1; drop table cust", "", "", nullptr, "more than one"},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db", "select name from cust where id between ? and ?", "1", "", nullptr,
         "takes 2 values, the data gives 1"},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db", "select name from cust", "1", "", nullptr, "takes no values"},
        {RM_MODE_DBQUERY, "-DB ../data/shop.db -QUERY x", "select 1", "", "", nullptr, "names only the database"},
        {RM_MODE_DBQUERY, "-DB ../data/none.db", "select 1", "", "", nullptr, "none.db"},
        {RM_MODE_DBQUERY, "-QUERY x", "select 1", "", "", nullptr, "no database named"},
        {RM_MODE_INPUT, "-DB ../data/shop.db -PWD s3cret -QUERY x", "", "", "", nullptr, "unknown option -PWD"},
        {RM_MODE_INPUT, "-DB ../data/shop.db -QUERY \"delete from cust\"", "", "", "", nullptr, "must only read"},
        {RM_MODE_INPUT, "-DB ../data/shop.db -QUERY \"select 1", "", "", "", nullptr, "has no value"},
        {RM_MODE_INPUT, "-DB ../data/shop.db -QUERY \"select * from nothere\"", "", "", "", nullptr, "no such table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " / " + c.query + " / " + c.data);
        // The two input modes run on the map's own database card, the other modes on a freshly
        // attached card for each case.
        VPIHANDLE a = c.mode == RM_MODE_INPUT || c.mode == RM_MODE_TRIGGER_INPUT ? adapter(true, kDbIn)
                                                                                   : attached(ADPT_DATABASE);
        // All three properties are set in every case, even to empty text, because the input cases
        // share one card and would otherwise still carry the values of the case before.
        vpiPropertySetText(a, VPI_PROP_DB_QUERY, 0, c.query);
        // The cast only drops const for the property call. The text is a string literal and lives
        // as long as the program, so the pointer stays valid however long the adapter holds it.
        vpiPropertySetPtr(a, VPI_PROP_DB_DATA, 0, const_cast<char *>(c.data));
        vpiPropertySetText(a, VPI_PROP_DB_SETTINGS, 0, c.settings);
        // The read is made as part of a transaction on purpose. The exact comparison below then
        // shows that this flag is cleared and that no pending flag takes its place.
        uint8_t flags = RM_FLAG_TRANSACTION;
        const int32_t rc = call(a, c.mode, c.command, flags);
        if (c.rows) {
            ASSERT_EQ(rc, 0) << error(rc);
            EXPECT_EQ(input(a), c.rows);
            EXPECT_EQ(flags, RM_FLAG_NO_MORE_DATA) << "a read leaves no unit of work";
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_NE(error(rc).find(c.why), std::string::npos) << error(rc);
            // Checked for every refusal, though only the -PWD case carries the word: its message
            // must name the option and leave out the value.
            EXPECT_EQ(error(rc).find("s3cret"), std::string::npos) << "a secret of the command is never shown";
        }
    }
    EXPECT_EQ(sql(db, "select count(*) from cust"), "3\n") << "data never became SQL";
}

// With -TABLE the fields follow the table's columns, so "1|bolts" becomes id 1 and item bolts.
// With -QUERY they follow the question marks, so "nuts|3" for (item, id) is stored as 3|nuts. In
// the case with the bad record, "4|ok" is well formed but must vanish together with the "5" that
// follows it.
TEST_F(ServeTest, DatabaseOutputCardsInsertTheirRecords) {
    struct Case {
        const char *command;
        const char *records;
        const char *table;  // the orders table afterwards, or nullptr when refused
        const char *why;
    } cases[] = {
        {"-DB ../data/shop.db -TABLE orders", "1|bolts\n2|it's\n", "1|bolts\n2|it's\n", ""},
        {"-DB ../data/shop.db -QUERY \"insert into orders(item, id) values (?, ?)\"", "nuts|3\n", "3|nuts\n", ""},
        {"-DB ../data/shop.db -TABLE 'orders\"; drop table cust; --'", "1|x\n", nullptr, "no such table"},
        // One bad record leaves none of the call's records behind.
        {"-DB ../data/shop.db -TABLE orders", "4|ok\n5\n", nullptr, "1 values"},
        {"-DB ../data/shop.db", "1|x\n", nullptr, "needs -TABLE or -QUERY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        sql(db, "delete from orders");
        VPIHANDLE a = adapter(false, kDbOut);
        output(a, c.records);
        // Neither a transaction nor a rollback flag is passed, so the call has to commit by itself
        // before it returns; the query below, on another connection, would not see the rows
        // otherwise.
        uint8_t flags = 0;
        const int32_t rc = call(a, RM_MODE_OUTPUT, c.command, flags);
        EXPECT_EQ(flags, 0) << "outside the run's transaction nothing stays pending";
        VPIHANDLE stream = nullptr;
        vpiPropertyGetObject(a, VPI_PROP_OUTPUT_STREAM, 0, &stream);
        if (c.table) {
            ASSERT_EQ(rc, 0) << error(rc);
            EXPECT_EQ(sql(db, "select id, item from orders order by id"), c.table);
            // Starts at -1, which no record length equals, so a size call that sets nothing cannot
            // pass for a match.
            int64_t size = -1;
            vpiStreamGetSize(stream, &size);
            EXPECT_EQ(size, static_cast<int64_t>(std::strlen(c.records))) << "the data stays for the card's backup";
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_NE(error(rc).find(c.why), std::string::npos) << error(rc);
            EXPECT_EQ(sql(db, "select count(*) from orders"), "0\n");
            vpiStreamSetSize(stream, 0);
        }
    }
    EXPECT_EQ(sql(db, "select count(*) from cust"), "3\n");
}

// Work of the run's transaction, or of a card that rolls back on failure,
// stays pending until the clean-up, which commits it when the map succeeded
// and rolls it back otherwise; the put leaves the data in the output stream
// for the card's backup.
TEST_F(ServeTest, UnitsOfWorkCommitOnlyWhenTheMapSucceeds) {
    // The same file that the command names as "../data/stream.out" from the maps directory.
    const fs::path target = root / "data/stream.out";
    struct Case {
        bool database;
        uint8_t held;  // the flag that keeps the work for the outcome
        int64_t result;
        bool committed;
    } cases[] = {{true, RM_FLAG_TRANSACTION, 0, true},  {true, RM_FLAG_TRANSACTION, 30, false},
                 {false, RM_FLAG_TRANSACTION, 0, true}, {false, RM_FLAG_TRANSACTION, 12, false},
                 {true, RM_FLAG_ROLLBACK, 8, false},    {false, RM_FLAG_ROLLBACK, 8, false},
                 {true, RM_FLAG_ROLLBACK, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.database ? "database" : "stream") + " flag " + std::to_string(c.held) +
                     " result " + std::to_string(c.result));
        sql(db, "delete from orders");
        fs::remove(target);
        VPIHANDLE a = adapter(false, c.database ? kDbOut : kStreamOut);
        const std::string command = c.database ? "-DB ../data/shop.db -TABLE orders" : "../data/stream.out";
        // Looks at the target from outside the adapter, through a new database connection or by
        // reading the file, and gives "" in both cases while nothing is committed.
        auto seen = [&] {
            return c.database ? sql(db, "select id, item from orders order by id") : slurp(target);
        };
        // Both bursts belong to one unit: nothing shows after the second one either, and the end
        // of the unit brings "1|a" and "2|b" together or neither of them.
        for (const char *burst : {"1|a\n", "2|b\n"}) {
            output(a, burst);
            // Set again for each burst, since the call before replaced the holding flag with
            // RM_FLAG_PENDING.
            uint8_t flags = c.held;
            ASSERT_EQ(call(a, RM_MODE_OUTPUT, command, flags), 0);
            EXPECT_EQ(flags, RM_FLAG_PENDING);
            EXPECT_EQ(seen(), "") << "nothing is visible before the commit";
            VPIHANDLE stream = nullptr;
            int64_t size = 0;
            vpiPropertyGetObject(a, VPI_PROP_OUTPUT_STREAM, 0, &stream);
            vpiStreamGetSize(stream, &size);
            // Each burst is four bytes long, for example "1|a\n". A size of 0 would mean the put
            // had emptied the stream, and 8 that the first burst was still in it.
            EXPECT_EQ(size, 4) << "the data stays for the backup";
        }
        mapResult(c.result);
        uint8_t flags = RM_FLAG_END_UNIT;
        // Called directly and not through call(), because ending a unit needs no new mode or
        // command: the flag alone asks for it, and the map's result decides how it ends.
        EXPECT_EQ(RMPutResource(hpt, a, &flags), 0);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(seen(), c.committed ? "1|a\n2|b\n" : "");
        // The first end call set flags to 0, so the request has to be made again for the repeated
        // call to be an end call at all.
        flags = RM_FLAG_END_UNIT;
        EXPECT_EQ(RMPutResource(hpt, a, &flags), 0) << "an ended unit is not ended twice";
        EXPECT_EQ(seen(), c.committed ? "1|a\n2|b\n" : "");
    }
}

// RM_FLAG_CLEANUP commits the work done so far and reports the unit as still pending, where
// RM_FLAG_END_UNIT closes it. Row 1 is committed that way, so the later failure can take back only
// what came after it.
TEST_F(ServeTest, DatabaseUnitsKeptOpenCommitEachBurstAndFailuresUndoTheUnit) {
    VPIHANDLE a = adapter(false, kDbOut);
    const std::string command = "-DB ../data/shop.db -TABLE orders";
    output(a, "1|a\n");
    uint8_t flags = RM_FLAG_TRANSACTION;
    ASSERT_EQ(call(a, RM_MODE_OUTPUT, command, flags), 0);
    mapResult(0);
    flags = RM_FLAG_CLEANUP;  // end of burst: the unit stays open
    EXPECT_EQ(RMPutResource(hpt, a, &flags), 0);
    EXPECT_EQ(flags, RM_FLAG_PENDING);
    EXPECT_EQ(sql(db, "select id, item from orders"), "1|a\n");
    // A later burst whose record the table refuses takes back that burst's work.
    output(a, "2|b\n3\n");
    // The record "3" has one value for two columns. The call fails on it and also takes back
    // "2|b", which came before it in the same burst.
    flags = RM_FLAG_TRANSACTION;
    EXPECT_LT(call(a, RM_MODE_OUTPUT, command, flags), 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(sql(db, "select id, item from orders"), "1|a\n");
    flags = RM_FLAG_END_UNIT;
    EXPECT_EQ(RMPutResource(hpt, a, &flags), 0) << "the unit went with the failure";
}

TEST_F(ServeTest, DatabaseFunctionsThatWriteJoinTheRunsTransaction) {
    VPIHANDLE first = attached(ADPT_DATABASE), second = attached(ADPT_DATABASE);
    for (VPIHANDLE a : {first, second}) {
        vpiPropertySetText(a, VPI_PROP_DB_QUERY, 0, "insert into orders values (?, ?)");
        // Compares handles to give each card its own row: 7|x for the first and 8|y for the
        // second.
        vpiPropertySetPtr(a, VPI_PROP_DB_DATA, 0, const_cast<char *>(a == first ? "7|x" : "8|y"));
        uint8_t flags = RM_FLAG_TRANSACTION;
        // The second write of the run does not wait for the first one's lock.
        ASSERT_EQ(call(a, RM_MODE_DBQUERY, "-DB ../data/shop.db", flags), 0) << error(-6);
        // An insert returns no rows, hence the no-more-data flag, but unlike a read it also leaves
        // work pending. SQLite lets one transaction at a time write to a database file, so the
        // second insert could not succeed here as a rival of the first.
        EXPECT_EQ(flags, RM_FLAG_PENDING | RM_FLAG_NO_MORE_DATA);
    }
    EXPECT_EQ(sql(db, "select count(*) from orders"), "0\n");
    mapResult(0);
    // The units were begun through RMGetResource, as functions of the map, and are ended through
    // it as well. Both cards make the end call, and each must get 0 although their work is in the
    // same database.
    for (VPIHANDLE a : {first, second}) {
        uint8_t flags = RM_FLAG_END_UNIT;
        EXPECT_EQ(RMGetResource(hpt, a, &flags), 0);
    }
    EXPECT_EQ(sql(db, "select id, item from orders order by id"), "7|x\n8|y\n");
}

// Tables stand side by side: destroying one (a library's) rolls back the
// units begun through it and leaves the others' (the launcher's) open.
TEST_F(ServeTest, DestroyingATableRollsBackItsOwnUnitsOnly) {
    void *other = InitTable(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other, hpt) << "every table is a new one";
    VPIHANDLE mine = adapter(false, kStreamOut), theirs = attached(ADPT_TESTSTREAM);
    // Both tuples deduce to the same type, a handle, a table and a const char pointer, which the
    // braced list requires. call() is not used in the loop because it always goes to hpt.
    for (auto [a, table, file] : {std::tuple{mine, hpt, "../data/mine.out"}, std::tuple{theirs, other, "../data/theirs.out"}}) {
        output(a, "1|a\n");
        vpiPropertySetInteger(a, VPI_PROP_ADAPTER_MODE, 0, RM_MODE_OUTPUT);
        vpiPropertySetText(a, VPI_PROP_ADAPTER_CMD, 0, file);
        uint8_t flags = RM_FLAG_TRANSACTION;
        ASSERT_EQ(RMPutResource(table, a, &flags), 0);
        EXPECT_EQ(flags, RM_FLAG_PENDING);
    }
    // The map counts as successful, so the missing theirs.out below can only come from destroying
    // the table and not from a failed result.
    mapResult(0);
    // Destroyed while its unit is still pending. TearDown destroys only hpt, so this table is not
    // destroyed a second time.
    ASSERT_EQ(DestroyTable(other), 0);
    uint8_t flags = RM_FLAG_END_UNIT;
    EXPECT_LT(RMPutResource(other, theirs, &flags), 0) << "a destroyed table serves nothing";
    // The text is asked of the live table with the code that the destroyed one returned.
    EXPECT_EQ(error(RMPutResource(other, theirs, &flags)), "resource manager: no resource-manager table");
    flags = RM_FLAG_END_UNIT;
    EXPECT_EQ(RMPutResource(hpt, mine, &flags), 0);
    EXPECT_EQ(slurp(root / "data/mine.out"), "1|a\n") << "the other table's unit stayed open and commits";
    EXPECT_FALSE(fs::exists(root / "data/theirs.out")) << "the destroyed table's unit was rolled back";
}

TEST_F(ServeTest, TestStreamReadsAndAddsToFiles) {
    // The unnamed stream is closed at the end of this statement, so the data is in the file before
    // the adapter reads it.
    std::ofstream(root / "data/in.txt") << "r1\nr2\n";
    VPIHANDLE in = adapter(true, kStreamIn);
    uint8_t flags = 0;
    // The blanks around the path are part of the test: they must not become part of the file name.
    ASSERT_EQ(call(in, RM_MODE_INPUT, " ../data/in.txt ", flags), 0);
    EXPECT_EQ(input(in), "r1\nr2\n");
    EXPECT_EQ(flags, RM_FLAG_NO_MORE_DATA);
    flags = 0;
    const int32_t missing = call(in, RM_MODE_INPUT, "../data/none.txt", flags);
    EXPECT_LT(missing, 0);
    EXPECT_NE(error(missing).find("none.txt"), std::string::npos);
    flags = 0;
    // Opening a directory for reading can succeed on POSIX systems, so a successful open alone
    // would not be enough to tell it from a file.
    EXPECT_LT(call(in, RM_MODE_INPUT, "../data", flags), 0) << "a directory is no stream";

    VPIHANDLE out = adapter(false, kStreamOut);
    // No flag holds the work, so each put is complete when it returns, and the second must add to
    // the file and not replace it.
    for (const char *data : {"a\n", "b\n"}) {
        output(out, data);
        flags = 0;
        ASSERT_EQ(call(out, RM_MODE_OUTPUT, "../data/out.txt", flags), 0);
        EXPECT_EQ(flags, 0);
    }
    EXPECT_EQ(slurp(root / "data/out.txt"), "a\nb\n");
    struct stat st;
    ASSERT_EQ(stat((root / "data/out.txt").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = umask(0);
    umask(mask);
    // A new file must get the usual permissions: with a mask of 022 that is 0644. A file made by
    // mkstemp and then renamed would keep 0600 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    for (const auto &e : fs::directory_iterator(root / "data"))
        EXPECT_NE(e.path().extension(), ".tmp") << "no temporary file is left: " << e.path();
}

TEST_F(ServeTest, CallsThatCannotBeServedSayWhy) {
    // Its address is readable memory that is no table, so the manager has to recognise its own
    // tables and cannot just test for null.
    int notATable = 0;
    struct Case {
        void *table;  // nullptr: the live table
        bool object;
        unsigned card;
        int mode;
        const char *why;
    } cases[] = {
        {&notATable, true, kDbIn, RM_MODE_INPUT, "no resource-manager table"},
        {nullptr, false, kDbIn, RM_MODE_INPUT, "no adapter object"},
        {nullptr, true, kHttpIn, RM_MODE_INPUT, "HTTP cards are not served"},
        {nullptr, true, kDbIn, RM_MODE_OUTPUT, "mode 16 is not served by RMGetResource"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        void *table = c.table ? c.table : hpt;
        VPIHANDLE a = c.object ? adapter(true, c.card) : nullptr;
        // Without an object there is no place for the mode, and the refusal must come from the
        // null handle itself.
        if (a) vpiPropertySetInteger(a, VPI_PROP_ADAPTER_MODE, 0, c.mode);
        uint8_t flags = 0;
        // Called directly, since call() would send the output mode to RMPutResource and the last
        // case would never reach this entry point.
        const int32_t rc = RMGetResource(table, a, &flags);
        EXPECT_LT(rc, 0);
        // The text is asked of the same pointer the call was given, so in the first case
        // RMGetLastError must also cope with something that is no table.
        EXPECT_NE(std::string(RMGetLastError(table, rc)).find(c.why), std::string::npos) << RMGetLastError(table, rc);
    }
}

}  // namespace
