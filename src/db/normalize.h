#pragma once
// Keys that ignore how people type the same thing differently, for duplicate detection.
// The e-mail, phone and company keys are stored beside the record (email_norm, phone_norm,
// name_norm, domain_norm); an absent key means the record takes part in no comparison on it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {

// Trimmed and lower-cased; absent unless it holds "@".
std::optional<std::string> NormalizeEmail(const std::optional<std::string>& email);
// The ASCII digits only; absent with six or fewer, the last ten when there are more.
std::optional<std::string> NormalizePhone(const std::optional<std::string>& phone);
// Lower-cased words of letters and numbers, trailing legal forms (Inc, GmbH, ...) dropped
// while more than one word remains; absent when no word is left.
std::optional<std::string> NormalizeCompanyName(std::string_view name);
// The bare lower-case host of a web address, without scheme, port, path or leading "www.";
// absent unless it holds a ".".
std::optional<std::string> NormalizeDomain(const std::optional<std::string>& website);
// Words joined by single spaces, lower-cased; computed on the fly, never stored.
std::string NormalizePersonName(std::string_view name);

// Unicode helpers the keys are built from: white space is the Unicode White_Space property,
// lower-casing maps every character on its own (ill-formed UTF-8 becomes U+FFFD).
std::string_view UnicodeTrim(std::string_view s);
// The words of s: split at runs of white space, empty pieces dropped.
std::vector<std::string_view> UnicodeFields(std::string_view s);
std::string UnicodeLower(std::string_view s);

}  // namespace qv::db
