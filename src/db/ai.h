#pragma once
// The assistant's storage: chat threads, their messages with a full-text index, the log of
// proposed and executed write-tool calls, and the daily usage totals. Plain data functions over
// Q; the caller opens the scope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/json.h"

namespace qv::db {

struct AiThread {
  int64_t ID = 0;
  std::optional<std::string> Title;  // null until the first question titles it
  std::string Provider;              // anthropic or openai
  std::string Model;
  std::string Mode;  // ask, assist or auto
  std::optional<std::string> ContextEntity;
  std::optional<int64_t> ContextID;
  bool Pinned = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;  // moves only when a message is stored
};
void JsonWrite(json::Writer& w, const AiThread& t);

// A thread in the list, with a piece of a matching message when the list was searched.
struct AiThreadRow {
  AiThread Thread;
  std::optional<std::string> Snippet;
};
void JsonWrite(json::Writer& w, const AiThreadRow& r);

// Absent (or null) members leave the field as it is.
struct AiThreadPatch {
  std::optional<std::string> Title;
  std::optional<bool> Pinned;
  std::optional<std::string> Mode, Provider, Model;
};
inline void JsonFields(json::Binder& b, AiThreadPatch& p) {
  b.Name("db.ThreadPatch")
      .Field("title", p.Title)
      .Field("pinned", p.Pinned)
      .Field("mode", p.Mode)
      .Field("provider", p.Provider)
      .Field("model", p.Model);
}

struct AiThreadContext {
  std::string Entity;
  int64_t ID = 0;
};

// What storage needs of a message of the assistant's message model.
class AiMsg {
 public:
  virtual ~AiMsg() = default;
  virtual std::string_view MsgRole() const = 0;     // user, assistant or tool
  virtual std::string MsgText() const = 0;          // its plain text
  virtual Result<std::string> MsgJSON() const = 0;  // the stored content: one JSON object
};

struct AiUsage {
  uint64_t Input = 0;
  uint64_t Output = 0;
};

// One stored message. Written as one flat object: the five own members, then every member of
// the content object in stored order.
struct StoredMsg {
  int64_t ID = 0;
  json::Value Content;  // an object
  std::optional<int64_t> InputTokens, OutputTokens, CostMicros;
  int64_t CreatedAt = 0;
};
void JsonWrite(json::Writer& w, const StoredMsg& m);

struct AiAction {
  int64_t ID = 0;
  int64_t ThreadID = 0;
  std::optional<std::string> ThreadTitle;
  std::optional<int64_t> MessageID;
  std::string Tool;
  json::Value Args;
  std::string Status;  // proposed, executed, failed, rejected or undone
  json::Value Result;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DecidedAt, ExecutedAt;
};
void JsonWrite(json::Writer& w, const AiAction& a);

struct UsageDay {
  std::string Day;  // YYYY-MM-DD, local
  int64_t InputTokens = 0, OutputTokens = 0, CostMicros = 0;
};
void JsonWrite(json::Writer& w, const UsageDay& d);

struct UsageReport {
  std::vector<UsageDay> Days;
  int64_t TodayMicros = 0, MonthMicros = 0, MonthInputTokens = 0, MonthOutputTokens = 0;
  int64_t CapMicros = 0, WarnPercent = 0;
};
void JsonWrite(json::Writer& w, const UsageReport& r);

// ask, assist or auto; else validation "Unknown mode %s".
Status AiValidMode(std::string_view mode);

Result<AiThread> AiThreadCreate(Q& q, std::string_view provider, std::string_view model, std::string_view mode,
                                const std::optional<AiThreadContext>& context);
Result<AiThread> AiThreadGet(Q& q, int64_t id);
// Pinned first, then the most recently active. A search matches titles (the text literally,
// ASCII case ignored) and messages (every word as a word prefix).
Result<std::vector<AiThreadRow>> AiThreadList(Q& q, const std::optional<std::string>& search, int64_t limit);
Result<AiThread> AiThreadUpdate(Q& q, int64_t id, const AiThreadPatch& patch);
Status AiThreadDelete(Q& q, int64_t id);

// Stores a message, indexes its text, moves the thread's time and titles a thread that has no
// title from its first question.
Result<int64_t> AiMessageAdd(Q& q, int64_t threadID, const AiMsg& msg, const std::optional<AiUsage>& usage,
                             std::optional<int64_t> costMicros);
Result<std::vector<StoredMsg>> AiMessages(Q& q, int64_t threadID);

Result<AiAction> AiActionInsert(Q& q, int64_t threadID, std::optional<int64_t> messageID, std::string_view tool,
                                const json::Value& args, const json::Value& result);
Result<AiAction> AiActionGet(Q& q, int64_t id);
// Sets the status, merges result into the stored result object, replaces the arguments when
// given, and stamps the decision and execution times.
Result<AiAction> AiActionSet(Q& q, int64_t id, std::string_view status, const std::optional<json::Value>& args,
                             const json::Value& result);
Result<std::vector<AiAction>> AiActionsForThread(Q& q, int64_t threadID);
Result<std::vector<AiAction>> AiActionsLog(Q& q, int64_t limit);

// Adds one turn's counts to the local day's row of its provider and model.
Status AiUsageAdd(Q& q, std::string_view provider, std::string_view model, int64_t inputTokens, int64_t outputTokens,
                  int64_t costMicros);
// The same at a given time (Unix seconds), for tests of the day boundary.
Status AiUsageAddAt(Q& q, int64_t at, std::string_view provider, std::string_view model, int64_t inputTokens,
                    int64_t outputTokens, int64_t costMicros);
Result<UsageReport> AiUsageReport(Q& q);
Result<UsageReport> AiUsageReportAt(Q& q, int64_t now);
// The spend of the local calendar month of now, in micros (the monthly cap's measure).
Result<int64_t> AiUsageMonthMicrosAt(Q& q, int64_t now);

// The local date and time of day at now (Unix seconds), as SQLite's local-time conversion gives
// them (the process's TZ decides).
struct AiLocalTime {
  std::string Date;     // YYYY-MM-DD
  std::string Time;     // HH:MM, 24-hour
  int64_t Weekday = 0;  // 0 Sunday .. 6 Saturday
};
Result<AiLocalTime> AiLocalTimeAt(Q& q, int64_t now);

// The name a record goes by: a contact's or company's name, a deal's title (entity "contact",
// "company" or "deal"); none for a missing row or another entity. Says nothing of visibility.
Result<std::optional<std::string>> AiRecordName(Q& q, std::string_view entity, int64_t id);

// Whether the assistant may see a record: entity "contact", "company" or "deal" (else validation
// "Unknown record type %s"). Set addresses the id alone and succeeds when there is no such row;
// Get of a missing row is the no-rows failure.
Status AiExcludeSet(Q& q, std::string_view entity, int64_t id, bool excluded);
Result<bool> AiExcludeGet(Q& q, std::string_view entity, int64_t id);
// The latest-updated thread started from a record, or none.
Result<std::optional<int64_t>> AiThreadFor(Q& q, std::string_view entity, int64_t id);

// A setting read as a base-10 whole number (optional sign, digits only), else fallback.
int64_t AiSettingInt(std::string_view text, int64_t fallback);
// aiMonthlyCapCents in micros (1000 cents when unreadable), saturating instead of overflowing.
int64_t AiCapMicros(std::string_view capCents);

}  // namespace qv::db
