/*
 * Turns due follow-ups into notifications and decides how long to sleep in between. Run repeats
 * Pass, SleepFor and the clock's Wait; Pass hands the plan from Collect to Deliver. The database's
 * announced marks carry progress from pass to pass, so a failed pass needs no retry state here.
 */
#include "shell/scheduler.h"

#include <algorithm>

#include "apperr/printf.h"
#include "db/contacts.h"
#include "db/deals.h"
#include "log/log.h"

namespace qv::shell {

Result<std::string> Describe(db::DB& database, const db::Followup& f) {
  return db::ReadV(database, [&](db::Q& q) -> Result<std::string> {
    std::string text = f.Note && !f.Note->empty() ? *f.Note : "Follow up";
    // A record that cannot be read (deleted, missing) leaves the note alone.
    std::optional<std::string> name;
    // The contact wins over the deal: when a contact is set but cannot be read, the deal is not
    // tried.
    if (f.ContactID) {
      if (auto c = db::ContactsGet(q, *f.ContactID)) name = std::move(c->Name);
    } else if (f.DealID) {
      if (auto d = db::DealsGet(q, *f.DealID)) name = std::move(d->Title);
    }
    if (name) text += " \u00b7 " + *name;
    return text;
  });
}

Result<ReminderPlan> Collect(db::DB& database, int64_t now, bool first) {
  auto due = QV_TRY(db::ReadV(database, [&](db::Q& q) { return db::FollowupsDueUnannounced(q, now); }));
  ReminderPlan plan;
  if (due.empty()) return plan;
  // On the first pass even a single follow-up becomes a summary.
  if (due.size() == 1 && !first) {
    plan.Kind = "one";
    plan.FollowupID = due[0].ID;
    plan.Title = "Follow-up due";
    plan.Body = QV_TRY(Describe(database, due[0]));
    return plan;
  }
  const int n = int(due.size());
  plan.Kind = "summary";
  plan.Body = QV_TRY(Describe(database, due[0]));
  // The body names the first follow-up and counts the rest: three due give "and 2 more".
  if (n > 1) plan.Body += Sprintf(" and %d more", n - 1);
  plan.Title =
      first ? Sprintf("%d follow-up%s due while you were away", n, n == 1 ? "" : "s") : Sprintf("%d follow-ups due", n);
  plan.IDs.reserve(due.size());
  for (const db::Followup& f : due) plan.IDs.push_back(f.ID);
  return plan;
}

Result<int64_t> SleepFor(db::DB& database, int64_t now) {
  auto next = QV_TRY(db::ReadV(database, [&](db::Q& q) { return db::FollowupsNextDue(q, now); }));
  if (!next) return kMaxSleepSeconds;
  // Due in 20 s gives 20 and in 600 s gives 60; the lower bound of 1 keeps the loop from spinning.
  return std::clamp<int64_t>(*next - now, 1, kMaxSleepSeconds);
}

std::optional<Last> Scheduler::TakeLast() {
  std::lock_guard g(mu_);
  std::optional<Last> out;
  out.swap(last_);
  return out;
}

Status Scheduler::Deliver(Notifier& notifier, db::DB& database, const ReminderPlan& plan, int64_t now) {
  std::vector<int64_t> ids;
  std::optional<int64_t> one;
  if (plan.Kind == "one") {
    ids = {plan.FollowupID};
    one = plan.FollowupID;
  } else if (plan.Kind == "summary") {
    ids = plan.IDs;
  } else {
    return {};
  }
  // Posted before marking, so a failed marking repeats a reminder rather than losing it.
  notifier.Notify(plan.Title, plan.Body);
  QV_TRY(database.Tx([&](db::Q& q) { return db::FollowupsMarkNotified(q, ids); }));
  {
    // The lock covers just this assignment, so Emit below runs without it and may lead to TakeLast
    // without deadlock.
    std::lock_guard g(mu_);
    last_ = Last{now, one};
  }
  notifier.Emit("followups:changed", "null");
  return {};
}

void Scheduler::Pass(Notifier& notifier, db::DB& database, Clock& clock, bool first,
                     const std::function<void()>& onTick) {
  auto plan = Collect(database, clock.UnixNow(), first);
  if (!plan) {
    log::Warn("reminder check failed", {{"err", plan.error()}});
  } else if (Status st = Deliver(notifier, database, *plan, clock.UnixNow()); !st) {
    log::Warn("reminder delivery failed", {{"err", st.error()}});
  }
  // Runs after failures too, since both are logged above instead of returned.
  if (onTick) onTick();
}

void Scheduler::Run(std::stop_token stop, db::DB& database, WakeQueue& wake, Notifier& notifier,
                    std::function<void()> onTick, Clock& clock) {
  bool first = true;
  while (!stop.stop_requested()) {
    Pass(notifier, database, clock, first, onTick);
    first = false;
    auto secs = SleepFor(database, clock.UnixNow());
    // A failed read falls back to the longest sleep, so the loop tries again within a minute.
    int64_t wait = secs ? *secs : kMaxSleepSeconds;
    // A signal sent during the pass is still pending here and ends this wait at once, so a change
    // made meanwhile gets its own pass.
    if (clock.Wait(wake, stop, std::chrono::seconds(wait)) == WaitEnd::Stopped) return;
  }
}

}  // namespace qv::shell
