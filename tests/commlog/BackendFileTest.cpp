/*
 * Checks what opening the preallocating SQLite backend does to the file at its path: a new one, a
 * smaller or larger one, one holding a leftover growth table, one with logged rows, or one that is
 * no database. The tests work in temporary folders and let the backend go out of scope before a
 * separate `Reader` connection inspects the result. Where the open must fail, they check the
 * exception, and mostly also that the file is absent or byte for byte unchanged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "CommLogTestSupport.h"

namespace {

using commlogtest::AttachedBackend;
using commlogtest::makeEntry;
using commlogtest::Reader;
using commlogtest::TempDir;

boost::filesystem::path boostPath(const std::filesystem::path& path) {
    return boost::filesystem::path(path.string());
}

std::string contents(const std::filesystem::path& file) {
    // Binary mode keeps the bytes untranslated; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes a plain SQLite file of at least `pages` pages, as another program could have left it.
void makeFileOfPages(const std::filesystem::path& file, int pages) {
    Reader writer(file);
    writer.exec("CREATE TABLE filler (a);");
    // With 4096-byte pages, the schema takes page 1 and the table's root page 2; the blob spills
    // into overflow pages. For 300 pages it has 298 * 4096 = 1220608 bytes, which fill 298 more.
    writer.exec("INSERT INTO filler VALUES (zeroblob(" + std::to_string((pages - 2) * 4096) +
                "));");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(writer.integer("PRAGMA page_count;"), pages);
}

TEST(BackendFile, NewFileIsGrownToExactlyItsPageCount) {
    for (const int pages : {100, 256, 1000}) {
        TempDir dir;
        const auto file = dir.file("log.db");
        { SQLite_Backend_Prealloc backend(boostPath(file), pages); }
        Reader reader(file);
        EXPECT_EQ(reader.integer("PRAGMA page_count;"), pages);
        EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(pages) * 4096);
        EXPECT_EQ(reader.integer("SELECT count(*) FROM sqlite_master WHERE name = 'log';"), 1);
        EXPECT_EQ(reader.integer("SELECT count(*) FROM sqlite_master WHERE name = 'large';"), 0);
        // With full auto-vacuum, dropping a table would shrink the file and undo the growth.
        EXPECT_EQ(reader.integer("PRAGMA auto_vacuum;"), 0);
    }
}

TEST(BackendFile, PageCountBelowMinimumIsRefusedBeforeTheFileIsTouched) {
    // 99 is one below the smallest count accepted in the test above.
    for (const int pages : {99, 0, -1, -256, INT_MIN}) {
        TempDir dir;
        const auto file = dir.file("log.db");
        try {
            SQLite_Backend_Prealloc backend(boostPath(file), pages);
            // Not FAIL, which would return and skip the remaining counts.
            ADD_FAILURE() << pages << " accepted";
        } catch (const SQLite_Backend_Prealloc_Exception& error) {
            EXPECT_EQ(error.code, 2) << pages;
            EXPECT_STREQ(error.what(),
                         "Requested SQLite pre-allocation page counts below minimum.");
        }
        EXPECT_FALSE(std::filesystem::exists(file)) << pages;
    }
}

TEST(BackendFile, MissingFolderFailsToOpen) {
    TempDir dir;
    try {
        SQLite_Backend_Prealloc backend(boostPath(dir.file("missing/log.db")), 256);
        FAIL() << "opened";
    } catch (const SQLiteException& error) {
        // Zero does not mean success here: SQLite's own result is carried in `sqliteResult`.
        EXPECT_EQ(error.code, 0);
        EXPECT_STREQ(error.what(), "SQLite error upon open to database.");
        EXPECT_EQ(error.sqliteResult, SQLITE_CANTOPEN);
        EXPECT_EQ(error.sqliteText, "unable to open database file");
    }
}

TEST(BackendFile, LargerExistingFileIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const auto file = dir.file("log.db");
    makeFileOfPages(file, 300);
    const std::string before = contents(file);
    try {
        SQLite_Backend_Prealloc backend(boostPath(file), 256);
        FAIL() << "accepted";
    } catch (const SQLite_Backend_Prealloc_Exception& error) {
        EXPECT_EQ(error.code, 9);
        EXPECT_STREQ(error.what(),
                     "Requested pre-allocation database size is smaller than current database.");
    }
    EXPECT_EQ(contents(file), before);
}

TEST(BackendFile, SmallerExistingFileIsGrownKeepingItsTables) {
    TempDir dir;
    const auto file = dir.file("log.db");
    // 120 pages lie above the minimum but below the 256 requested, so 136 must be added around
    // `filler`.
    makeFileOfPages(file, 120);
    { SQLite_Backend_Prealloc backend(boostPath(file), 256); }
    Reader reader(file);
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM filler;"), 1);
}

TEST(BackendFile, GrowthTableLeftByAnInterruptedStartIsDropped) {
    TempDir dir;
    const auto file = dir.file("log.db");
    {
        Reader writer(file);
        writer.exec("CREATE TABLE large (a);");
        // 254 pages of blob plus the schema page and the table's root make exactly 256, so the
        // file already has its full size and only the drop is left to do.
        writer.exec("INSERT INTO large VALUES (zeroblob(" + std::to_string(254 * 4096) + "));");
        ASSERT_EQ(writer.integer("PRAGMA page_count;"), 256);
    }
    { SQLite_Backend_Prealloc backend(boostPath(file), 256); }
    Reader reader(file);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM sqlite_master WHERE name = 'large';"), 0);
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    // The drop frees the pages of `large` without shortening the file. Some may be reused for the
    // log's own table, hence a lower bound instead of an exact count.
    EXPECT_GT(reader.integer("PRAGMA freelist_count;"), 200);
}

TEST(BackendFile, ExistingFileKeepsItsRowsAndRowidsGoOn) {
    TempDir dir;
    const auto file = dir.file("log.db");
    {
        AttachedBackend<> log(file, 256);
        for (std::uint16_t id = 1; id <= 5; ++id) {
            CommunicationsLog::writeEntry(makeEntry(id));
        }
    }
    {
        // Reopens the file as a restart would: entry 6 must get rowid 6, after the five rows
        // already there.
        AttachedBackend<> log(file, 256);
        CommunicationsLog::writeEntry(makeEntry(6));
    }
    Reader reader(file);
    EXPECT_EQ(reader.integer("PRAGMA page_count;"), 256);
    const auto rows = reader.rows("SELECT rowid, transactionId FROM log ORDER BY rowid;");
    ASSERT_EQ(rows.size(), 6u);
    // Ids were written in rowid order, so both columns of row `i` must read `i + 1`.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i][1], std::to_string(i + 1));
    }
}

TEST(BackendFile, FileThatIsNotADatabaseIsRefused) {
    TempDir dir;
    const auto file = dir.file("log.db");
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the backend opens it.
    std::ofstream(file) << std::string(8192, 'x');
    EXPECT_THROW(SQLite_Backend_Prealloc(boostPath(file), 256), SQLiteException);
    EXPECT_EQ(contents(file), std::string(8192, 'x'));
}

}  // namespace
