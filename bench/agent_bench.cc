// The agent loop's own cost per turn on a 200-message thread, with a model that answers at once
// (masking off and on), beside the bare storage a turn needs: one message insert and one usage
// upsert in a transaction. And Mask of a 400 KB tool result holding 2,000 distinct e-mails and
// phones, beside one RE2 scan of the same text.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <string>

#include "ai/agent.h"
#include "ai/mask.h"
#include "db/settings.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

// One thread of 200 messages (questions and answers mentioning people's addresses and phones).
constexpr const char* kFill = R"(
INSERT INTO ai_threads (id, title, provider, model, mode) VALUES (1, 'Bench', 'anthropic', 'claude-bench', 'assist');
INSERT INTO ai_messages (id, thread_id, role, content)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 200)
  SELECT i, 1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
         CASE i % 2 WHEN 1
           THEN json_object('role', 'user', 'text', 'What did person' || i || '@example.com say on +1 415 555 ' ||
                            printf('%04d', i) || ' about the renewal of deal ' || i || '?')
           ELSE json_object('role', 'assistant', 'calls', json('[]'), 'text',
                            'They asked for a discount on the proposal; call them back at 415-555-' ||
                            printf('%04d', i) || ' or write to person' || i || '@example.com. [[deal:' || i || ']]')
         END FROM seq;
)";

class AtOnce final : public ai::LlmProvider {
 public:
  ai::ProviderKind Kind() const override { return ai::ProviderKind::Anthropic; }
  Result<std::vector<std::string>> Models(std::stop_token, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<ai::Turn> Send(std::stop_token, std::string_view, const ai::Request&, const ai::OnDelta& d) override {
    d(ai::Delta{"The renewal is on track.", "", false});
    ai::Turn t;
    t.Text = "The renewal is on track.";
    t.Usage = {12000, 40};
    t.Model = "claude-bench";
    return t;
  }
};

void BM_AgentTurn(benchmark::State& state) {
  const bool masked = state.range(0) == 1;
  bench::ScratchDB c("agent");
  Must(c.db->Tx([](db::Q& q) -> Status {
    QV_TRY(q.Exec(kFill));
    return {};
  }),
       "fill");
  std::unique_ptr<commands::State> st = commands::NewState(*c.db);
  Must(c.db->Tx([&](db::Q& q) -> Status {
    QV_TRY(db::SettingsSet(q, "aiHidePersonal", masked ? "true" : "false"));
    // The cap is still tested each turn; 0 keeps the many measured turns from reaching it.
    return db::SettingsSet(q, "aiMonthlyCapCents", "0");
  }),
       "set");
  db::AiThread thread;
  Must(c.db->Read([&](db::Q& q) -> Status {
    thread = QV_TRY(db::AiThreadGet(q, 1));
    return {};
  }),
       "thread");
  auto provider = std::make_shared<AtOnce>();
  size_t events = 0;
  for (auto _ : state) {
    ai::Agent a{*st, provider, "key", thread, std::make_shared<ai::Cancel>(), [&](const ai::Event&) { events++; }, {}};
    auto out = a.Ask("How is the renewal going with person7@example.com?");
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    Must(c.db->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec("DELETE FROM ai_messages_fts WHERE rowid > 200; DELETE FROM ai_messages WHERE id > 200"));
      return {};
    }),
         "reset");
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_AgentTurn)->Arg(0)->Arg(1)->ArgName("masked")->Unit(benchmark::kMicrosecond);

// Floor: the storage of one turn, a message and a usage upsert in one transaction.
void BM_AgentTurnFloor(benchmark::State& state) {
  bench::ScratchDB s("agent-floor");
  Must(s.db->Tx([](db::Q& q) -> Status {
    QV_TRY(q.Exec(kFill));
    return {};
  }),
       "fill");
  bench::RawDB raw(s.path, SQLITE_OPEN_READWRITE, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  sqlite3_stmt* msg = raw.Prepare(
      "INSERT INTO ai_messages (thread_id, role, content, input_tokens, output_tokens, cost_micros) "
      "VALUES (1, 'assistant', ?1, 12000, 40, 36600)");
  sqlite3_stmt* usage = raw.Prepare(
      "INSERT INTO ai_usage (day, provider, model, input_tokens, output_tokens, cost_micros) "
      "VALUES (date('now', 'localtime'), 'anthropic', 'claude-bench', 12000, 40, 36600) "
      "ON CONFLICT(day, provider, model) DO UPDATE SET input_tokens = input_tokens + excluded.input_tokens, "
      "output_tokens = output_tokens + excluded.output_tokens, cost_micros = cost_micros + excluded.cost_micros");
  const std::string content = R"({"calls":[],"role":"assistant","text":"The renewal is on track."})";
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(msg, 1, content.data(), int(content.size()), SQLITE_STATIC);
    sqlite3_step(msg);
    sqlite3_reset(msg);
    sqlite3_step(usage);
    sqlite3_reset(usage);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(raw.db, "DELETE FROM ai_messages WHERE id > 200", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(msg);
  sqlite3_finalize(usage);
}
BENCHMARK(BM_AgentTurnFloor)->Unit(benchmark::kMicrosecond);

// About 400 KB: 2,000 records, each with its own e-mail and phone, among ordinary text.
const std::string& Result400K() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < 400'000; i++) {
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"Person " + std::to_string(i) + "\",\"notes\":\"";
      if (i < 2000) {
        s += "Reach them at person" + std::to_string(i) + "@example" + std::to_string(i % 13) + ".com or +1 415 555 " +
             std::to_string(1000 + i) + ". ";
      }
      s += "Discussed the renewal and the discount, due 2025-03-14 10:30, follow up next week about the "
           "proposal and the onboarding timeline for the team.\"},";
    }
    return s;
  }();
  return text;
}

void BM_Mask400K(benchmark::State& state) {
  const std::string& text = Result400K();
  size_t n = 0;
  for (auto _ : state) {
    ai::Masker m;
    n += m.Mask(text).size();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Mask400K)->Unit(benchmark::kMillisecond);

// Floor: one scan of the same text for e-mail addresses.
void BM_Mask400KFloor(benchmark::State& state) {
  const std::string& text = Result400K();
  static const RE2 email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  size_t n = 0;
  for (auto _ : state) {
    re2::StringPiece in(text);
    while (RE2::FindAndConsume(&in, email)) n++;
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Mask400KFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
