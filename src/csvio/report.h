#pragma once
// A report's rows as CSV: the label, then one column per value key.
#include "apperr/err.h"
#include "csvio/writer.h"
#include "db/reportframe.h"

namespace qv::csvio {

// Writes the header "Label" and the value keys of every row in ascending byte order, then one
// record per row in report order: the label, then each key's value (0 when the row lacks it).
// Money keys (those with a colon) are cents written as units with two decimals, formed from
// the integer so 123456 is exactly 1234.56; other keys in their shortest form. Labels and key
// names pass the formula guard; numbers never do. No byte order mark.
Status WriteReport(Sink& out, const db::Report& report);

// The money text of a whole number of cents: "-12.05", "0.00".
std::string CentsText(int64_t cents);

}  // namespace qv::csvio
