/*
 * Stores the assistant's threads, messages, proposed actions and token usage, and answers the
 * searches and reports over them. Message text is kept a second time in a full-text index whose
 * rowid is the message id; AiMessageAdd fills it, AiThreadList searches it and AiThreadDelete
 * empties it, so the three must agree. Creating or changing a thread or action ends by reading the
 * row back through its getter. Usage is added up per local day, which the reports and the monthly
 * total read. Several functions run more than one statement and open no transaction, so the caller
 * must supply one if they are to succeed or fail as a whole.
 */
#include "db/ai.h"

#include "json/bind.h"

#include <cstring>
#include <limits>

#include "apperr/error.h"
#include "db/settings.h"

namespace qv::db {

namespace {

// The order is fixed by the indexes in ScanThread. The t. prefix means that each query using this
// list must name its thread source t, even where that is a subquery.
constexpr const char* kThreadCols =
    "t.id, t.title, t.provider, t.model, t.mode, t.context_entity, t.context_id, t.pinned, t.created_at, "
    "t.updated_at";

// Reads by index, so a query may append columns of its own after these ten, as AiThreadList does
// with the snippet at index 10.
Status ScanThread(const Row& r, AiThread& t) {
  QV_TRY(r.ScanAt(0, t.ID));
  QV_TRY(r.ScanAt(1, t.Title));
  QV_TRY(r.ScanAt(2, t.Provider));
  QV_TRY(r.ScanAt(3, t.Model));
  QV_TRY(r.ScanAt(4, t.Mode));
  QV_TRY(r.ScanAt(5, t.ContextEntity));
  QV_TRY(r.ScanAt(6, t.ContextID));
  QV_TRY(r.ScanAt(7, t.Pinned));
  QV_TRY(r.ScanAt(8, t.CreatedAt));
  QV_TRY(r.ScanAt(9, t.UpdatedAt));
  return {};
}

// ASCII white space only. The bytes of a multi-byte UTF-8 character are all 0x80 or above and
// never match, so trimming and splitting cannot cut a character in two.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into s, so the text passed in must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The parts are views into s. Runs of white space yield no empty words: "a  b " gives "a" and "b",
// as the j > i test drops the empty piece after the last blank.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The first n code points of UTF-8 text.
std::string FirstCodePoints(std::string_view s, size_t n) {
  size_t count = 0, i = 0;
  for (; i < s.size(); i++) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // lead byte after the n-th character, so the cut falls between characters: for "é!" with n =
    // 1, bytes C3 and A9 are kept and the loop stops at "!".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      count++;
    }
  }
  return std::string(s.substr(0, i));
}

Status ValidProvider(std::string_view p) {
  if (p == "anthropic" || p == "openai") return {};
  return Fail(apperr::Validation("Unknown provider %s", p));
}

// Compact JSON text of a value; "null" when it cannot be written.
std::string StoredText(const json::Value& v) {
  json::Writer w;
  w.Val(v);
  // Falling back to the text null keeps the column readable as JSON.
  if (!w.ok()) return "null";
  return w.Take();
}

// The first JSON value of stored text, numbers kept as written; null when none.
json::Value DecodeStored(const std::optional<std::string>& text) {
  // Unreadable text becomes a null value and no error, so one damaged action does not fail a whole
  // listing. AiMessages is stricter and reports it.
  if (!text) return json::Value();
  auto v = json::ParsePrefix(*text);
  return v ? std::move(*v) : json::Value();
}

// Ends in a space so that callers can append their WHERE or ORDER BY directly. The inner join
// supplies the thread's title and leaves out an action that has no thread row.
constexpr const char* kActionSelect =
    "SELECT a.id, a.thread_id, t.title, a.message_id, a.tool, a.args, a.status, a.result, a.created_at, "
    "a.decided_at, a.executed_at FROM ai_actions a JOIN ai_threads t ON t.id = a.thread_id ";

Result<AiAction> ScanAction(const Row& r) {
  AiAction a;
  std::string args;
  std::optional<std::string> result;
  QV_TRY(r.Scan(a.ID, a.ThreadID, a.ThreadTitle, a.MessageID, a.Tool, args, a.Status, result, a.CreatedAt, a.DecidedAt,
                a.ExecutedAt));
  a.Args = DecodeStored(args);
  a.Result = DecodeStored(result);
  return a;
}

}  // namespace

namespace {

// The thread's members, shared by the thread and its list row.
json::Writer& threadMembers(json::Writer& w, const AiThread& t) {
  // Leaves the object open; the caller ends it, which lets the list row add its snippet first.
  return w.Member("id", t.ID)
      .Member("title", t.Title)
      .Member("provider", t.Provider)
      .Member("model", t.Model)
      .Member("mode", t.Mode)
      .Member("contextEntity", t.ContextEntity)
      .Member("contextId", t.ContextID)
      .Member("pinned", t.Pinned)
      .Member("createdAt", t.CreatedAt)
      .Member("updatedAt", t.UpdatedAt);
}

}  // namespace

void JsonWrite(json::Writer& w, const AiThread& t) { threadMembers(w.BeginObject(), t).EndObject(); }

void JsonWrite(json::Writer& w, const AiThreadRow& r) {
  threadMembers(w.BeginObject(), r.Thread).Member("snippet", r.Snippet).EndObject();
}

void JsonWrite(json::Writer& w, const StoredMsg& m) {
  w.BeginObject()
      .Member("id", m.ID)
      .Member("inputTokens", m.InputTokens)
      .Member("outputTokens", m.OutputTokens)
      .Member("costMicros", m.CostMicros)
      .Member("createdAt", m.CreatedAt);
  // The members of the stored message are written beside the row's own, not nested under a content
  // member. Content that is not an object adds nothing.
  if (m.Content.IsObject()) {
    for (const json::Member& mem : m.Content.Members()) w.Member(mem.key, mem.value);
  }
  w.EndObject();
}

void JsonWrite(json::Writer& w, const AiAction& a) {
  w.BeginObject()
      .Member("id", a.ID)
      .Member("threadId", a.ThreadID)
      .Member("threadTitle", a.ThreadTitle)
      .Member("messageId", a.MessageID)
      .Member("tool", a.Tool)
      .Member("args", a.Args)
      .Member("status", a.Status)
      .Member("result", a.Result)
      .Member("createdAt", a.CreatedAt)
      .Member("decidedAt", a.DecidedAt)
      .Member("executedAt", a.ExecutedAt)
      .EndObject();
}

void JsonWrite(json::Writer& w, const UsageDay& d) {
  w.BeginObject()
      .Member("day", d.Day)
      .Member("inputTokens", d.InputTokens)
      .Member("outputTokens", d.OutputTokens)
      .Member("costMicros", d.CostMicros)
      .EndObject();
}

void JsonWrite(json::Writer& w, const UsageReport& r) {
  w.BeginObject()
      .Member("days", r.Days)
      .Member("todayMicros", r.TodayMicros)
      .Member("monthMicros", r.MonthMicros)
      .Member("monthInputTokens", r.MonthInputTokens)
      .Member("monthOutputTokens", r.MonthOutputTokens)
      .Member("capMicros", r.CapMicros)
      .Member("warnPercent", r.WarnPercent)
      .EndObject();
}

Status AiValidMode(std::string_view mode) {
  if (mode == "ask" || mode == "assist" || mode == "auto") return {};
  return Fail(apperr::Validation("Unknown mode %s", mode));
}

Result<AiThread> AiThreadCreate(Q& q, std::string_view provider, std::string_view model, std::string_view mode,
                                const std::optional<AiThreadContext>& context) {
  // Both checks come before the insert, so a refused mode or provider leaves no row.
  QV_TRY(AiValidMode(mode));
  QV_TRY(ValidProvider(provider));
  // Without a context both stay empty and are stored as NULL.
  std::optional<std::string_view> entity;
  std::optional<int64_t> id;
  if (context) {
    entity = context->Entity;
    id = context->ID;
  }
  auto r =
      QV_TRY(q.Exec("INSERT INTO ai_threads (provider, model, mode, context_entity, context_id) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    provider, model, mode, entity, id));
  return AiThreadGet(q, r.lastInsertId);
}

Result<AiThread> AiThreadGet(Q& q, int64_t id) {
  static const std::string sql = std::string("SELECT ") + kThreadCols + " FROM ai_threads t WHERE t.id = ?1";
  auto t = QueryRow<AiThread>(
      q, sql,
      [](const Row& r) -> Result<AiThread> {
        AiThread t;
        QV_TRY(ScanThread(r, t));
        return t;
      },
      id);
  // Only a missing row becomes the not-found error; other database errors pass through unchanged.
  if (!t && t.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("thread"));
  return t;
}

Result<std::vector<AiThreadRow>> AiThreadList(Q& q, const std::optional<std::string>& search, int64_t limit) {
  // Shared by the three queries below, so each must supply an eleventh column, NULL where there is
  // no snippet.
  auto scan = [](const Row& r) -> Result<AiThreadRow> {
    AiThreadRow row;
    QV_TRY(ScanThread(r, row.Thread));
    QV_TRY(r.ScanAt(10, row.Snippet));
    return row;
  };
  const std::string_view text = search ? Trim(*search) : std::string_view();
  if (text.empty()) {
    static const std::string sql = std::string("SELECT ") + kThreadCols +
                                   ", NULL FROM ai_threads t ORDER BY t.pinned DESC, t.updated_at DESC, t.id DESC "
                                   "LIMIT ?1";
    return QueryList<AiThreadRow>(q, sql, scan, limit);
  }
  // Every word a quoted prefix term, so typed text is never read as FTS5 syntax.
  std::string fts;
  for (std::string_view word : Words(text)) {
    std::string clean;
    // Double quotes are removed, since one inside a word would end the quoted term early. Typing
    // foo "bar gives the query "foo"* "bar"*, and FTS5 joins the terms with AND, so one message
    // must hold them all.
    for (char c : word) {
      if (c != '"') clean += c;
    }
    // A word made only of quotes has nothing left to search for.
    if (clean.empty()) continue;
    if (!fts.empty()) fts += ' ';
    fts += '"' + clean + "\"*";
  }
  // The title pattern uses the whole trimmed text, not single words. The LIKE wildcards and the
  // backslash are escaped to match themselves: 50%_a becomes %50\%\_a%.
  std::string like = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') like += '\\';
    like += c;
  }
  like += '%';
  // Non-blank text can still give no terms, for instance a lone double quote. Then the titles
  // alone are searched and the index is not asked.
  if (fts.empty()) {
    static const std::string sql = std::string("SELECT ") + kThreadCols +
                                   ", NULL FROM ai_threads t WHERE t.title LIKE ?1 ESCAPE '\\' "
                                   "ORDER BY t.pinned DESC, t.updated_at DESC, t.id DESC LIMIT ?2";
    return QueryList<AiThreadRow>(q, sql, scan, like, limit);
  }
  // The matching messages are found once, and the snippets of the listed threads' first matches
  // in one more pass over the same match ("+rowid" keeps the list from being pushed into the
  // index as one full-text query per thread).
  static const std::string sql =
      std::string(
          "WITH hit AS MATERIALIZED (SELECT m.thread_id AS tid, min(ai_messages_fts.rowid) AS mid "
          "FROM ai_messages_fts JOIN ai_messages m ON m.id = ai_messages_fts.rowid "
          "WHERE ai_messages_fts MATCH ?1 GROUP BY m.thread_id), "
          "sel AS MATERIALIZED (SELECT t.*, hit.mid AS mid FROM ai_threads t LEFT JOIN hit ON hit.tid = t.id "
          "WHERE hit.mid IS NOT NULL OR t.title LIKE ?2 ESCAPE '\\' "
          "ORDER BY t.pinned DESC, t.updated_at DESC, t.id DESC LIMIT ?3), "
          "snip AS MATERIALIZED (SELECT rowid AS mid, snippet(ai_messages_fts, 0, '', '', '…', 12) AS s "
          "FROM ai_messages_fts WHERE ai_messages_fts MATCH ?1 "
          "AND +rowid IN (SELECT mid FROM sel WHERE mid IS NOT NULL)) "
          "SELECT ") +
      kThreadCols +
      ", snip.s FROM sel t LEFT JOIN snip ON snip.mid = t.mid "
      "ORDER BY t.pinned DESC, t.updated_at DESC, t.id DESC";
  // hit finds the lowest matching message id per thread, sel picks and limits the threads, and
  // snip builds text for the picked ones only. A thread found by its title alone gets a NULL
  // snippet from the left join. The final ORDER BY repeats the one in sel because a join promises
  // no order.
  return QueryList<AiThreadRow>(q, sql, scan, fts, like, limit);
}

Result<AiThread> AiThreadUpdate(Q& q, int64_t id, const AiThreadPatch& p) {
  // Reports an unknown id even when the patch is empty; the UPDATE statements would just match no
  // row. The fields are then checked and written one at a time, so a bad provider is found after
  // an earlier title change has run, and undoing that is up to the caller's transaction.
  QV_TRY(AiThreadGet(q, id));
  if (p.Title) {
    // A blank title is stored as NULL, which lets the next user message name the thread again in
    // AiMessageAdd.
    std::string_view t = Trim(*p.Title);
    QV_TRY(q.Exec("UPDATE ai_threads SET title = ?2 WHERE id = ?1", id,
                  t.empty() ? std::optional<std::string_view>() : std::optional<std::string_view>(t)));
  }
  if (p.Pinned) QV_TRY(q.Exec("UPDATE ai_threads SET pinned = ?2 WHERE id = ?1", id, *p.Pinned ? 1 : 0));
  if (p.Mode) {
    QV_TRY(AiValidMode(*p.Mode));
    QV_TRY(q.Exec("UPDATE ai_threads SET mode = ?2 WHERE id = ?1", id, *p.Mode));
  }
  if (p.Provider) {
    QV_TRY(ValidProvider(*p.Provider));
    QV_TRY(q.Exec("UPDATE ai_threads SET provider = ?2 WHERE id = ?1", id, *p.Provider));
  }
  if (p.Model) {
    std::string_view m = Trim(*p.Model);
    // A blank model is ignored, unlike a blank title, so the thread keeps the model it had.
    if (!m.empty()) QV_TRY(q.Exec("UPDATE ai_threads SET model = ?2 WHERE id = ?1", id, m));
  }
  return AiThreadGet(q, id);
}

Status AiThreadDelete(Q& q, int64_t id) {
  // Has to run first, because it finds the index rows through the thread's messages. An id without
  // a thread matches nothing in either statement and still succeeds.
  QV_TRY(q.Exec("DELETE FROM ai_messages_fts WHERE rowid IN (SELECT id FROM ai_messages WHERE thread_id = ?1)", id));
  QV_TRY(q.Exec("DELETE FROM ai_threads WHERE id = ?1", id));
  return {};
}

Result<int64_t> AiMessageAdd(Q& q, int64_t threadID, const AiMsg& msg, const std::optional<AiUsage>& usage,
                             std::optional<int64_t> costMicros) {
  auto content = msg.MsgJSON();
  if (!content) return Fail(apperr::Internal(content.error().Text()));
  const std::string_view role = msg.MsgRole();
  // Stay empty when no usage was given, so the row tells unknown token counts from a count of
  // zero.
  std::optional<int64_t> in, out;
  if (usage) {
    in = int64_t(usage->Input);
    out = int64_t(usage->Output);
  }
  auto r =
      QV_TRY(q.Exec("INSERT INTO ai_messages (thread_id, role, content, input_tokens, output_tokens, "
                    "cost_micros) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    threadID, role, *content, in, out, costMicros));
  const int64_t id = r.lastInsertId;
  const std::string text = msg.MsgText();
  // Other roles and blank texts are stored but not indexed, so a search never finds them. The
  // message id becomes the index rowid, which the search join and AiThreadDelete depend on.
  if ((role == "user" || role == "assistant") && !Trim(text).empty()) {
    QV_TRY(q.Exec("INSERT INTO ai_messages_fts (rowid, text) VALUES (?1, ?2)", id, text));
  }
  // AiThreadList and AiThreadFor sort on this time, so a new message brings its thread forward.
  QV_TRY(q.Exec("UPDATE ai_threads SET updated_at = ?2 WHERE id = ?1", threadID, q.Now()));
  if (role == "user") {
    std::string title;
    // Joining the words with single spaces flattens line breaks and indents: "  Call\n Ada  today
    // " becomes "Call Ada today".
    for (std::string_view word : Words(text)) {
      if (!title.empty()) title += ' ';
      title += word;
    }
    // A blank question leaves the thread untitled, so the next one can still title it.
    if (!title.empty()) {
      // The IS NULL test means the first non-blank question names the thread, and a title set by
      // the user is not overwritten. The cut at 60 counts characters, not bytes.
      QV_TRY(q.Exec("UPDATE ai_threads SET title = ?2 WHERE id = ?1 AND title IS NULL", threadID,
                    FirstCodePoints(title, 60)));
    }
  }
  return id;
}

Result<std::vector<StoredMsg>> AiMessages(Q& q, int64_t threadID) {
  return QueryList<StoredMsg>(
      q,
      "SELECT id, content, input_tokens, output_tokens, cost_micros, created_at FROM ai_messages "
      "WHERE thread_id = ?1 ORDER BY id",
      [](const Row& r) -> Result<StoredMsg> {
        StoredMsg m;
        std::string content;
        QV_TRY(r.Scan(m.ID, content, m.InputTokens, m.OutputTokens, m.CostMicros, m.CreatedAt));
        auto v = json::Parse(content);
        // One unreadable message fails the whole list, with its id in the error, so a conversation
        // is never returned with a silent gap.
        if (!v) return Fail(apperr::Internal("message %d: %s", m.ID, v.error().Text()));
        if (!v->IsObject()) {
          return Fail(
              apperr::Internal("message %d: %s", m.ID, json::detail::MismatchText("", v->KindName(), "map[string]")));
        }
        m.Content = std::move(*v);
        return m;
      },
      threadID);
}

Result<AiAction> AiActionInsert(Q& q, int64_t threadID, std::optional<int64_t> messageID, std::string_view tool,
                                const json::Value& args, const json::Value& result) {
  // status and created_at are not named here, so the table itself supplies them; the row read back
  // shows what they became.
  auto r =
      QV_TRY(q.Exec("INSERT INTO ai_actions (thread_id, message_id, tool, risk, args, result) "
                    "VALUES (?1, ?2, ?3, 'write', ?4, ?5)",
                    threadID, messageID, tool, StoredText(args), StoredText(result)));
  return AiActionGet(q, r.lastInsertId);
}

Result<AiAction> AiActionGet(Q& q, int64_t id) {
  static const std::string sql = std::string(kActionSelect) + "WHERE a.id = ?1";
  auto a = QueryRow<AiAction>(q, sql, ScanAction, id);
  if (!a && a.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("action"));
  return a;
}

Result<AiAction> AiActionSet(Q& q, int64_t id, std::string_view status, const std::optional<json::Value>& args,
                             const json::Value& result) {
  AiAction a = QV_TRY(AiActionGet(q, id));
  // Starts from the stored result, and new members replace those of the same name: {"a":1,"b":2}
  // with {"b":3} gives {"a":1,"b":3}. Unless both sides are objects, the stored result stays as it
  // was.
  json::Value merged = a.Result;
  if (merged.IsObject() && result.IsObject()) {
    for (const json::Member& m : result.Members()) merged.Set(m.key, m.value);
  }
  // The statement sets args in any case, so without new ones the stored value is written back.
  const std::string argsText = args ? StoredText(*args) : StoredText(a.Args);
  // An action approved at 100 and executed at 160 keeps decided_at 100 and gets executed_at 160.
  // One executed with no earlier decision gets 160 for both, and a failed one gets only
  // executed_at.
  QV_TRY(
      q.Exec("UPDATE ai_actions SET status = ?2, result = ?3, args = ?4, "
             "decided_at = CASE WHEN ?2 IN ('approved', 'rejected') OR (?2 = 'executed' AND decided_at IS NULL) "
             "THEN ?5 ELSE decided_at END, "
             "executed_at = CASE WHEN ?2 IN ('executed', 'failed') THEN ?5 ELSE executed_at END WHERE id = ?1",
             id, status, StoredText(merged), argsText, q.Now()));
  return AiActionGet(q, id);
}

Result<std::vector<AiAction>> AiActionsForThread(Q& q, int64_t threadID) {
  static const std::string sql = std::string(kActionSelect) + "WHERE a.thread_id = ?1 ORDER BY a.id";
  return QueryList<AiAction>(q, sql, ScanAction, threadID);
}

Result<std::vector<AiAction>> AiActionsLog(Q& q, int64_t limit) {
  // The id settles the order of actions created at the same time, so the cut at the limit is
  // stable.
  static const std::string sql = std::string(kActionSelect) + "ORDER BY a.created_at DESC, a.id DESC LIMIT ?1";
  return QueryList<AiAction>(q, sql, ScanAction, limit);
}

Status AiUsageAdd(Q& q, std::string_view provider, std::string_view model, int64_t inputTokens, int64_t outputTokens,
                  int64_t costMicros) {
  return AiUsageAddAt(q, q.Now(), provider, model, inputTokens, outputTokens, costMicros);
}

Status AiUsageAddAt(Q& q, int64_t at, std::string_view provider, std::string_view model, int64_t inputTokens,
                    int64_t outputTokens, int64_t costMicros) {
  // There is one row per local day, provider and model. A second call for the same three adds to
  // it, so 100 and then 50 input tokens leave 150. The day is worked out from at when the row is
  // written, so a later change of time zone does not move old usage.
  QV_TRY(
      q.Exec("INSERT INTO ai_usage (day, provider, model, input_tokens, output_tokens, cost_micros) "
             "VALUES (date(?1, 'unixepoch', 'localtime'), ?2, ?3, ?4, ?5, ?6) "
             "ON CONFLICT(day, provider, model) DO UPDATE SET input_tokens = input_tokens + excluded.input_tokens, "
             "output_tokens = output_tokens + excluded.output_tokens, "
             "cost_micros = cost_micros + excluded.cost_micros",
             at, provider, model, inputTokens, outputTokens, costMicros));
  return {};
}

Result<UsageReport> AiUsageReport(Q& q) { return AiUsageReportAt(q, q.Now()); }

Result<UsageReport> AiUsageReportAt(Q& q, int64_t now) {
  UsageReport r;
  // Both ends of the range are included, which makes up to 31 days: for 31 March it starts at 1
  // March. Days without usage have no entry, so a chart has to fill the gaps itself.
  r.Days = QV_TRY(QueryList<UsageDay>(
      q,
      "SELECT day, sum(input_tokens), sum(output_tokens), sum(cost_micros) FROM ai_usage "
      "WHERE day >= date(?1, 'unixepoch', 'localtime', '-30 days') AND day <= date(?1, 'unixepoch', 'localtime') "
      "GROUP BY day ORDER BY day",
      [](const Row& row) -> Result<UsageDay> {
        UsageDay d;
        QV_TRY(row.Scan(d.Day, d.InputTokens, d.OutputTokens, d.CostMicros));
        return d;
      },
      now));
  // The row function writes straight into r, and the bool only satisfies QueryRow. An aggregate
  // without GROUP BY returns one row even for an empty table, where the sums are NULL and coalesce
  // turns them into 0. localtime comes before start of month, so the month begins at local
  // midnight.
  QV_TRY(QueryRow<bool>(
      q,
      "SELECT coalesce(sum(CASE WHEN day = date(?1, 'unixepoch', 'localtime') THEN cost_micros END), 0), "
      "coalesce(sum(cost_micros), 0), coalesce(sum(input_tokens), 0), coalesce(sum(output_tokens), 0) "
      "FROM ai_usage WHERE day >= date(?1, 'unixepoch', 'localtime', 'start of month')",
      [&](const Row& row) -> Result<bool> {
        QV_TRY(row.Scan(r.TodayMicros, r.MonthMicros, r.MonthInputTokens, r.MonthOutputTokens));
        return true;
      },
      now));
  // Both settings are stored as text. One that does not parse falls back to 1000 cents for the cap
  // and 80 for the warning.
  r.CapMicros = AiCapMicros(QV_TRY(SettingsGet(q, "aiMonthlyCapCents")));
  r.WarnPercent = AiSettingInt(QV_TRY(SettingsGet(q, "aiWarnPercent")), 80);
  return r;
}

// Uses the same month condition as AiUsageReportAt; change both together, or this total and the
// report's monthMicros will differ.
Result<int64_t> AiUsageMonthMicrosAt(Q& q, int64_t now) {
  return QueryOne<int64_t>(q,
                           "SELECT coalesce(sum(cost_micros), 0) FROM ai_usage WHERE day >= date(?1, 'unixepoch', "
                           "'localtime', 'start of month')",
                           now);
}

Result<AiLocalTime> AiLocalTimeAt(Q& q, int64_t now) {
  // One statement derives all three values from the same now, so they cannot fall on either side
  // of midnight. The weekday runs from 0 for Sunday to 6.
  return QueryRow<AiLocalTime>(
      q,
      "SELECT date(?1, 'unixepoch', 'localtime'), strftime('%H:%M', ?1, 'unixepoch', 'localtime'), "
      "CAST(strftime('%w', ?1, 'unixepoch', 'localtime') AS INTEGER)",
      [](const Row& r) -> Result<AiLocalTime> {
        AiLocalTime t;
        QV_TRY(r.Scan(t.Date, t.Time, t.Weekday));
        return t;
      },
      now);
}

Result<std::optional<std::string>> AiRecordName(Q& q, std::string_view entity, int64_t id) {
  const char* sql = entity == "contact"   ? "SELECT name FROM contacts WHERE id = ?1"
                    : entity == "deal"    ? "SELECT title FROM deals WHERE id = ?1"
                    : entity == "company" ? "SELECT name FROM companies WHERE id = ?1"
                                          : nullptr;
  // An unknown record word gives no name and no error, unlike ExcludableTable, which refuses it.
  if (!sql) return std::optional<std::string>();
  return QueryOpt<std::string>(q, sql, id);
}

// Accepts one optional sign followed by digits and nothing else. "", "-", " 5" and "5x" all give
// the fallback, and so does a number too large for int64, which is not clamped.
int64_t AiSettingInt(std::string_view text, int64_t fallback) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so v cannot pass the limit. With v at 922337203685477580, a last
    // digit of 7 still fits; 8 fits only for a negative number, whose range reaches one further.
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0) - d) / 10) return fallback;
    v = v * 10 + d;
  }
  // Negating while unsigned lets the smallest int64 through, as its magnitude has no positive
  // int64 form.
  return neg ? int64_t(-v) : int64_t(v);
}

int64_t AiCapMicros(std::string_view capCents) {
  const int64_t cents = AiSettingInt(capCents, 1000);
  // The largest number of cents whose product still fits. Beyond it the cap sticks at the end of
  // the int64 range instead of overflowing; a plain "1000" gives 10000000 micros.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10000;
  if (cents > kMax) return std::numeric_limits<int64_t>::max();
  if (cents < -kMax) return std::numeric_limits<int64_t>::min();
  return cents * 10000;
}

namespace {

// The table of a record word the assistant may be kept away from.
Result<std::string_view> ExcludableTable(std::string_view entity) {
  if (entity == "contact") return std::string_view("contacts");
  if (entity == "company") return std::string_view("companies");
  if (entity == "deal") return std::string_view("deals");
  // An unknown word fails here, before either caller builds its SQL.
  return Fail(apperr::Validation("Unknown record type %s", entity));
}

}  // namespace

// An id with no row changes nothing, and this function does not report it.
Status AiExcludeSet(Q& q, std::string_view entity, int64_t id, bool excluded) {
  const std::string_view table = QV_TRY(ExcludableTable(entity));
  // The table name comes from the fixed list above, never from the caller's text.
  QV_TRY(q.Exec("UPDATE " + std::string(table) + " SET ai_excluded = ?2 WHERE id = ?1", id, excluded ? 1 : 0));
  return {};
}

Result<bool> AiExcludeGet(Q& q, std::string_view entity, int64_t id) {
  const std::string_view table = QV_TRY(ExcludableTable(entity));
  // A missing record surfaces as an error from QueryOne and is not taken for "not excluded".
  const int64_t v =
      QV_TRY(QueryOne<int64_t>(q, "SELECT ai_excluded FROM " + std::string(table) + " WHERE id = ?1", id));
  return v != 0;
}

// Several threads may share a context; the most recently updated one is chosen, the higher id on a
// tie, and the result is absent when there is none.
Result<std::optional<int64_t>> AiThreadFor(Q& q, std::string_view entity, int64_t id) {
  return QueryOpt<int64_t>(q,
                           "SELECT id FROM ai_threads WHERE context_entity = ?1 AND context_id = ?2 "
                           "ORDER BY updated_at DESC, id DESC LIMIT 1",
                           entity, id);
}

}  // namespace qv::db
