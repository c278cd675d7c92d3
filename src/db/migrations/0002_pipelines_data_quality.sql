-- Pipelines, duplicate keys, merges; activities lose their fixed kind list.

CREATE TABLE pipelines (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  archived_at INTEGER
);
INSERT INTO pipelines (id, name, position, is_default) VALUES (1, 'Sales', 0, 1);

ALTER TABLE stages ADD COLUMN pipeline_id INTEGER REFERENCES pipelines(id);
UPDATE stages SET pipeline_id = 1;
CREATE INDEX idx_stages_pipeline ON stages(pipeline_id, position);

ALTER TABLE contacts ADD COLUMN email_norm TEXT;
ALTER TABLE contacts ADD COLUMN phone_norm TEXT;
ALTER TABLE contacts ADD COLUMN merged_into_id INTEGER REFERENCES contacts(id);
ALTER TABLE companies ADD COLUMN domain_norm TEXT;
ALTER TABLE companies ADD COLUMN name_norm TEXT;
ALTER TABLE companies ADD COLUMN merged_into_id INTEGER REFERENCES companies(id);

CREATE INDEX idx_contacts_email_norm ON contacts(email_norm);
CREATE INDEX idx_contacts_phone_norm ON contacts(phone_norm);
CREATE INDEX idx_companies_domain_norm ON companies(domain_norm);
CREATE INDEX idx_companies_name_norm ON companies(name_norm);

CREATE TABLE duplicate_dismissals (
  entity TEXT NOT NULL CHECK (entity IN ('contact','company')),
  a_id INTEGER NOT NULL,
  b_id INTEGER NOT NULL,
  PRIMARY KEY (entity, a_id, b_id)
);

CREATE TABLE stage_required_fields (
  stage_id INTEGER NOT NULL REFERENCES stages(id) ON DELETE CASCADE,
  field_key TEXT NOT NULL,
  PRIMARY KEY (stage_id, field_key)
);

CREATE TABLE merges (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL CHECK (entity IN ('contact','company')),
  survivor_id INTEGER NOT NULL,
  loser_id INTEGER NOT NULL,
  survivor_before TEXT NOT NULL,
  moved TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  undone_at INTEGER
);

-- Rebuild activities without the CHECK on kind, so new kinds need no rebuild.
CREATE TABLE activities_v2 (
  id INTEGER PRIMARY KEY,
  contact_id INTEGER REFERENCES contacts(id) ON DELETE CASCADE,
  deal_id INTEGER REFERENCES deals(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  body TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
INSERT INTO activities_v2 (id, contact_id, deal_id, kind, body, created_at)
  SELECT id, contact_id, deal_id, kind, body, created_at FROM activities;
DROP TABLE activities;
ALTER TABLE activities_v2 RENAME TO activities;
CREATE INDEX idx_activities_contact ON activities(contact_id, created_at DESC);
CREATE INDEX idx_activities_deal ON activities(deal_id, created_at DESC);

CREATE TRIGGER activities_last_contacted AFTER INSERT ON activities
WHEN new.contact_id IS NOT NULL AND new.kind IN ('call','email','meeting') BEGIN
  UPDATE contacts SET last_contacted_at = max(coalesce(last_contacted_at, 0), new.created_at)
  WHERE id = new.contact_id;
END;
