ALTER TABLE envelope ADD COLUMN event_ids text NOT NULL DEFAULT '';
