-- The PDF style of each quote; existing quotes keep the original look.
ALTER TABLE quotes ADD COLUMN style TEXT NOT NULL DEFAULT 'ledger';
