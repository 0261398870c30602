// The validation error of records and protocol pages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace wem {

class ProtocolError {
 public:
  // Variants, in their declared order.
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
  using Variant = std::variant<Empty, UnsupportedVersion, TooManyAxes, SessionMismatch,
                               NonIncreasingSequence, InvalidNextSequence, InvalidSnapshot>;

  ProtocolError(Variant v) : v_(std::move(v)) {}
  template <class V>
  requires std::is_constructible_v<Variant, V> ProtocolError(V v) : v_(std::move(v)) {}

  static ProtocolError empty(const char* field) { return ProtocolError(Empty{field}); }
  static ProtocolError invalid_snapshot(std::string message) {
    return ProtocolError(InvalidSnapshot{std::move(message)});
  }

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The display text: fixed lowercase phrases without a final period.
  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace wem
