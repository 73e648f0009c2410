CREATE INDEX IF NOT EXISTS process_log_entry__log_processed__idx ON process_log_entry USING btree (log_processed);
