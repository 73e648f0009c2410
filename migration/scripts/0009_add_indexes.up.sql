CREATE INDEX process_log_entry__process_id__idx ON process_log_entry USING btree (process_id);
CREATE INDEX process_state__process_id__idx ON process_state USING btree (process_id);
CREATE INDEX route__process_id__idx ON route USING btree (process_id);
