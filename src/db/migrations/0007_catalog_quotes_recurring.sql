-- Product catalogue, quotes and recurring deals.

CREATE TABLE products (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  sku TEXT,
  description TEXT,
  unit TEXT,
  unit_price_cents INTEGER NOT NULL,
  currency TEXT NOT NULL DEFAULT 'USD',
  tax_bp INTEGER NOT NULL DEFAULT 0,
  recurring_interval TEXT CHECK (recurring_interval IN ('month','year')),
  archived_at INTEGER
);

CREATE TABLE quotes (
  id INTEGER PRIMARY KEY,
  deal_id INTEGER NOT NULL REFERENCES deals(id) ON DELETE CASCADE,
  number TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft','sent','accepted','declined','expired')),
  issue_date INTEGER NOT NULL,
  valid_until INTEGER,
  currency TEXT NOT NULL,
  notes TEXT,
  terms TEXT,
  pdf_path TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX idx_quotes_deal ON quotes(deal_id, created_at);

CREATE TABLE quote_lines (
  id INTEGER PRIMARY KEY,
  quote_id INTEGER NOT NULL REFERENCES quotes(id) ON DELETE CASCADE,
  product_id INTEGER REFERENCES products(id) ON DELETE SET NULL,
  position INTEGER NOT NULL,
  description TEXT NOT NULL,
  quantity_milli INTEGER NOT NULL DEFAULT 1000,
  unit_price_cents INTEGER NOT NULL,
  discount_bp INTEGER NOT NULL DEFAULT 0,
  tax_bp INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_quote_lines_quote ON quote_lines(quote_id, position);

-- One row only: quote numbers are never handed out twice.
CREATE TABLE quote_sequence (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next INTEGER NOT NULL
);
INSERT INTO quote_sequence (id, next) VALUES (1, 1);

ALTER TABLE deals ADD COLUMN kind TEXT NOT NULL DEFAULT 'one_time' CHECK (kind IN ('one_time','recurring'));
ALTER TABLE deals ADD COLUMN billing_interval TEXT CHECK (billing_interval IN ('month','year'));
ALTER TABLE deals ADD COLUMN renewal_at INTEGER;
ALTER TABLE deals ADD COLUMN ends_at INTEGER;
ALTER TABLE deals ADD COLUMN renewal_followup_id INTEGER REFERENCES followups(id) ON DELETE SET NULL;
CREATE INDEX idx_deals_recurring ON deals(kind) WHERE kind = 'recurring' AND deleted_at IS NULL;
