#pragma once
// Work of the command layer that runs beside the commands, on tasks of its own.
// The task runner and the view counter are services of the State (core.h): when the State
// ends it stops them in their stop order and waits for them, so a task may use the State
// and the database for as long as it runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "commands/core.h"
#include "db/scoring.h"
#include "json/writer.h"

namespace qv::commands {

// Starts fn on a task of its own; once the State is ending, fn is dropped (logged).
void StartTask(State& s, std::function<void()> fn);
// Waits for every task started so far.
void WaitTasks(State& s);

// The start-up snapshot made now, as JSON text.
Result<std::string> LoadBootstrap(State& s);
// Starts making the snapshot for the next get_bootstrap_data; returns at once. The task runs
// before() first, when given: a start-up write that must come before the reading (a write
// after it makes the snapshot stale, made again on the first call). Called again before
// that, the newer snapshot replaces the older one.
void Prewarm(State& s, std::function<void()> before = {});
// How many snapshots were made so far, prepared or on a call (tests).
int64_t SnapshotsMade(State& s);
// What get_bootstrap_data answers: the snapshot Prewarm left (waiting for it when it is
// still being made), handed over exactly once, unless a write changed the database after its
// reading began; otherwise one made now.
Result<std::string> TakeBootstrap(State& s);
// Waits until the first get_bootstrap_data has its answer, at most limit, or until stop is
// requested; answers whether it was served. Start-up jobs that hold the writer or the disk
// wait here so the interface's first screen and commands come first.
bool WaitFirstSnapshot(State& s, std::stop_token stop, std::chrono::milliseconds limit);

// Starts the worker that recounts the pinned views after writes and sends "views:counts"
// (every pinned view; only the views of record types whose tables committed writes changed
// since the previous count are read again, the others keep that count); answers its trigger,
// which never waits. A burst of triggers costs one count, 25 ms after
// the last of them; triggers during a count cost exactly one more. Started once per State;
// calling it again answers the trigger of the running worker. The worker stops with the
// State's services, after the tasks (their writes may still fire it); its trigger then does nothing.
std::function<void()> StartViewCounter(State& s);
// How long the view counter waits for the end of a burst of writes.
inline constexpr std::chrono::milliseconds kViewCountDelay{25};

// Starts the worker that keeps what writes leave behind off the commands' path, once a burst of
// writes has ended (kWriteUpkeepDelay after the last, longer than the view counter's: nothing
// shown waits for it, and a user's next write then rarely finds it under way): it merges the
// segments of the text indexes whose tables the writes changed (db::PerfTextIndexMerge, one
// short write transaction per step until nothing is left), then checkpoints the log on a
// reader (db::DB::Checkpoint; the writer then checkpoints by itself only as a backstop). A
// write arriving meanwhile stops it until that burst has ended too. Answers its trigger, which
// never waits; started once per State like the view counter and stopped with it.
std::function<void()> StartWriteUpkeep(State& s);
inline constexpr std::chrono::milliseconds kWriteUpkeepDelay{250};

// Rescores every contact on a task of its own (write transactions of kRecomputeChunk contact
// ids each, without OnWrite) and sends "scores:changed" when any score changed. Returns at once.
void RecomputeInBackground(State& s);
inline constexpr int64_t kRecomputeChunk = 1000;
// Rescores the contacts with ids up to the largest one now, chunk ids per write transaction;
// answers the changed scores in id order.
Result<std::vector<db::ScoreChange>> RecomputeInChunks(db::DB& database, int64_t chunk);
// Above this many changed scores, "scores:changed" carries only the number and the time.
inline constexpr size_t kScoresSentInFull = 20000;
// The "scores:changed" payload: {"changed","ms","scores"}, scores null above kScoresSentInFull.
std::string ScoresChangedJSON(const std::vector<db::ScoreChange>& changes, int64_t ms);

// The numbers of possible duplicate pairs; both 0 until the first successful scan.
struct DuplicateCounts {
  int64_t Contacts = 0;
  int64_t Companies = 0;

  bool operator==(const DuplicateCounts&) const = default;
};
inline void JsonWrite(json::Writer& w, const DuplicateCounts& c) {
  w.BeginObject().Member("contacts", c.Contacts).Member("companies", c.Companies).EndObject();
}
// The counts kept for duplicates_counts, read and replaced whole.
DuplicateCounts DuplicateCountsGet(State& s);
void DuplicateCountsSet(State& s, const DuplicateCounts& n);
// Counts the duplicate pairs of contacts and of companies on a task of its own, keeps them
// and sends "duplicates:changed" (also when they did not change). Returns at once.
void Rescan(State& s);

// Stores this local month's forecast snapshot, when it has none yet, in a write transaction of
// its own on a task of its own (without OnWrite). Returns at once; a failure is logged.
void SnapshotForecast(State& s);
// The daily-backup check of the start-up jobs: backup::Daily on a task of its own, logging
// "daily backup written" (file) or "daily backup failed" (err). Returns at once.
void StartDailyBackup(State& s);

// Posts the notifications rules queued in committed writes through the shell's Notify, titled
// "Rule: " and the rule's name, in the order they were queued. Runs on the calling thread.
void FlushNotifications(State& s);

// Asks SQLite to release cache memory and hands freed heap memory back to the system.
void ReleaseMemory(State& s);

}  // namespace qv::commands
