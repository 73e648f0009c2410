ALTER TABLE job ADD COLUMN created_at timestamp without time zone NOT NULL DEFAULT now();
ALTER TABLE job ADD COLUMN firstattempt_at timestamp without time zone;
ALTER TABLE job ADD COLUMN attempt_count bigint NOT NULL DEFAULT 0;
