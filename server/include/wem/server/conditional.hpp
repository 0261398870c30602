// Conditional reads: the reads a page repeats (the lists of runs and
// sources, the statistics, the chart catalog, the latest snapshots, the
// series) answer 304 Not Modified, without a body, when their answer is the
// one the client holds.
//
// A request that carries `If-None-Match` is answered, when successful, with
// an `etag` made of the daemon's instance and the SHA-256 digest of the
// request (method, path, query string and body) and of the answer's bytes.
// The same request sent again with that tag in `If-None-Match` is answered
// 304 with the tag and no body as long as its answer would be the same bytes:
// a tag follows the answer itself, so a write that changes an answer always
// changes its tag, and one that leaves it as it was (a run of another
// experiment, a scrape time of a source the answer does not list) does not.
// A request without `If-None-Match` is answered as it always was: no tag,
// not a byte changed.
//
// To know a tag without reading, each route keeps the tag of each request's
// last answer with the engine's change mark (Engine::change_mark) read before
// that read: while the parts of the mark the read is made of stay the same,
// so does its answer, and a request whose tag matches is answered 304 without
// reading anything. Once they move, the read runs again and its answer's
// digest decides.
//
// Threading: the mark is read on the worker thread (a pragma on each
// database's connection of its own, and two counters); the known tags are
// shared by the route's requests under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wem/engine/engine.hpp"
#include "wem/runtime/http_router.hpp"

namespace wem::server {

// The tag of the answer `body` to `request` in the daemon instance
// `instance`: a quoted text of the instance and a digest of the request and
// the answer; none only when the digest cannot be made (out of memory).
std::optional<std::string> entity_tag(std::string_view instance, const runtime::Request& request,
                                      std::string_view body);

// Whether an `If-None-Match` value names `tag`: one of its comma-separated
// tags equals it (a weak "W/" tag compares by its text too), or it is "*".
bool tag_matches(std::string_view if_none_match, std::string_view tag);

// What a read's answer is made of, of what the change mark marks: the
// metadata (with the faults the engine keeps beside it), the snapshot store,
// or both with the count of failed scrapes (the statistics). A read's known
// tag follows only its own parts, so a series read is answered 304 without
// reading while only sources' scrape times move.
enum class MarkedBy { metadata, snapshots, both };

// `mark` with the parts `by` leaves out set to zero.
ChangeMark marked_by(ChangeMark mark, MarkedBy by);

// `inner`, a read whose answer follows from its request and the parts `by`
// of the engine's change mark alone, answered conditionally as the file
// comment says.
runtime::Handler conditional(std::shared_ptr<Engine> engine, MarkedBy by, runtime::Handler inner);

}  // namespace wem::server
