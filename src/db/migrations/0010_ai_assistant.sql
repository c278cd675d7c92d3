-- The AI assistant's threads, messages, proposed actions and daily usage.

CREATE TABLE ai_threads (
  id INTEGER PRIMARY KEY,
  title TEXT,
  provider TEXT NOT NULL CHECK (provider IN ('openai','anthropic')),
  model TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'assist' CHECK (mode IN ('ask','assist','auto')),
  context_entity TEXT,
  context_id INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  uid TEXT
);
CREATE INDEX idx_ai_threads_updated ON ai_threads(pinned DESC, updated_at DESC);
CREATE UNIQUE INDEX idx_ai_threads_uid ON ai_threads(uid);
CREATE TRIGGER ai_threads_uid AFTER INSERT ON ai_threads WHEN new.uid IS NULL BEGIN
  UPDATE ai_threads SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

CREATE TABLE ai_messages (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES ai_threads(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('user','assistant','tool')),
  content TEXT NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  cost_micros INTEGER,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX idx_ai_messages_thread ON ai_messages(thread_id, id);

-- Filled and emptied by the assistant's storage (rowid = message id); no triggers.
CREATE VIRTUAL TABLE ai_messages_fts USING fts5(
  text,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TABLE ai_actions (
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES ai_threads(id) ON DELETE CASCADE,
  message_id INTEGER REFERENCES ai_messages(id) ON DELETE SET NULL,
  tool TEXT NOT NULL,
  risk TEXT NOT NULL CHECK (risk IN ('write','send')),
  args TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'proposed' CHECK (status IN ('proposed','approved','rejected','executed','failed','undone')),
  result TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  decided_at INTEGER,
  executed_at INTEGER
);
CREATE INDEX idx_ai_actions_thread ON ai_actions(thread_id, id);
CREATE INDEX idx_ai_actions_recent ON ai_actions(created_at DESC);

CREATE TABLE ai_usage (
  day TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cost_micros INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, provider, model)
);

ALTER TABLE contacts ADD COLUMN ai_excluded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE companies ADD COLUMN ai_excluded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deals ADD COLUMN ai_excluded INTEGER NOT NULL DEFAULT 0;
