#pragma once
// Generated sample data for development and performance work: companies, contacts with tags,
// deals on the board and a history of closed deals with their stage events, follow-ups,
// activities, ten custom fields and their values.
//
// Deterministic: the same n on the same starting database gives the same names, numbers,
// stages and links every time; only times (offsets from now) and uids differ. Rows are written
// with plain statements, so no automation, plan hook or timeline writer runs. The caller owns
// the transaction; nothing here commits or rolls back, and a failure leaves the rows written so
// far for the caller's rollback.
#include <cstdint>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

// SeedSeed(n), then SeedSeedHistory(n / 5, n / 2), then SeedSeedCustomFields, then every
// score again (the history changes what SeedSeed scored); answers n. Below 1 it writes nothing.
// A second run on the same database fails at the field definitions ("There's already a field
// called “Seats”").
Result<int64_t> SeedSeedFull(Q& q, int64_t n);

// max(count / 25, 1) companies, count contacts (a third of them tagged), min(count, 60) deals
// spread over every stage, sources, min(count, 40) follow-ups, then every score; answers count.
Result<int64_t> SeedSeed(Q& q, int64_t count);

// deals won, lost and open deals of the default pipeline with their stage events, and
// activities timeline entries, on the contacts already present.
Status SeedSeedHistory(Q& q, int64_t deals, int64_t activities);

// Ten field definitions and the custom values of every contact, deal and company.
Status SeedSeedCustomFields(Q& q);

// The generator: 64-bit xorshift (13, 7, 17) from a fixed seed; each draw yields the new state.
class SeedRng {
 public:
  static constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ULL;
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  uint64_t Mod(uint64_t k) { return Next() % k; }

 private:
  uint64_t s_ = kSeed;
};

}  // namespace qv::db
