// The login session store: the browser login sessions of the daemon, kept in
// metadata.db's tables `auth_session_key` and `auth_sessions` (created by
// Repository::open) and reached through the Engine's forwarding operations.
//
// Contracts:
// - Only 32-byte digests cross this interface: the keyed digest of a
//   session's cookie value and the session-key digest derived from the API
//   token. No cookie value and no token is ever seen or stored here.
// - The singleton row of `auth_session_key` names the key under which every
//   stored session was made; it is replaced only in the same transaction that
//   deletes every session, so a new token revokes them all at once, across
//   restarts as well.
// - Each operation holds the repository's mutex for its whole run (through
//   Repository::with_connection). Every one but `active` is one
//   "BEGIN DEFERRED" transaction: a failure or refusal rolls all of it back.
// - Time is whole seconds since the epoch (now_ns() truncated), read once per
//   operation; a session is live while its expiry is after the current second.
// - Errors: `AuthSessionUnavailable` for the refusals of
//   `create` (a different stored key, the session limit), the
//   SQLite layer's `Sqlite` for everything else. Nothing else is refused.
#pragma once

#include <optional>

#include "storage/repository.hpp"
#include "wem/engine/engine.hpp"

namespace wem::auth_sessions {

// Binds the store to `key_digest` at start-up: a stored key that differs
// (or none) is replaced and every session deleted; the same key keeps them.
EngineResult<void> configure(Repository& repository, const AuthDigest& key_digest);

// Stores the session `digest`, live for `auth_session_lifetime_s`. Expired
// sessions and `replaced` (the session the same browser held, live or not)
// are deleted first; then the stored key must be `key_digest` and fewer than
// `max_auth_sessions` may remain, else `AuthSessionUnavailable` and nothing
// changes. A digest already stored fails as a storage error.
EngineResult<void> create(Repository& repository, const AuthDigest& key_digest,
                          const AuthDigest& digest, const std::optional<AuthDigest>& replaced);

// Deletes the session `digest`; an unknown digest is no error.
EngineResult<void> revoke(Repository& repository, const AuthDigest& digest);

// True when `digest` is stored, unexpired, and the stored key is
// `key_digest`. Deletes nothing: the next login removes expired rows.
EngineResult<bool> active(Repository& repository, const AuthDigest& key_digest,
                          const AuthDigest& digest);

}  // namespace wem::auth_sessions
