// The validation error of records and protocol pages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "wem/core/error_variant.hpp"

namespace wem {

// Kinds in their declared order.
struct ProtocolErrorKinds {
  struct Empty {
    const char* field;  // static text: the name of the offending field
  };
  struct UnsupportedVersion {
    std::uint32_t version;
  };
  struct TooManyAxes {};
  struct SessionMismatch {};
  struct NonIncreasingSequence {};
  struct InvalidNextSequence {};
  struct InvalidSnapshot {
    std::string message;
  };
};

class ProtocolError
    : public ProtocolErrorKinds,
      public ErrorVariant<ProtocolErrorKinds::Empty, ProtocolErrorKinds::UnsupportedVersion,
                          ProtocolErrorKinds::TooManyAxes, ProtocolErrorKinds::SessionMismatch,
                          ProtocolErrorKinds::NonIncreasingSequence,
                          ProtocolErrorKinds::InvalidNextSequence,
                          ProtocolErrorKinds::InvalidSnapshot> {
 public:
  using ErrorVariant::ErrorVariant;

  static ProtocolError empty(const char* field) { return Empty{field}; }
  static ProtocolError invalid_snapshot(std::string message) {
    return InvalidSnapshot{std::move(message)};
  }

  // The display text: fixed lowercase phrases without a final period.
  std::string to_string() const;
};

}  // namespace wem
