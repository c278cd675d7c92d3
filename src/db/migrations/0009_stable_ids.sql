-- Stable ids: a UUIDv7 text per row, filled in SQL so that every writer of the file gets one.
-- Old rows take their creation time where the table has one, so their ids sort by age.

-- contacts
ALTER TABLE contacts ADD COLUMN uid TEXT;
UPDATE contacts SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_contacts_uid ON contacts(uid);
CREATE TRIGGER contacts_uid AFTER INSERT ON contacts WHEN new.uid IS NULL BEGIN
  UPDATE contacts SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- companies
ALTER TABLE companies ADD COLUMN uid TEXT;
UPDATE companies SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_companies_uid ON companies(uid);
CREATE TRIGGER companies_uid AFTER INSERT ON companies WHEN new.uid IS NULL BEGIN
  UPDATE companies SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- deals
ALTER TABLE deals ADD COLUMN uid TEXT;
UPDATE deals SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_deals_uid ON deals(uid);
CREATE TRIGGER deals_uid AFTER INSERT ON deals WHEN new.uid IS NULL BEGIN
  UPDATE deals SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- followups
ALTER TABLE followups ADD COLUMN uid TEXT;
UPDATE followups SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_followups_uid ON followups(uid);
CREATE TRIGGER followups_uid AFTER INSERT ON followups WHEN new.uid IS NULL BEGIN
  UPDATE followups SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- activities
ALTER TABLE activities ADD COLUMN uid TEXT;
UPDATE activities SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_activities_uid ON activities(uid);
CREATE TRIGGER activities_uid AFTER INSERT ON activities WHEN new.uid IS NULL BEGIN
  UPDATE activities SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- tags
ALTER TABLE tags ADD COLUMN uid TEXT;
UPDATE tags SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_tags_uid ON tags(uid);
CREATE TRIGGER tags_uid AFTER INSERT ON tags WHEN new.uid IS NULL BEGIN
  UPDATE tags SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- pipelines
ALTER TABLE pipelines ADD COLUMN uid TEXT;
UPDATE pipelines SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_pipelines_uid ON pipelines(uid);
CREATE TRIGGER pipelines_uid AFTER INSERT ON pipelines WHEN new.uid IS NULL BEGIN
  UPDATE pipelines SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- stages
ALTER TABLE stages ADD COLUMN uid TEXT;
UPDATE stages SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_stages_uid ON stages(uid);
CREATE TRIGGER stages_uid AFTER INSERT ON stages WHEN new.uid IS NULL BEGIN
  UPDATE stages SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- products
ALTER TABLE products ADD COLUMN uid TEXT;
UPDATE products SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_products_uid ON products(uid);
CREATE TRIGGER products_uid AFTER INSERT ON products WHEN new.uid IS NULL BEGIN
  UPDATE products SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- quotes
ALTER TABLE quotes ADD COLUMN uid TEXT;
UPDATE quotes SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_quotes_uid ON quotes(uid);
CREATE TRIGGER quotes_uid AFTER INSERT ON quotes WHEN new.uid IS NULL BEGIN
  UPDATE quotes SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- quote_lines
ALTER TABLE quote_lines ADD COLUMN uid TEXT;
UPDATE quote_lines SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_quote_lines_uid ON quote_lines(uid);
CREATE TRIGGER quote_lines_uid AFTER INSERT ON quote_lines WHEN new.uid IS NULL BEGIN
  UPDATE quote_lines SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- attachments
ALTER TABLE attachments ADD COLUMN uid TEXT;
UPDATE attachments SET uid = lower(substr(printf('%012x', added_at * 1000), 1, 8) || '-' || substr(printf('%012x', added_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_attachments_uid ON attachments(uid);
CREATE TRIGGER attachments_uid AFTER INSERT ON attachments WHEN new.uid IS NULL BEGIN
  UPDATE attachments SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- plans
ALTER TABLE plans ADD COLUMN uid TEXT;
UPDATE plans SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_plans_uid ON plans(uid);
CREATE TRIGGER plans_uid AFTER INSERT ON plans WHEN new.uid IS NULL BEGIN
  UPDATE plans SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- plan_steps
ALTER TABLE plan_steps ADD COLUMN uid TEXT;
UPDATE plan_steps SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_plan_steps_uid ON plan_steps(uid);
CREATE TRIGGER plan_steps_uid AFTER INSERT ON plan_steps WHEN new.uid IS NULL BEGIN
  UPDATE plan_steps SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- templates
ALTER TABLE templates ADD COLUMN uid TEXT;
UPDATE templates SET uid = lower(substr(printf('%012x', updated_at * 1000), 1, 8) || '-' || substr(printf('%012x', updated_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_templates_uid ON templates(uid);
CREATE TRIGGER templates_uid AFTER INSERT ON templates WHEN new.uid IS NULL BEGIN
  UPDATE templates SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- snippets
ALTER TABLE snippets ADD COLUMN uid TEXT;
UPDATE snippets SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_snippets_uid ON snippets(uid);
CREATE TRIGGER snippets_uid AFTER INSERT ON snippets WHEN new.uid IS NULL BEGIN
  UPDATE snippets SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- rules
ALTER TABLE rules ADD COLUMN uid TEXT;
UPDATE rules SET uid = lower(substr(printf('%012x', created_at * 1000), 1, 8) || '-' || substr(printf('%012x', created_at * 1000), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_rules_uid ON rules(uid);
CREATE TRIGGER rules_uid AFTER INSERT ON rules WHEN new.uid IS NULL BEGIN
  UPDATE rules SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- views
ALTER TABLE views ADD COLUMN uid TEXT;
UPDATE views SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_views_uid ON views(uid);
CREATE TRIGGER views_uid AFTER INSERT ON views WHEN new.uid IS NULL BEGIN
  UPDATE views SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- field_defs
ALTER TABLE field_defs ADD COLUMN uid TEXT;
UPDATE field_defs SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_field_defs_uid ON field_defs(uid);
CREATE TRIGGER field_defs_uid AFTER INSERT ON field_defs WHEN new.uid IS NULL BEGIN
  UPDATE field_defs SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- dashboards
ALTER TABLE dashboards ADD COLUMN uid TEXT;
UPDATE dashboards SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_dashboards_uid ON dashboards(uid);
CREATE TRIGGER dashboards_uid AFTER INSERT ON dashboards WHEN new.uid IS NULL BEGIN
  UPDATE dashboards SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;

-- lost_reasons
ALTER TABLE lost_reasons ADD COLUMN uid TEXT;
UPDATE lost_reasons SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)));
CREATE UNIQUE INDEX idx_lost_reasons_uid ON lost_reasons(uid);
CREATE TRIGGER lost_reasons_uid AFTER INSERT ON lost_reasons WHEN new.uid IS NULL BEGIN
  UPDATE lost_reasons SET uid = lower(substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 1, 8) || '-' || substr(printf('%012x', CAST(unixepoch('subsec') * 1000 AS INTEGER)), 9, 4)
    || '-7' || substr(hex(randomblob(2)), 2, 3)
    || '-' || substr('89ab', 1 + (random() & 3), 1) || substr(hex(randomblob(2)), 2, 3)
    || '-' || hex(randomblob(6)))
  WHERE rowid = new.rowid;
END;
