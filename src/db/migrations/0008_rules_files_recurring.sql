-- Automation rules, attachments, pinned notes, repeating follow-ups, stage health.

CREATE TABLE rules (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  trigger TEXT NOT NULL,
  trigger_config TEXT,
  conditions TEXT,
  actions TEXT NOT NULL,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE rule_runs (
  id INTEGER PRIMARY KEY,
  rule_id INTEGER NOT NULL REFERENCES rules(id) ON DELETE CASCADE,
  entity TEXT NOT NULL,
  record_id INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('ok','skipped','error')),
  detail TEXT,
  at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX idx_rule_runs_rule ON rule_runs(rule_id, at DESC);
CREATE INDEX idx_rule_runs_record ON rule_runs(rule_id, entity, record_id, at DESC);

INSERT INTO rules (id, name, enabled, trigger, trigger_config, conditions, actions, position) VALUES
  (1, 'New deal: follow up in 2 days', 0, 'deal_created', NULL, '[]',
   '[{"type":"create_followup","days":2,"note":"Follow up on the new deal"}]', 0),
  (2, 'Stale deal: 14 days with no activity', 0, 'no_activity', '{"entity":"deal","days":14}',
   '[{"field":"status","op":"is","value":"open"}]',
   '[{"type":"create_followup","days":0,"note":"This deal has gone quiet; check in"}]', 1),
  (3, 'Won deal: customer and client tag', 0, 'deal_won', NULL, '[]',
   '[{"type":"set_lifecycle","value":"customer"},{"type":"add_tag","tag":"client"}]', 2);

CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL CHECK (entity IN ('contact','company','deal')),
  record_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  hash TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mime TEXT,
  added_at INTEGER NOT NULL DEFAULT (unixepoch()),
  deleted_at INTEGER
);
CREATE INDEX idx_attachments_record ON attachments(entity, record_id);
CREATE INDEX idx_attachments_hash ON attachments(hash);

ALTER TABLE activities ADD COLUMN pinned_at INTEGER;

ALTER TABLE followups ADD COLUMN repeat_rule TEXT;
ALTER TABLE followups ADD COLUMN repeat_until INTEGER;
ALTER TABLE followups ADD COLUMN series_id INTEGER;
ALTER TABLE followups ADD COLUMN series_index INTEGER NOT NULL DEFAULT 0;
ALTER TABLE followups ADD COLUMN scheduled_at INTEGER;

ALTER TABLE stages ADD COLUMN health_amber_days INTEGER NOT NULL DEFAULT 7;
ALTER TABLE stages ADD COLUMN health_red_days INTEGER NOT NULL DEFAULT 14;
