-- Lost reasons, probabilities, stage history, forecasts and dashboards.

CREATE TABLE lost_reasons (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
);
INSERT INTO lost_reasons (id, name, position) VALUES
  (1, 'Price', 0),
  (2, 'Timing', 1),
  (3, 'Competitor', 2),
  (4, 'No response', 3),
  (5, 'Not a fit', 4),
  (6, 'Other', 5);

ALTER TABLE stages ADD COLUMN probability INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deals ADD COLUMN probability_override INTEGER;
ALTER TABLE deals ADD COLUMN lost_reason_id INTEGER REFERENCES lost_reasons(id);
ALTER TABLE deals ADD COLUMN lost_note TEXT;

CREATE TABLE deal_stage_events (
  id INTEGER PRIMARY KEY,
  deal_id INTEGER NOT NULL REFERENCES deals(id) ON DELETE CASCADE,
  from_stage_id INTEGER REFERENCES stages(id),
  to_stage_id INTEGER NOT NULL REFERENCES stages(id),
  at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX idx_stage_events_deal ON deal_stage_events(deal_id, at);
CREATE INDEX idx_stage_events_to ON deal_stage_events(to_stage_id, at);

CREATE TABLE forecast_snapshots (
  month TEXT NOT NULL,
  currency TEXT NOT NULL,
  weighted_cents INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (month, currency)
);

CREATE TABLE dashboards (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
);

CREATE TABLE dashboard_tiles (
  id INTEGER PRIMARY KEY,
  dashboard_id INTEGER NOT NULL REFERENCES dashboards(id) ON DELETE CASCADE,
  report TEXT NOT NULL,
  config TEXT NOT NULL,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  w INTEGER NOT NULL,
  h INTEGER NOT NULL
);

INSERT INTO dashboards (id, name, position) VALUES (1, 'Sales overview', 0);
INSERT INTO dashboard_tiles (id, dashboard_id, report, config, x, y, w, h) VALUES
  (1, 1, 'kpi', '{"metric":"open_pipeline","chart":"number","title":"Open pipeline"}', 0, 0, 3, 2),
  (2, 1, 'kpi', '{"metric":"weighted_forecast","chart":"number","title":"Weighted forecast"}', 3, 0, 3, 2),
  (3, 1, 'kpi', '{"metric":"win_rate_quarter","chart":"number","title":"Win rate this quarter"}', 6, 0, 3, 2),
  (4, 1, 'kpi', '{"metric":"closing_30","chart":"number","title":"Closing in 30 days"}', 9, 0, 3, 2),
  (5, 1, 'lost_reasons', '{"chart":"bar","title":"Lost reasons","range":"last_90"}', 0, 2, 8, 4),
  (6, 1, 'kpi', '{"metric":"overdue_followups","chart":"number","title":"Overdue follow-ups"}', 8, 2, 4, 2);
