-- Initial schema: people, organisations, the pipeline and the work around it.

CREATE TABLE companies (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  website TEXT,
  notes TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  deleted_at INTEGER
);

CREATE TABLE contacts (
  id INTEGER PRIMARY KEY,
  company_id INTEGER REFERENCES companies(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  title TEXT,
  notes TEXT,
  last_contacted_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  deleted_at INTEGER
);
CREATE INDEX idx_contacts_company ON contacts(company_id);
CREATE INDEX idx_contacts_email ON contacts(email COLLATE NOCASE);

CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  color TEXT
);

CREATE TABLE contact_tags (
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (contact_id, tag_id)
);

CREATE TABLE stages (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT 'open' CHECK (kind IN ('open','won','lost'))
);

CREATE TABLE deals (
  id INTEGER PRIMARY KEY,
  contact_id INTEGER REFERENCES contacts(id) ON DELETE SET NULL,
  company_id INTEGER REFERENCES companies(id) ON DELETE SET NULL,
  stage_id INTEGER NOT NULL REFERENCES stages(id),
  title TEXT NOT NULL,
  value_cents INTEGER NOT NULL DEFAULT 0,
  currency TEXT NOT NULL DEFAULT 'USD',
  position REAL NOT NULL,
  expected_close_at INTEGER,
  closed_at INTEGER,
  notes TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  deleted_at INTEGER
);
CREATE INDEX idx_deals_stage ON deals(stage_id, position);

CREATE TABLE followups (
  id INTEGER PRIMARY KEY,
  contact_id INTEGER REFERENCES contacts(id) ON DELETE CASCADE,
  deal_id INTEGER REFERENCES deals(id) ON DELETE CASCADE,
  due_at INTEGER NOT NULL,
  note TEXT,
  done_at INTEGER,
  notified_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  deleted_at INTEGER
);
CREATE INDEX idx_followups_due ON followups(done_at, due_at);

CREATE TABLE activities (
  id INTEGER PRIMARY KEY,
  contact_id INTEGER REFERENCES contacts(id) ON DELETE CASCADE,
  deal_id INTEGER REFERENCES deals(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('note','call','email','meeting','stage_change','followup_done')),
  body TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX idx_activities_contact ON activities(contact_id, created_at DESC);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Full-text index of live contacts; rowid = contact id.
CREATE VIRTUAL TABLE contacts_fts USING fts5(
  name, email, phone, company, notes,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);

CREATE TRIGGER contacts_fts_ai AFTER INSERT ON contacts WHEN new.deleted_at IS NULL BEGIN
  INSERT INTO contacts_fts (rowid, name, email, phone, company, notes)
  VALUES (new.id, new.name, new.email, new.phone,
          (SELECT name FROM companies WHERE id = new.company_id), new.notes);
END;

CREATE TRIGGER contacts_fts_au AFTER UPDATE OF name, email, phone, notes, company_id, deleted_at ON contacts BEGIN
  DELETE FROM contacts_fts WHERE rowid = old.id;
  INSERT INTO contacts_fts (rowid, name, email, phone, company, notes)
  SELECT new.id, new.name, new.email, new.phone,
         (SELECT name FROM companies WHERE id = new.company_id), new.notes
  WHERE new.deleted_at IS NULL;
END;

CREATE TRIGGER contacts_fts_ad AFTER DELETE ON contacts BEGIN
  DELETE FROM contacts_fts WHERE rowid = old.id;
END;

CREATE TRIGGER companies_rename_fts AFTER UPDATE OF name ON companies BEGIN
  UPDATE contacts_fts SET company = new.name
  WHERE rowid IN (SELECT id FROM contacts WHERE company_id = new.id AND deleted_at IS NULL);
END;

-- Calls, e-mails and meetings move last_contacted_at forward, never back.
CREATE TRIGGER activities_last_contacted AFTER INSERT ON activities
WHEN new.contact_id IS NOT NULL AND new.kind IN ('call','email','meeting') BEGIN
  UPDATE contacts SET last_contacted_at = max(coalesce(last_contacted_at, 0), new.created_at)
  WHERE id = new.contact_id;
END;

CREATE INDEX idx_activities_deal ON activities(deal_id, created_at DESC);
CREATE INDEX idx_followups_contact ON followups(contact_id);
CREATE INDEX idx_followups_deal ON followups(deal_id);
CREATE INDEX idx_contacts_deleted ON contacts(deleted_at);

INSERT INTO stages (id, name, position, kind) VALUES
  (1, 'Lead', 0, 'open'),
  (2, 'Contacted', 1, 'open'),
  (3, 'Proposal', 2, 'open'),
  (4, 'Negotiation', 3, 'open'),
  (5, 'Won', 4, 'won'),
  (6, 'Lost', 5, 'lost');
