ALTER TABLE job ADD COLUMN envelope_ids uuid[] NOT NULL DEFAULT '{}'::uuid[];
