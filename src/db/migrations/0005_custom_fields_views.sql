-- Custom fields, saved views; the contact full-text table gains custom values.

ALTER TABLE contacts ADD COLUMN custom TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(custom));
ALTER TABLE companies ADD COLUMN custom TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(custom));
ALTER TABLE deals ADD COLUMN custom TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(custom));

CREATE TABLE field_defs (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL CHECK (entity IN ('contact','company','deal')),
  key TEXT NOT NULL,
  label TEXT NOT NULL,
  type TEXT NOT NULL,
  options TEXT,
  expression TEXT,
  required INTEGER NOT NULL DEFAULT 0,
  show_in_list INTEGER NOT NULL DEFAULT 0,
  group_name TEXT,
  position INTEGER NOT NULL,
  archived_at INTEGER,
  UNIQUE (entity, key)
);

CREATE TABLE views (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL CHECK (entity IN ('contact','company','deal')),
  name TEXT NOT NULL,
  filters TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(filters)),
  sort TEXT,
  columns TEXT,
  group_by TEXT,
  layout TEXT NOT NULL DEFAULT 'table' CHECK (layout IN ('table','board')),
  pinned INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL
);

CREATE TABLE field_indexes (
  name TEXT PRIMARY KEY,
  entity TEXT NOT NULL,
  key TEXT NOT NULL
);

INSERT INTO views (id, entity, name, filters, sort, position) VALUES
  (1, 'contact', 'All', '[]', NULL, 0),
  (2, 'contact', 'Customers', '[{"field":"lifecycle","op":"is","value":"customer"}]', NULL, 1),
  (3, 'contact', 'Leads', '[{"field":"lifecycle","op":"is","value":"lead"}]', '[{"field":"score","desc":true}]', 2),
  (4, 'contact', 'Not contacted in 30 days', '[{"or":[{"field":"days_since_last_contact","op":"gt","value":30},{"field":"last_contacted_at","op":"is_empty"}]}]', '[{"field":"last_contacted_at","desc":false}]', 3),
  (5, 'deal', 'Closing this month', '[{"field":"status","op":"is","value":"open"},{"field":"expected_close_at","op":"after","value":"start_of_month"},{"field":"expected_close_at","op":"before","value":"end_of_month"}]', '[{"field":"expected_close_at","desc":false}]', 0),
  (6, 'deal', 'Stale', '[{"field":"status","op":"is","value":"open"},{"field":"days_since_activity","op":"gt","value":14}]', '[{"field":"days_since_activity","desc":true}]', 1),
  (7, 'deal', 'High value', '[{"field":"status","op":"is","value":"open"},{"field":"value","op":"gt","value":999999}]', '[{"field":"value","desc":true}]', 2);

DROP TRIGGER contacts_fts_ai;
DROP TRIGGER contacts_fts_au;
DROP TRIGGER contacts_fts_ad;
DROP TRIGGER companies_rename_fts;
DROP TABLE contacts_fts;

-- custom holds every JSON string inside the contact's custom object.
CREATE VIRTUAL TABLE contacts_fts USING fts5(
  name, email, phone, company, notes, custom,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);

INSERT INTO contacts_fts (rowid, name, email, phone, company, notes, custom)
  SELECT c.id, c.name, c.email, c.phone, co.name, c.notes, NULL
  FROM contacts c LEFT JOIN companies co ON co.id = c.company_id
  WHERE c.deleted_at IS NULL;

CREATE TRIGGER contacts_fts_ai AFTER INSERT ON contacts WHEN new.deleted_at IS NULL BEGIN
  INSERT INTO contacts_fts (rowid, name, email, phone, company, notes, custom)
  VALUES (new.id, new.name, new.email, new.phone,
          (SELECT name FROM companies WHERE id = new.company_id), new.notes,
          (SELECT group_concat(value, ' ') FROM json_tree(new.custom) WHERE type = 'text'));
END;

CREATE TRIGGER contacts_fts_au AFTER UPDATE OF name, email, phone, notes, company_id, deleted_at, custom ON contacts BEGIN
  DELETE FROM contacts_fts WHERE rowid = old.id;
  INSERT INTO contacts_fts (rowid, name, email, phone, company, notes, custom)
  SELECT new.id, new.name, new.email, new.phone,
         (SELECT name FROM companies WHERE id = new.company_id), new.notes,
         (SELECT group_concat(value, ' ') FROM json_tree(new.custom) WHERE type = 'text')
  WHERE new.deleted_at IS NULL;
END;

CREATE TRIGGER contacts_fts_ad AFTER DELETE ON contacts BEGIN
  DELETE FROM contacts_fts WHERE rowid = old.id;
END;

CREATE TRIGGER companies_rename_fts AFTER UPDATE OF name ON companies BEGIN
  UPDATE contacts_fts SET company = new.name
  WHERE rowid IN (SELECT id FROM contacts WHERE company_id = new.id AND deleted_at IS NULL);
END;

CREATE TABLE field_value_archive (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL,
  record_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  archived_at INTEGER NOT NULL DEFAULT (unixepoch())
);
