/*
 * Wraps one SQLite connection and its prepared statements, turning error codes into DatabaseError
 * and releasing the handles in destructors. A statement is prepared, has its values bound, and is
 * then stepped row by row or run to its end, with columns read after a step that returned true.
 * Statements keep a plain pointer to the connection, which they need for error texts.
 */
#include "backend/sqlite_db.h"

#include <sqlite3.h>

namespace lumro::backend {

namespace {
[[noreturn]] void fail(sqlite3* db, const char* what)
{
    throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db));
}
} // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : _db(db)
{
    // On failure SQLite leaves _stmt null, so nothing is left to finalize although the destructor
    // does not run after a throwing constructor.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
    }
}

Statement::~Statement()
{
    sqlite3_finalize(_stmt);
}

Statement& Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's view may end before
    // step().
    if (sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(_db, "bind");
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t number)
{
    if (sqlite3_bind_int64(_stmt, index, number) != SQLITE_OK) {
        fail(_db, "bind");
    }
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes)
{
    if (sqlite3_bind_blob(_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(_db, "bind");
    }
    return *this;
}

Statement& Statement::bindNull(int index)
{
    if (sqlite3_bind_null(_stmt, index) != SQLITE_OK) {
        fail(_db, "bind");
    }
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    fail(_db, "step");
}

void Statement::run()
{
    while (step()) {}
}

std::string Statement::text(int column) const
{
    // Read as a blob so that embedded zero bytes survive. The length is asked second because
    // fetching the value may convert it. NULL and empty both give an empty string; isNull() tells
    // them apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(_stmt, column));
    const int n = sqlite3_column_bytes(_stmt, column);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(_stmt, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

Database::Database(const std::string& path)
{
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        // A failed open can still hand out a handle, which owns the message; copy the text before
        // closing.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw DatabaseError("open " + path + ": " + message);
    }
    sqlite3_busy_timeout(_db, 5000);
    exec("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
    }
}

Database::~Database()
{
    sqlite3_close_v2(_db);
}

void Database::exec(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(std::string("exec: ") + message);
    }
}

std::int64_t Database::changes() const
{
    return sqlite3_changes64(_db);
}

} // namespace lumro::backend
