ALTER TABLE process_state ADD COLUMN response uuid;
