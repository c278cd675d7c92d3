-- Lead inbox and lead scoring.

ALTER TABLE contacts ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'lead' CHECK (lifecycle IN ('lead','qualified','customer','archived'));
ALTER TABLE contacts ADD COLUMN source TEXT;
ALTER TABLE contacts ADD COLUMN score INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contacts ADD COLUMN archived_reason TEXT;

CREATE INDEX idx_contacts_lifecycle_score ON contacts(lifecycle, score DESC, created_at DESC, id DESC)
  WHERE deleted_at IS NULL;

CREATE TABLE score_weights (
  key TEXT PRIMARY KEY,
  weight INTEGER NOT NULL
);
INSERT INTO score_weights (key, weight) VALUES
  ('has_email', 15),
  ('has_phone', 10),
  ('has_company', 10),
  ('source:referral', 20),
  ('source:website', 10),
  ('source:event', 10),
  ('source:cold outreach', 0),
  ('source:import', 0),
  ('source:other', 0),
  ('recency_30', 25),
  ('recency_60', 15),
  ('recency_90', 5),
  ('deal_any', 10),
  ('deal_1000', 15),
  ('deal_10000', 25);

-- Contacts with a won deal are customers; the rest with an open deal are qualified.
UPDATE contacts SET lifecycle = 'customer'
WHERE id IN (SELECT d.contact_id FROM deals d JOIN stages s ON s.id = d.stage_id
             WHERE d.deleted_at IS NULL AND s.kind = 'won' AND d.contact_id IS NOT NULL);
UPDATE contacts SET lifecycle = 'qualified'
WHERE lifecycle = 'lead'
  AND id IN (SELECT d.contact_id FROM deals d JOIN stages s ON s.id = d.stage_id
             WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id IS NOT NULL);
