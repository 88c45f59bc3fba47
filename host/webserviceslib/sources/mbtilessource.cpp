// The MBTiles source: tiles as rows of an SQLite archive, counted from the bottom (TMS).
// A pool of read-only connections lets several threads read at once.
//
// An archive that another program has locked (a writer in the middle of a change) is waited
// for once, for a bounded time; while it stays locked, further reads fail at once instead of
// each waiting again, until one gets through.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "localsources.h"

namespace kaldo {
namespace webserviceslib {

namespace {

// Serves tiles out of an SQLite archive and reads its metadata and zoom range. MakeMbtilesSource
// checks the path and builds an MbtilesSource, which opens a first Connection at once, so a bad
// archive fails there and not at the first tile. A Fetch takes a connection out of the pool, reads
// one row through the prepared query and gives the connection back, also after a failure. The
// threads share the idle list, guarded by the mutex, and the atomic locked_, which decides how
// long the next read may wait. The two free readers, ReadMbtilesMetadata and ReadMbtilesZoomRange,
// open and close a connection of their own.
const char* const kTileQuery =
    "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";

/// One open connection with its prepared tile query.
class Connection {
  public:
    /// Throws std::runtime_error with SQLite's reason.
    Connection(const std::string& path, int waitMs) {
        // A constructor that throws never gets its destructor run, so a half-opened handle has to
        // be closed here before the error goes on.
        try {
            Open(path, waitMs);
        } catch (...) {
            Close();
            throw;
        }
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Open(const std::string& path, int waitMs) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) Throw("cannot be opened");
        // The wait is set before the query is prepared: opening does not read the file yet, while
        // preparing reads the schema and is the first step that can meet a lock or find that the
        // file is no database.
        SetWait(waitMs);
        rc = sqlite3_prepare_v2(db_, kTileQuery, -1, &stmt_, nullptr);
        if (IsLocked(rc)) Throw(kLocked);
        if (rc != SQLITE_OK) Throw("is not an MBTiles archive");
    }

    /// How long a read waits for a lock of another program to go away.
    void SetWait(int waitMs) {
        if (waitMs != wait_) sqlite3_busy_timeout(db_, waitMs);
        wait_ = waitMs;
    }

    // Extended result codes keep the primary code in their low byte, so 261 (SQLITE_BUSY_RECOVERY)
    // is 5 (SQLITE_BUSY) after the mask.
    static bool IsLocked(int rc) {
        return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
    }
    // MbtilesSource::Fetch looks for this text in the exception's message to recognise a lock, so
    // every lock error has to be thrown with it.
    static constexpr const char* kLocked = "is locked by another program";

    // The statement goes first, because sqlite3_close refuses a connection that still has one.
    // Both calls accept null, and clearing the pointers makes a second Close harmless.
    void Close() {
        sqlite3_finalize(stmt_);
        sqlite3_close(db_);
        stmt_ = nullptr;
        db_ = nullptr;
    }

    /// The tile's bytes into out; false when the archive has no such row. Throws "is locked by
    /// another program" when the archive stayed locked for the whole wait.
    bool Read(uint32_t zoom, uint32_t column, uint32_t row, size_t maxBytes,
              std::vector<uint8_t>& out) {
        // Rewinds whatever the previous read left behind, including one that threw without a
        // reset, so a connection can go back to the pool after an error. The bindings can be
        // changed only on a reset statement.
        sqlite3_reset(stmt_);
        sqlite3_bind_int64(stmt_, 1, zoom);
        sqlite3_bind_int64(stmt_, 2, column);
        sqlite3_bind_int64(stmt_, 3, row);
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) return false;
        if (IsLocked(rc)) {
            sqlite3_reset(stmt_);
            Throw(kLocked);
        }
        if (rc != SQLITE_ROW) Throw("cannot be read");
        int size = sqlite3_column_bytes(stmt_, 0);
        // The size is checked before the bytes are copied, so an oversized row costs no allocation
        // here.
        if (size < 0 || static_cast<size_t>(size) > maxBytes) {
            sqlite3_reset(stmt_);
            throw std::runtime_error("the tile is " + std::to_string(size) +
                                     " bytes long, more than a tile of this service can have (" +
                                     std::to_string(maxBytes) + ")");
        }
        const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, 0));
        // SQLite gives a null pointer for a blob of zero length, which counts as an empty tile;
        // null with a size above zero is a failure.
        if (data == nullptr && size > 0) Throw("cannot be read");
        out.assign(data, data + size);
        // The blob's memory belongs to the statement until the reset, hence the copy before it.
        // The reset also ends the read, so an idle connection keeps no shared lock that would hold
        // up a writer.
        sqlite3_reset(stmt_);
        return true;
    }

  private:
    [[noreturn]] void Throw(const char* what) {
        // The reason is copied into a string because the text belongs to the connection, which the
        // constructor closes while the exception is on its way. The handle is null when SQLite
        // could not allocate it.
        std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        throw std::runtime_error(std::string(what) + ": " + reason);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // No real wait is negative, so the first SetWait reaches SQLite.
    int wait_ = -1;
};

class MbtilesSource : public TileSource {
  public:
    MbtilesSource(std::string path, size_t maxTileBytes, int lockWaitMs)
        : path_(std::move(path)), maxTileBytes_(maxTileBytes), lockWaitMs_(lockWaitMs) {
        idle_.push_back(std::make_unique<Connection>(path_, lockWaitMs_));
    }

    TileFetch Fetch(const TileKey& key) override {
        std::unique_ptr<Connection> connection = Take();
        // Once a read has found the archive locked, later ones try with no wait. Reads that began
        // before the flag was set still wait their full time.
        connection->SetWait(locked_.load() ? 0 : lockWaitMs_);
        TileFetch fetch;
        bool found = false;
        try {
            found =
                connection->Read(key.zoom, key.column, FlipRow(key), maxTileBytes_, fetch.bytes);
        } catch (const std::exception& e) {
            // Other errors leave the flag as it was, since they say nothing about the lock.
            if (std::strstr(e.what(), Connection::kLocked) != nullptr) locked_.store(true);
            Give(std::move(connection));
            throw;
        }
        // Finding no row also proves that the archive could be read, so a missing tile clears the
        // flag too.
        locked_.store(false);
        fetch.kind = found ? TileFetch::Kind::Bytes : TileFetch::Kind::Missing;
        Give(std::move(connection));
        return fetch;
    }

    std::string Describe(const TileKey& key) const override {
        // Shows the flipped row, the one the query is bound to, so the message can be used to look
        // the row up in the archive.
        return "MBTiles archive " + path_ + " (zoom_level " + std::to_string(key.zoom) +
               ", tile_column " + std::to_string(key.column) + ", tile_row " +
               std::to_string(FlipRow(key)) + ")";
    }

    std::string Identity() const override { return "mbtiles:" + path_; }
    bool DecodesAheadLocally() const override { return true; }

  private:
    std::unique_ptr<Connection> Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Connection> c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        // Opened outside the mutex, so a slow open or a wait for a lock does not block the other
        // threads. The number of connections in use is therefore not bounded by kMaxIdle.
        return std::make_unique<Connection>(path_, locked_.load() ? 0 : lockWaitMs_);
    }

    void Give(std::unique_ptr<Connection> c) {
        std::lock_guard<std::mutex> lock(mutex_);
        // With 16 idle connections already kept, a further one is closed when c goes out of scope.
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

    static constexpr size_t kMaxIdle = 16;
    std::string path_;
    size_t maxTileBytes_;
    int lockWaitMs_;
    std::atomic<bool> locked_{false};  // the last read found the archive locked
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadMbtilesMetadata(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    auto close = [&] {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    };
    // Takes SQLite's message before closing, since the handle owns it, and then throws, so nothing
    // after a call to fail runs.
    auto fail = [&](const char* what) {
        std::string reason = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        close();
        throw std::runtime_error("the MBTiles archive " + path + " " + what + ": " + reason);
    };
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        fail("cannot be opened");
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        // No metadata table (or not a database, which opening its tiles will say).
        close();
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt, 0);
        const unsigned char* value = sqlite3_column_text(stmt, 1);
        // A row with a NULL name or value is left out, as a std::string cannot be built from a
        // null pointer.
        if (name == nullptr || value == nullptr) continue;
        rows.emplace_back(reinterpret_cast<const char*>(name),
                          reinterpret_cast<const char*>(value));
    }
    if (rc != SQLITE_DONE) fail("has a metadata table that cannot be read");
    close();
    return rows;
}

bool ReadMbtilesZoomRange(const std::string& path, uint32_t& low, uint32_t& high) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // One aggregate a query: SQLite answers each from the index of the tiles, without a scan.
    const char* const queries[2] = {"SELECT MIN(zoom_level) FROM tiles",
                                    "SELECT MAX(zoom_level) FROM tiles"};
    uint32_t* const zooms[2] = {&low, &high};
    bool known = true;
    for (int k = 0; k < 2 && known; ++k) {
        sqlite3_stmt* stmt = nullptr;
        // MIN and MAX over an empty table still return one row, holding NULL, so the type check is
        // what tells an archive without tiles. No busy time-out is set here: a locked archive
        // gives false at once.
        known = sqlite3_prepare_v2(db, queries[k], -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER;
        if (known) {
            const sqlite3_int64 zoom = sqlite3_column_int64(stmt, 0);
            known = zoom >= 0 && zoom <= 30;
            *zooms[k] = static_cast<uint32_t>(zoom);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return known;
}

std::shared_ptr<TileSource> MakeMbtilesSource(const std::string& path, size_t maxTileBytes,
                                              int lockWaitMs) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // With an error code the call does not throw. A path whose status cannot be found out for
    // another reason than absence ends in the "is not a file" branch below.
    fs::file_status status = fs::status(fs::u8path(path), ec);
    if (status.type() == fs::file_type::not_found) {
        throw std::runtime_error("the MBTiles archive " + path + " does not exist");
    }
    if (status.type() != fs::file_type::regular) {
        throw std::runtime_error("the MBTiles archive " + path + " is not a file");
    }
    try {
        // The Connection's messages begin with a verb so that the path can be put before them:
        // "the MBTiles archive /srv/a.mbtiles is locked by another program: database is locked".
        return std::make_shared<MbtilesSource>(path, maxTileBytes, lockWaitMs);
    } catch (const std::exception& e) {
        throw std::runtime_error("the MBTiles archive " + path + " " + e.what());
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
