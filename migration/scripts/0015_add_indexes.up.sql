CREATE INDEX IF NOT EXISTS process_state__status__idx ON process_state USING btree (status);
CREATE INDEX IF NOT EXISTS process_state__status_changed__idx ON process_state USING btree (status_changed);
CREATE INDEX IF NOT EXISTS process__created_at__idx ON process USING btree (created_at);
CREATE INDEX IF NOT EXISTS process__pipeline_id__idx ON process USING btree (pipeline_id);
CREATE INDEX IF NOT EXISTS process__trigger_emitter_id__idx ON process USING btree (trigger_emitter_id);
CREATE INDEX IF NOT EXISTS process__trigger_envelope_id__idx ON process USING btree (trigger_envelope_id);
