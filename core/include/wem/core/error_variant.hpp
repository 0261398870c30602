// The shape every error type of the system shares: a closed set of kinds held
// in a std::variant. An error is made from any one of its kinds, asked with
// `is<Kind>()` and `get_if<Kind>()`, and visited through `variant()`; the
// error type itself adds its named constructors and its display text.
//
// An error type declares its kinds in a struct first, so that the kinds are
// complete where the variant is formed, and derives from both:
//
//   struct ParseErrorKinds {
//     struct Empty {};
//     struct TooLong { std::size_t bytes; };
//   };
//   class ParseError : public ParseErrorKinds,
//                      public ErrorVariant<ParseErrorKinds::Empty, ParseErrorKinds::TooLong> {
//    public:
//     using ErrorVariant::ErrorVariant;
//     std::string to_string() const;
//   };
//
// Moving never throws when no kind's move throws, so such errors suit
// `tl::expected<T, E>`.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace wem {

template <class... Kinds>
class ErrorVariant {
 public:
  // Kinds in their declared order.
  using Variant = std::variant<Kinds...>;

  ErrorVariant(Variant v) noexcept(std::is_nothrow_move_constructible_v<Variant>)
      : v_(std::move(v)) {}
  template <class Kind>
  requires(std::is_same_v<std::remove_cvref_t<Kind>, Kinds> || ...) ErrorVariant(Kind&& kind)
  noexcept(std::is_nothrow_constructible_v<Variant, Kind&&>) : v_(std::forward<Kind>(kind)) {}

  const Variant& variant() const { return v_; }
  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(v_);
  }
  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&v_);
  }

 private:
  Variant v_;
};

}  // namespace wem
