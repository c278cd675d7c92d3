#pragma once
// Messages use printf-style placeholders: %s text, %d integer, %v natural form,
// %q double-quoted with escapes, %w a wrapped failure's text, %% a percent sign.
// Width/precision flags are honoured for numbers (%.2f, %5d).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "apperr/err.h"

namespace qv {

struct FmtArg {
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool> v;
  FmtArg(std::nullptr_t) {}
  FmtArg(const char* s) : v(std::string(s)) {}
  FmtArg(std::string_view s) : v(std::string(s)) {}
  FmtArg(const std::string& s) : v(s) {}
  FmtArg(const Err& e) : v(e.Text()) {}
  FmtArg(bool b) : v(b) {}
  FmtArg(double d) : v(d) {}
  FmtArg(float d) : v(double(d)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) FmtArg(I i) : v(int64_t(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) FmtArg(I i) : v(uint64_t(i)) {}
};

std::string SprintfV(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return SprintfV(format, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Go-style double-quoted text (%q).
std::string Quote(std::string_view s);

// A plain failure with a formatted message; a %w argument becomes its cause.
template <class... A>
Err Errorf(std::string_view format, A&&... args) {
  std::string text = Sprintf(format, args...);
  const Err* cause = nullptr;
  auto pick = [&cause](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Err>) {
      if (!cause) cause = &a;
    }
  };
  (pick(args), ...);
  if (cause && format.find("%w") != std::string_view::npos) return Err::Wrap(std::move(text), *cause);
  return Err::Plain(std::move(text));
}

}  // namespace qv
