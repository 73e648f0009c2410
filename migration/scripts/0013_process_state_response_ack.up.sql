ALTER TABLE process_state ADD COLUMN result_acked boolean NOT NULL DEFAULT false;
