/*
 * Builds the immutable nodes behind Err and searches their cause chains. Each factory ends in
 * Make, and copies of an Err share one node.
 */
#include "apperr/err.h"

#include "apperr/error.h"

namespace qv {

Err Err::Make(Node n) { return Err(std::make_shared<const Node>(std::move(n))); }

Err Err::Plain(std::string text) { return Make({.kind = Kind::Plain, .text = std::move(text)}); }

Err Err::Sqlite(int code, std::string text) {
  return Make({.kind = Kind::Sqlite, .sqliteCode = code, .text = std::move(text)});
}

Err Err::NoRows() { return Make({.kind = Kind::NoRows, .text = "sql: no rows in result set"}); }

Err Err::TxDone() {
  return Make({.kind = Kind::TxDone, .text = "sql: transaction has already been committed or rolled back"});
}

Err Err::Path(std::string text) { return Make({.kind = Kind::Path, .text = std::move(text)}); }

Err Err::App(std::shared_ptr<const apperr::Error> e) {
  // Copied out before e is moved into the node; e must not be null.
  std::string text = e->Message;
  return Make({.kind = Kind::App, .text = std::move(text), .app = std::move(e)});
}

// The new link is Plain whatever the cause's kind, so a wrapped NoRows is recognised through Find
// or Is, not kind().
Err Err::Wrap(std::string text, Err cause) {
  return Make({.kind = Kind::Plain, .text = std::move(text), .cause = std::make_shared<const Err>(std::move(cause))});
}

Err Err::Prefix(std::string_view prefix, Err cause) {
  std::string text(prefix);
  // Reads the cause's text before the next line moves the cause away.
  text += cause.Text();
  return Wrap(std::move(text), std::move(cause));
}

const Err* Err::Find(Kind k) const {
  for (const Err* e = this; e; e = e->Cause()) {
    if (e->kind() == k) return e;
  }
  return nullptr;
}

}  // namespace qv
