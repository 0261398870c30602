/*
 * Turns a protocol error into its message by visiting the variant it holds.
 */
#include "wem/core/protocol_error.hpp"

namespace wem {

std::string ProtocolError::to_string() const {
  // There is no catch-all overload, so a new alternative without a matching one here stops
  // std::visit from compiling.
  struct Visitor {
    std::string operator()(const Empty& e) const {
      // The field becomes a std::string first so that + joins text: "project" gives "project must
      // not be empty".
      return std::string(e.field) + " must not be empty";
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return "unsupported protocol version " + std::to_string(e.version);
    }
    std::string operator()(const TooManyAxes&) const {
      return "snapshot contains too many logical axes";
    }
    std::string operator()(const SessionMismatch&) const {
      return "snapshot session does not match the response session";
    }
    std::string operator()(const NonIncreasingSequence&) const {
      return "snapshot sequence must be strictly increasing within a batch";
    }
    std::string operator()(const InvalidNextSequence&) const {
      return "next_sequence must be greater than every returned sequence";
    }
    std::string operator()(const InvalidSnapshot& e) const {
      return "invalid snapshot: " + e.message;
    }
  };
  return std::visit(Visitor{}, variant());
}

}  // namespace wem
