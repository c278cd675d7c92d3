#pragma once
// Opt<T>: the three-state member of patch records.
//   member absent  -> Set false            (leave the stored value alone)
//   member null    -> Set true, Val empty  (clear it)
//   member value   -> Set true, Val holds  (set it)
// Reading (json::Binder) and writing (json::Writer) both understand it; it is
// always written, as null unless Set with a value, so absent and null encode alike.
#include <optional>
#include <utility>

namespace qv::json {

template <class T>
struct Opt {
  bool Set = false;
  std::optional<T> Val;

  static Opt Clear() { return Opt{true, std::nullopt}; }
  static Opt Of(T v) { return Opt{true, std::move(v)}; }
  // Set with a value.
  bool HasValue() const { return Set && Val.has_value(); }

  friend bool operator==(const Opt&, const Opt&) = default;
};

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsOpt = false;
template <class T>
inline constexpr bool kIsOpt<Opt<T>> = true;
}  // namespace detail

}  // namespace qv::json
