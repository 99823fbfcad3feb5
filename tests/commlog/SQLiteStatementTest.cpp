/*
 * Runs SQL through the backend's statement calls on a database file that belongs to the fixture,
 * which googletest builds separately for each test. Rows come back as sqlite3_value handles from
 * query, or as one 64-bit number from queryInteger. Failures differ by type: SQLite's own errors
 * arrive as SQLiteException with a result code, a missing row as
 * SQLite_Backend_Prealloc_Exception.
 */
#include <gtest/gtest.h>

#include "CommLogTestSupport.h"

namespace {

using commlogtest::TempDir;

// Opens the statement layer to the tests.
class StatementBackend : public SQLite_Backend_Prealloc {
public:
    using SQLite_Backend_Prealloc::execute;
    using SQLite_Backend_Prealloc::prepare;
    using SQLite_Backend_Prealloc::query;
    using SQLite_Backend_Prealloc::queryInteger;
    using SQLite_Backend_Prealloc::SQLite_Backend_Prealloc;
};

class SQLiteStatements : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared after dir: its initializer uses dir's path, and reverse destruction order
    // ends the backend before the directory object.
    StatementBackend db{boost::filesystem::path(dir.file("s.db").string()), 128};
};

TEST_F(SQLiteStatements, CompileErrorCarriesBothCodes) {
    try {
        db.execute("SELEKT 1;");
        FAIL() << "no exception";
    } catch (const SQLiteException& error) {
        EXPECT_EQ(error.code, 3);
        EXPECT_EQ(error.sqliteResult, SQLITE_ERROR);
        EXPECT_EQ(error.sqliteText, "SQL logic error");
        EXPECT_STREQ(error.what(), "SQLite error upon preparing SQL statement.");
    }
    // The connection stays usable after the failure.
    EXPECT_EQ(db.queryInteger("SELECT 7;"), 7);
}

TEST_F(SQLiteStatements, QueryCopiesRowsThatOutliveTheStatement) {
    // Columns without a declared type have no affinity, so each value keeps the storage class it
    // was inserted with, which the type checks below rely on.
    db.execute("CREATE TABLE t (i, s, b);");
    EXPECT_TRUE(
        db.query(db.prepare("INSERT INTO t VALUES (1, 'one', x'00ff'), (2, NULL, 2.5);").get())
            .empty());
    auto statement = db.prepare("SELECT i, s, b FROM t ORDER BY i;");
    auto rows = db.query(statement.get());
    // The statement goes before any value is read, so the checks below pass only if the rows hold
    // their own copies.
    statement.reset();
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 3u);
    EXPECT_EQ(sqlite3_value_int(rows[0][0].get()), 1);
    EXPECT_EQ(sqlite3_value_type(rows[0][1].get()), SQLITE_TEXT);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_value_text(rows[0][1].get())), "one");
    EXPECT_EQ(sqlite3_value_type(rows[0][2].get()), SQLITE_BLOB);
    // The blob x'00ff' starts with a zero byte; a length of 2 shows that it is not treated as a
    // terminated string.
    EXPECT_EQ(sqlite3_value_bytes(rows[0][2].get()), 2);
    EXPECT_EQ(sqlite3_value_type(rows[1][1].get()), SQLITE_NULL);
    EXPECT_EQ(sqlite3_value_type(rows[1][2].get()), SQLITE_FLOAT);
}

TEST_F(SQLiteStatements, QueryIntegerCases) {
    db.execute("CREATE TABLE n (v);");
    // 5000000000 exceeds 32 bits; cut down it would read as 705032704.
    db.execute("INSERT INTO n VALUES (?1), (?2);", {5, 5000000000});
    struct Case {
        const char* sql;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"PRAGMA page_size;", 4096},
        {"SELECT sum(v) FROM n WHERE v < 0;", 0},  // NULL reads as 0
        {"SELECT -12;", -12},
        {"SELECT max(v) FROM n;", 5000000000},  // not cut to 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db.queryInteger(c.sql), c.expected) << c.sql;
    }
    EXPECT_EQ(db.queryInteger("SELECT count(*) FROM n WHERE v = ?1;", {5}), 1);
}

TEST_F(SQLiteStatements, QueryIntegerWithoutRowOrColumn) {
    db.execute("CREATE TABLE e (v);");
    try {
        // Unlike sum(v) over no matches, which still yields one NULL row, this select yields no
        // row at all, so it throws instead of returning 0.
        db.queryInteger("SELECT v FROM e;");
        FAIL() << "no exception";
    } catch (const SQLite_Backend_Prealloc_Exception& error) {
        EXPECT_EQ(error.code, 8);
        EXPECT_STREQ(error.what(), "Requested row in SQLite result was out of bounds.");
    }
    // A pragma that sets a value without reporting it yields no row either.
    EXPECT_THROW(db.queryInteger("PRAGMA auto_vacuum = 0;"), SQLite_Backend_Prealloc_Exception);
}

TEST_F(SQLiteStatements, StepBeyondThePageLimitIsFull) {
    db.execute("CREATE TABLE big (a);");
    try {
        // 1 << 20 is 1048576 bytes, 256 pages of 4096 bytes, more than the fixture's database may
        // grow to.
        db.execute("INSERT INTO big VALUES (zeroblob(?1));", {1 << 20});
        FAIL() << "no exception";
    } catch (const SQLiteException& error) {
        EXPECT_EQ(error.code, 5);
        EXPECT_EQ(error.sqliteResult, SQLITE_FULL);
        EXPECT_STREQ(error.what(), "SQLite error upon executing statement from step function.");
    }
    // The failed insert leaves no partial row behind.
    EXPECT_EQ(db.queryInteger("SELECT count(*) FROM big;"), 0);
}

}  // namespace
