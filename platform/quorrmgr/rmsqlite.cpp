// rmsqlite - the database adapter (card kind 5) over SQLite: input cards
// and DBQUERY return the rows of a query as delimited text, DBLOOKUP its
// first value, output cards insert their records.  Values reach SQLite only
// as bound parameters: the query text is the one the map or card gives,
// never joined with record data.
//
// The work of one map run on one database file goes through one connection
// (its session), so a run sees its own uncommitted work and never waits for
// itself.  Work that belongs to the run's transaction stays open in that
// connection until the run's clean-up commits or rolls it back.
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorrmgr.h"
#include "rmserve.h"

namespace rmserve {

namespace {

constexpr int kBusyTimeoutMs = 60000;  // how long a run waits for another run's write lock
constexpr char kFieldSeparator = '|';
constexpr char kRecordEnd = '\n';

// ---- the command: -DB file, -QUERY text, -TABLE name ------------------------

struct DbCommand {
    std::string database;
    std::string query;
    std::string table;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one value at text[at]: a text in double or single quotes (the quote
// doubled stands for itself) or a word up to white space.  false when a
// quote is not closed.
bool readValue(std::string_view text, size_t &at, std::string &value) {
    value.clear();
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const char q = text[at++];
        for (;;) {
            if (at >= text.size()) return false;
            if (text[at] == q) {
                if (at + 1 < text.size() && text[at + 1] == q) {
                    value += q;
                    at += 2;
                    continue;
                }
                ++at;
                return true;
            }
            value += text[at++];
        }
    }
    while (at < text.size() && !blank(text[at])) value += text[at++];
    return true;
}

// Parses a database command; false with why set when it cannot be read.
bool parseCommand(std::string_view text, DbCommand &cmd, std::string &why) {
    size_t at = 0;
    bool first = true;
    for (;;) {
        while (at < text.size() && blank(text[at])) ++at;
        if (at >= text.size()) return true;
        if (text[at] != '-') {
            // A first word of its own names the database.
            if (!first || !readValue(text, at, cmd.database)) {
                why = "a word of the command is no option";
                return false;
            }
            first = false;
            continue;
        }
        first = false;
        size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        std::string name(text.substr(at, end - at));
        for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        at = end;
        while (at < text.size() && blank(text[at])) ++at;
        std::string *into = name == "-DB" ? &cmd.database : name == "-QUERY" ? &cmd.query
                                                           : name == "-TABLE" ? &cmd.table
                                                                              : nullptr;
        if (!into) {
            // The option's name only: its value may be a secret.
            why = "unknown option " + name.substr(0, 20);
            return false;
        }
        if (at >= text.size() || !readValue(text, at, *into) || into->empty()) {
            why = "option " + name + " has no value";
            return false;
        }
    }
}

// ---- sessions: one connection per map run and database file -----------------

struct Session {
    sqlite3 *db = nullptr;
    std::string path;  // the database as the command names it (for messages)
    ~Session() {
        if (db) sqlite3_close_v2(db);  // an open transaction is rolled back
    }
};

std::mutex gSessionLock;
std::map<std::pair<VPIHANDLE, std::string>, std::weak_ptr<Session>> &sessions() {
    static std::map<std::pair<VPIHANDLE, std::string>, std::weak_ptr<Session>> all;
    return all;
}

std::string sqliteError(sqlite3 *db, const std::string &path) {
    return "database " + path + ": " + (db ? sqlite3_errmsg(db) : "cannot be opened");
}

// The session of the map's run on the database file, opened when there is
// none.  Only an existing database is opened.
int32_t openSession(VPIHANDLE hMap, const std::string &file, const std::string &name, std::shared_ptr<Session> &out) {
    std::lock_guard<std::mutex> g(gSessionLock);
    auto &all = sessions();
    for (auto it = all.begin(); it != all.end();) it = it->second.expired() ? all.erase(it) : std::next(it);
    const auto key = std::make_pair(hMap, file);
    if (hMap) {
        auto it = all.find(key);
        if (it != all.end() && (out = it->second.lock())) return 0;
    }
    auto s = std::make_shared<Session>();
    s->path = name;
    const int rc = sqlite3_open_v2(file.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The file the name came to and the system's error where there is
        // one (a map function's message has room for little more).
        const int err = s->db ? sqlite3_system_errno(s->db) : 0;
        return Refuse(kDatabaseFailed, err != 0 ? "database " + file + ": " + std::strerror(err) : sqliteError(s->db, file));
    }
    sqlite3_busy_timeout(s->db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(s->db, 1);
    if (hMap) all[key] = s;
    out = std::move(s);
    return 0;
}

int32_t exec(Session &s, const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(s.db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return 0;
    std::string text = "database " + s.path + ": " + (msg ? msg : sqlite3_errmsg(s.db));
    sqlite3_free(msg);
    return Refuse(kDatabaseFailed, text);
}

bool inTransaction(Session &s) { return sqlite3_get_autocommit(s.db) == 0; }

// The open transaction of a run's session, committed or rolled back at the
// run's clean-up.
class DbUnit : public Unit {
public:
    explicit DbUnit(std::shared_ptr<Session> s) : session_(std::move(s)) {}
    int32_t Finish(bool commit) override {
        if (!inTransaction(*session_)) return 0;
        if (!commit) {
            exec(*session_, "ROLLBACK");
            return 0;
        }
        if (exec(*session_, "COMMIT") == 0) return 0;
        const int32_t rc = Refuse(kUnitFailed, std::string("commit failed: ") + sqlite3_errmsg(session_->db));
        exec(*session_, "ROLLBACK");
        return rc;
    }
    Session &session() { return *session_; }

private:
    std::shared_ptr<Session> session_;
};

// One prepared statement, finalised with its scope.
class Statement {
public:
    ~Statement() { sqlite3_finalize(stmt_); }
    int32_t Prepare(Session &s, const std::string &sql) {
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(s.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail) != SQLITE_OK)
            return Refuse(kDatabaseFailed, sqliteError(s.db, s.path));
        if (!stmt_) return Refuse(kBadCommand, "the query is empty");
        while (tail && *tail && blank(*tail)) ++tail;
        if (tail && *tail && *tail != ';') return Refuse(kBadCommand, "the query holds more than one statement");
        return 0;
    }
    sqlite3_stmt *get() const { return stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// Binds the values of one record or data text: the whole text to a single
// parameter, else its fields split at '|', one per parameter.
int32_t bindValues(Session &s, sqlite3_stmt *st, std::string_view text, const char *what) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    const int n = sqlite3_bind_parameter_count(st);
    if (n == 0) {
        if (!text.empty()) return Refuse(kBadCommand, std::string("the query takes no values but the ") + what + " gives some");
        return 0;
    }
    std::vector<std::string_view> fields;
    if (n == 1) {
        fields.push_back(text);
    } else {
        size_t at = 0;
        for (;;) {
            const size_t bar = text.find(kFieldSeparator, at);
            fields.push_back(text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
            if (bar == std::string_view::npos) break;
            at = bar + 1;
        }
    }
    if (static_cast<int>(fields.size()) != n)
        return Refuse(kBadCommand, "the query takes " + std::to_string(n) + " values, the " + what + " gives " +
                                       std::to_string(fields.size()));
    for (int i = 0; i < n; ++i)
        if (sqlite3_bind_text(st, i + 1, fields[i].data(), static_cast<int>(fields[i].size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            return Refuse(kDatabaseFailed, sqliteError(s.db, s.path));
    return 0;
}

// Runs a bound statement; with rows, their values as delimited text (or only
// the first value).
int32_t runStatement(Session &s, sqlite3_stmt *st, std::string *rows, bool firstValueOnly) {
    int row = 0;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return Refuse(kDatabaseFailed, sqliteError(s.db, s.path));
        ++row;
        if (!rows) continue;
        const int columns = sqlite3_column_count(st);
        if (firstValueOnly) {
            const unsigned char *v = sqlite3_column_text(st, 0);
            if (v) rows->assign(reinterpret_cast<const char *>(v), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
            return 0;
        }
        for (int c = 0; c < columns; ++c) {
            const unsigned char *v = sqlite3_column_text(st, c);
            const std::string_view value(v ? reinterpret_cast<const char *>(v) : "",
                                         v ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0);
            // A separator inside a value would shift the fields of the row.
            if (value.find(kFieldSeparator) != std::string_view::npos || value.find(kRecordEnd) != std::string_view::npos)
                return Refuse(kDatabaseFailed, "row " + std::to_string(row) + " column " + std::to_string(c + 1) +
                                                   " holds '|' or a new line");
            if (c) *rows += kFieldSeparator;
            *rows += value;
        }
        *rows += kRecordEnd;
    }
}

// The unit of work of the call's adapter object, begun when there is none;
// its transaction is begun when it is not open.
int32_t beginUnit(Request &r, std::shared_ptr<Session> session, DbUnit *&unit) {
    unit = dynamic_cast<DbUnit *>(FindUnit(r.hAdapter));
    if (!unit) {
        auto made = std::make_unique<DbUnit>(std::move(session));
        unit = made.get();
        KeepUnit(r, std::move(made));
    }
    return inTransaction(unit->session()) ? 0 : exec(unit->session(), "BEGIN IMMEDIATE");
}

// Undoes the work of a failed call: a unit's whole transaction (the run
// fails with it), or the call's own.
void undo(Request &r, Session &s, bool unitWork) {
    if (inTransaction(s)) exec(s, "ROLLBACK");
    if (unitWork) DropUnit(r.hAdapter);
}

std::string quoteIdentifier(const std::string &name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

int32_t writeRecords(Request &r, const DbCommand &cmd, Session &s) {
    std::string data;
    if (const int32_t rc = DrainOutput(r.hAdapter, data)) return rc;
    std::map<int, Statement> byWidth;  // -TABLE: one INSERT per number of fields
    Statement query;
    if (cmd.table.empty())
        if (const int32_t rc = query.Prepare(s, cmd.query)) return rc;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find(kRecordEnd, at);
        if (end == std::string::npos) end = data.size();
        const std::string_view record(data.data() + at, end - at);
        at = end + 1;
        sqlite3_stmt *st = query.get();
        if (!cmd.table.empty()) {
            int width = 1;
            for (char c : record) width += c == kFieldSeparator;
            Statement &ins = byWidth[width];
            if (!ins.get()) {
                std::string sql = "INSERT INTO " + quoteIdentifier(cmd.table) + " VALUES (";
                for (int i = 0; i < width; ++i) sql += i ? ",?" : "?";
                if (const int32_t rc = ins.Prepare(s, sql + ")")) return rc;
            }
            st = ins.get();
            // Each field is a value of its own, even for a table of one column.
            sqlite3_reset(st);
            size_t f = 0;
            for (int i = 0; i < width; ++i) {
                size_t bar = record.find(kFieldSeparator, f);
                if (bar == std::string_view::npos) bar = record.size();
                sqlite3_bind_text(st, i + 1, record.data() + f, static_cast<int>(bar - f), SQLITE_TRANSIENT);
                f = bar + 1;
            }
        } else if (const int32_t rc = bindValues(s, st, record, "record")) {
            return rc;
        }
        if (const int32_t rc = runStatement(s, st, nullptr, false)) return rc;
    }
    return 0;
}

}  // namespace

int32_t ServeDatabase(Request &r, bool &pending, bool &noMoreData) {
    DbCommand cmd, defaults;
    std::string why;
    if (!parseCommand(r.command, cmd, why)) return Refuse(kBadCommand, "database command: " + why);
    if (cmd.database.empty() && !r.settings.empty()) {
        if (!parseCommand(r.settings, defaults, why)) return Refuse(kBadCommand, "database settings: " + why);
        cmd.database = defaults.database;
    }
    if (cmd.database.empty()) return Refuse(kBadCommand, "no database named (-DB)");
    const bool function = r.mode == RM_MODE_DBLOOKUP || r.mode == RM_MODE_DBQUERY;
    if (function) {
        if (!cmd.query.empty() || !cmd.table.empty())
            return Refuse(kBadCommand, "the command of a database function names only the database");
        cmd.query = r.query;
    } else if (r.input ? cmd.query.empty() : cmd.query.empty() == cmd.table.empty()) {
        return Refuse(kBadCommand, r.input ? "an input database card needs -QUERY"
                                           : "an output database card needs -TABLE or -QUERY");
    }
    if (cmd.query.empty() && cmd.table.empty()) return Refuse(kBadCommand, "no query");

    std::shared_ptr<Session> session;
    if (const int32_t rc = openSession(r.hMap, Resolve(r, cmd.database), cmd.database, session)) return rc;
    Session &s = *session;

    if (r.mode == RM_MODE_OUTPUT) {
        // Outside the run's transaction the records of the call are written
        // all or none (inside the run's open transaction, when it has one).
        DbUnit *unit = nullptr;
        const bool own = !r.transaction && !inTransaction(s);
        int32_t rc = r.transaction ? beginUnit(r, session, unit) : own ? exec(s, "BEGIN IMMEDIATE") : 0;
        if (rc == 0) rc = writeRecords(r, cmd, s);
        if (rc == 0 && own) rc = exec(s, "COMMIT");
        if (rc != 0) undo(r, s, r.transaction);
        pending = rc == 0 && r.transaction;
        return rc;
    }

    Statement st;
    if (const int32_t rc = st.Prepare(s, cmd.query)) return rc;
    const bool writes = !sqlite3_stmt_readonly(st.get());
    if (writes && !function) return Refuse(kBadCommand, "the query of an input database card must only read");
    if (const int32_t rc = bindValues(s, st.get(), r.data, "data")) return rc;
    DbUnit *unit = nullptr;
    const bool unitWork = writes && r.transaction;
    if (unitWork) {
        if (const int32_t rc = beginUnit(r, session, unit)) return rc;
    }
    std::string rows;
    int32_t rc = runStatement(s, st.get(), &rows, r.mode == RM_MODE_DBLOOKUP);
    if (rc != 0) {
        if (unitWork) undo(r, s, true);
        return rc;
    }
    pending = unitWork;
    noMoreData = true;
    return FillInput(r.hAdapter, rows);
}

}  // namespace rmserve
