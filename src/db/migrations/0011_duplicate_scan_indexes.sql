-- Live contacts with a key only; the duplicate scan names these with INDEXED BY.
CREATE INDEX idx_contacts_dupe_email ON contacts(email_norm, id)
  WHERE deleted_at IS NULL AND email_norm IS NOT NULL;
CREATE INDEX idx_contacts_dupe_phone ON contacts(phone_norm, id)
  WHERE deleted_at IS NULL AND phone_norm IS NOT NULL;
