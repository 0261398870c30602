// Conditional reads: the reads a page repeats (the lists of runs and
// sources, the statistics, the chart catalog, the latest snapshots, the
// series) answer 304 Not Modified, without reading anything, when nothing
// they are made of has changed since the client's last answer.
//
// A request that carries `If-None-Match` is answered, when successful, with
// an `etag`: the engine's change mark (Engine::change_mark), read before the
// read, the daemon's instance, and the request (method, path, query string
// and body). The same request sent again with that tag in `If-None-Match`,
// while the mark is unchanged, is answered 304 with the tag and no body; any
// change to either database or to what the engine keeps beside them gives a
// new tag. A request without `If-None-Match` is answered as it always was:
// no tag, not a byte changed.
//
// Threading: the mark is read on the worker thread (a pragma on each
// database's connection of its own, and two counters).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wem/engine/engine.hpp"
#include "wem/runtime/http_router.hpp"

namespace wem::server {

// The tag of `request` under `mark` in the daemon instance `instance`: a
// quoted text of the mark's numbers and a hash of the request.
std::string entity_tag(std::string_view instance, const ChangeMark& mark,
                       const runtime::Request& request);

// Whether an `If-None-Match` value names `tag`: one of its comma-separated
// tags equals it (a weak "W/" tag compares by its text too), or it is "*".
bool tag_matches(std::string_view if_none_match, std::string_view tag);

// What a read's answer is made of, of what the change mark marks: the
// metadata (with the faults and failures the engine keeps beside it), the
// snapshot store, or both. A read's tag follows only its own parts, so a
// series read stays 304 while only sources' scrape times move.
enum class MarkedBy { metadata, snapshots, both };

// `mark` with the parts `by` leaves out set to zero.
ChangeMark marked_by(ChangeMark mark, MarkedBy by);

// `inner`, a read whose answer follows from its request and the parts `by`
// of the engine's change mark alone, answered conditionally as the file
// comment says.
runtime::Handler conditional(std::shared_ptr<Engine> engine, MarkedBy by, runtime::Handler inner);

}  // namespace wem::server
