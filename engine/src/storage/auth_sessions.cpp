/*
 * Runs the session operations as short SQL steps on the connection lent by
 * Repository::with_connection. The helpers each prepare, bind and run their statements and pass
 * the first error up. The operations that write begin a transaction first and commit last, so an
 * early return in between leaves the tables as they were. configure has to store a key before
 * create can succeed or active can return true, since both compare the caller's key digest with
 * that row.
 */
#include "storage/auth_sessions.hpp"

#include "wem/core/clock.hpp"

namespace wem {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;

// Whole seconds since the epoch; integer division truncates toward zero.
std::int64_t current_second() { return now_ns() / ns_per_second; }

// Returns the statement so that more binds or the final run can be chained on; `index` is SQLite's
// placeholder number, counted from 1.
sqlite::Statement& bind_digest(sqlite::Statement& statement, int index, const AuthDigest& digest) {
  return statement.bind_blob(index, digest.data(), digest.size());
}

// Runs `sql`, whose one parameter is a digest, to its end.
EngineResult<void> run_with_digest(sqlite::Connection& db, std::string_view sql,
                                   const AuthDigest& digest) {
  auto statement = db.prepare(sql);
  if (!statement) return error_of(statement);
  return bind_digest(*statement, 1, digest).run();
}

// Whether the stored session key is `key_digest` (false without a key row).
EngineResult<bool> key_is_current(sqlite::Connection& db, const AuthDigest& key_digest) {
  // EXISTS gives one row holding 0 or 1, so a missing key row reads as 0 and not as an error.
  auto statement = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM auth_session_key WHERE singleton=1 AND key_digest=?1)");
  if (!statement) return error_of(statement);
  auto exists = bind_digest(*statement, 1, key_digest).single_int64("no row from EXISTS");
  if (!exists) return error_of(exists);
  return *exists != 0;
}

// Removes the expired sessions and the replaced one, then says whether a
// new session still fits under the limit.
EngineResult<bool> make_room(sqlite::Connection& db, const std::optional<AuthDigest>& replaced,
                             std::int64_t now) {
  // The complement of the test in `active`: with now = 1000, a row expiring at 1000 is already
  // dead there and is deleted here. It runs before the count so that dead rows take no slot.
  auto expired = db.prepare("DELETE FROM auth_sessions WHERE expires_at<=?1");
  if (!expired) return error_of(expired);
  if (auto r = expired->bind(1, now).run(); !r) return error_of(r);
  // Also ahead of the count: a browser that logs in again while the table is full frees its own
  // slot first.
  if (replaced) {
    auto r = run_with_digest(db, "DELETE FROM auth_sessions WHERE digest=?1", *replaced);
    if (!r) return error_of(r);
  }
  auto count = db.prepare("SELECT COUNT(*) FROM auth_sessions");
  if (!count) return error_of(count);
  auto stored = count->single_int64("no row from COUNT");
  if (!stored) return error_of(stored);
  // Strictly less, because the new row is not counted yet; after the insert the table holds at
  // most the limit.
  return *stored < max_auth_sessions;
}

EngineResult<void> insert_session(sqlite::Connection& db, const AuthDigest& digest,
                                  std::int64_t now) {
  auto insert = db.prepare("INSERT INTO auth_sessions(digest,expires_at) VALUES(?1,?2)");
  if (!insert) return error_of(insert);
  // The last live second is now + auth_session_lifetime_s - 1, as `active` needs an expiry greater
  // than the current second.
  return bind_digest(*insert, 1, digest).bind(2, now + auth_session_lifetime_s).run();
}

}  // namespace

namespace auth_sessions {

EngineResult<void> configure(Repository& repository, const AuthDigest& key_digest) {
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<void> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return error_of(tx);
    auto current = key_is_current(db, key_digest);
    if (!current) return error_of(current);
    if (!*current) {
      auto cleared = db.prepare("DELETE FROM auth_sessions");
      if (!cleared) return error_of(cleared);
      if (auto r = cleared->run(); !r) return r;
      // The upsert serves both the first start, with no row yet, and a changed key.
      auto stored =
          run_with_digest(db,
                          "INSERT INTO auth_session_key(singleton,key_digest) VALUES(1,?1)\n"
                          "  ON CONFLICT(singleton) DO UPDATE SET key_digest=excluded.key_digest",
                          key_digest);
      if (!stored) return stored;
    }
    return tx->commit();
  });
}

EngineResult<void> create(Repository& repository, const AuthDigest& key_digest,
                          const AuthDigest& digest, const std::optional<AuthDigest>& replaced) {
  const std::int64_t now = current_second();
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<void> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return error_of(tx);
    auto current = key_is_current(db, key_digest);
    if (!current) return error_of(current);
    if (!*current) return tl::make_unexpected(EngineError::auth_session_unavailable());
    auto room = make_room(db, replaced, now);
    if (!room) return error_of(room);
    // Leaving without a commit also undoes the deletes of make_room, so a refused login keeps the
    // replaced session.
    if (!*room) return tl::make_unexpected(EngineError::auth_session_unavailable());
    if (auto r = insert_session(db, digest, now); !r) return r;
    return tx->commit();
  });
}

EngineResult<void> revoke(Repository& repository, const AuthDigest& digest) {
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<void> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return error_of(tx);
    if (auto r = run_with_digest(db, "DELETE FROM auth_sessions WHERE digest=?1", digest); !r)
      return r;
    return tx->commit();
  });
}

EngineResult<bool> active(Repository& repository, const AuthDigest& key_digest,
                          const AuthDigest& digest) {
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<bool> {
    // Read once the connection is held, so time spent waiting for it counts against the session.
    const std::int64_t now = current_second();
    // One statement reads session and key together, so no change of key can fall between the two
    // checks.
    auto statement = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM auth_sessions,auth_session_key\n"
        "  WHERE digest=?1 AND expires_at>?2 AND singleton=1 AND key_digest=?3)");
    if (!statement) return error_of(statement);
    bind_digest(*statement, 1, digest).bind(2, now);
    auto live = bind_digest(*statement, 3, key_digest).single_int64("no row from EXISTS");
    if (!live) return error_of(live);
    return *live != 0;
  });
}

}  // namespace auth_sessions
}  // namespace wem
