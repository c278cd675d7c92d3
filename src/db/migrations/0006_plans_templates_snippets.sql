-- Message templates, activity plans and text snippets.

CREATE TABLE templates (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('email','note','message')),
  name TEXT NOT NULL,
  subject TEXT,
  body TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE snippets (
  id INTEGER PRIMARY KEY,
  shortcut TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL
);

CREATE TABLE plans (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  mode TEXT NOT NULL DEFAULT 'chained' CHECK (mode IN ('chained','fixed'))
);

CREATE TABLE plan_steps (
  id INTEGER PRIMARY KEY,
  plan_id INTEGER NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('call','email','meeting','task')),
  title TEXT NOT NULL,
  delay_days INTEGER NOT NULL,
  delay_from TEXT NOT NULL DEFAULT 'previous' CHECK (delay_from IN ('start','previous')),
  business_days INTEGER NOT NULL DEFAULT 0,
  template_id INTEGER REFERENCES templates(id) ON DELETE SET NULL
);
CREATE INDEX idx_plan_steps_plan ON plan_steps(plan_id, position);

CREATE TABLE plan_runs (
  id INTEGER PRIMARY KEY,
  plan_id INTEGER NOT NULL REFERENCES plans(id),
  contact_id INTEGER REFERENCES contacts(id) ON DELETE CASCADE,
  deal_id INTEGER REFERENCES deals(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running','completed','stopped')),
  stop_reason TEXT,
  started_at INTEGER NOT NULL DEFAULT (unixepoch()),
  ended_at INTEGER
);
CREATE INDEX idx_plan_runs_contact ON plan_runs(contact_id) WHERE status = 'running';
CREATE INDEX idx_plan_runs_deal ON plan_runs(deal_id) WHERE status = 'running';

CREATE TABLE stage_plans (
  stage_id INTEGER NOT NULL REFERENCES stages(id) ON DELETE CASCADE,
  plan_id INTEGER NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  PRIMARY KEY (stage_id, plan_id)
);

CREATE TABLE stage_plan_fired (
  deal_id INTEGER NOT NULL REFERENCES deals(id) ON DELETE CASCADE,
  stage_id INTEGER NOT NULL REFERENCES stages(id) ON DELETE CASCADE,
  plan_id INTEGER NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  PRIMARY KEY (deal_id, stage_id, plan_id)
);

ALTER TABLE followups ADD COLUMN kind TEXT NOT NULL DEFAULT 'task';
ALTER TABLE followups ADD COLUMN plan_run_id INTEGER REFERENCES plan_runs(id) ON DELETE SET NULL;
ALTER TABLE followups ADD COLUMN plan_step_id INTEGER REFERENCES plan_steps(id) ON DELETE SET NULL;
CREATE INDEX idx_followups_run ON followups(plan_run_id) WHERE plan_run_id IS NOT NULL;

ALTER TABLE activities ADD COLUMN direction TEXT CHECK (direction IN ('in','out'));

INSERT INTO templates (id, kind, name, subject, body) VALUES
  (1, 'email', 'Intro', 'Quick hello from {my_name}', 'Hi {first_name|there},

Thanks for your interest. I would be glad to help with whatever you are working on, so just let me know what you need.

If it helps to talk it through, pick a time that suits you here: {booking_link}

Best,
{my_name}'),
  (2, 'email', 'Check-in', 'Following up', 'Hi {first_name|there},

I wanted to check in and see whether this is still of interest to you. Happy to pick it up again whenever the timing is right.

Best,
{my_name}'),
  (3, 'email', 'Proposal follow-up', 'Your proposal for {deal_title|our work together}', 'Hi {first_name|there},

I wanted to make sure the proposal for {deal_title|the project} ({deal_value}) reached you. I am happy to walk you through it or adjust anything that does not quite fit.

Best,
{my_name}');

INSERT INTO plans (id, name, description, mode) VALUES
  (1, 'New lead outreach', 'Email on day 0, call on day 3, email on day 7.', 'chained'),
  (2, 'Proposal chase', 'Follow up a sent proposal until you hear back.', 'chained');

INSERT INTO plan_steps (id, plan_id, position, kind, title, delay_days, delay_from, business_days, template_id) VALUES
  (1, 1, 0, 'email', 'Send intro email', 0, 'start', 0, 1),
  (2, 1, 1, 'call', 'Call to introduce yourself', 3, 'start', 0, NULL),
  (3, 1, 2, 'email', 'Send a check-in email', 7, 'start', 0, 2),
  (4, 2, 0, 'email', 'Follow up on the proposal', 2, 'previous', 1, 3),
  (5, 2, 1, 'call', 'Call about the proposal', 3, 'previous', 1, NULL),
  (6, 2, 2, 'email', 'Last check-in on the proposal', 5, 'previous', 1, 2);

INSERT INTO snippets (id, shortcut, body) VALUES
  (1, 'thanks', 'Thanks so much for your time today, {first_name|there}.'),
  (2, 'call', 'Do you have 20 minutes for a quick call this week? Pick a time that suits you: {booking_link}'),
  (3, 'sig', 'Best,
{my_name}');
