#pragma once
// Failures as values. Every fallible function returns Result<T> (or Status);
// an Err is a chain of causes, each link carrying the whole text at that level
// (a wrap's text already includes its cause's text, like "migration 3: no such table").
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qv {

namespace apperr {
struct Error;
}

class Err {
 public:
  enum class Kind : uint8_t {
    Plain,   // any other failure
    App,     // carries an apperr::Error
    Sqlite,  // reported by the SQLite engine
    NoRows,  // a single-row read found no row
    TxDone,  // a transaction used after commit or rollback
    Path,    // a file-system failure naming one path
  };

  static Err Plain(std::string text);
  static Err Sqlite(int code, std::string text);
  static Err NoRows();
  static Err TxDone();
  static Err Path(std::string text);
  static Err App(std::shared_ptr<const apperr::Error> e);
  // Adds context: text is the full new text (normally context + cause.Text()).
  static Err Wrap(std::string text, Err cause);
  // The common wrap: prefix followed by the cause's text.
  static Err Prefix(std::string_view prefix, Err cause);

  const std::string& Text() const { return n_->text; }
  Kind kind() const { return n_->kind; }
  int SqliteCode() const { return n_->sqliteCode; }
  // The wrapped cause, or nullptr at the end of the chain.
  const Err* Cause() const { return n_->cause ? &*n_->cause : nullptr; }
  // First link of the chain (this one included) with the given kind, or nullptr.
  const Err* Find(Kind k) const;
  bool Is(Kind k) const { return Find(k) != nullptr; }
  // The apperr::Error of an App link (nullptr for other kinds).
  const std::shared_ptr<const apperr::Error>& AppError() const { return n_->app; }

 private:
  struct Node {
    Kind kind = Kind::Plain;
    int sqliteCode = 0;
    std::string text;
    std::shared_ptr<const apperr::Error> app;
    std::shared_ptr<const Err> cause;
  };
  explicit Err(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  static Err Make(Node n);
  std::shared_ptr<const Node> n_;
};

// A Result must be looked at: dropping one fails the build (-Werror=unused-result), so a
// failure can never pass unnoticed. `(void)` marks the rare call whose outcome is truly moot.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Err> {
 public:
  using Base = std::expected<T, Err>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace qv

// QV_TRY(expr): evaluates a Result/Status; on failure returns its Err from the
// enclosing function, otherwise yields the value (GNU statement expression).
#define QV_TRY(...)                                                  \
  ({                                                                 \
    auto&& qv_try_r_ = (__VA_ARGS__);                                \
    if (!qv_try_r_) return ::qv::Fail(std::move(qv_try_r_).error()); \
    std::move(qv_try_r_).value();                                    \
  })

// QV_TRY_WRAP(prefix, expr): as QV_TRY, prefixing the failure's text.
#define QV_TRY_WRAP(prefix, ...)                                                                  \
  ({                                                                                              \
    auto&& qv_try_r_ = (__VA_ARGS__);                                                             \
    if (!qv_try_r_) return ::qv::Fail(::qv::Err::Prefix((prefix), std::move(qv_try_r_).error())); \
    std::move(qv_try_r_).value();                                                                 \
  })
