CREATE INDEX IF NOT EXISTS route_envelope_id_idx ON route USING btree (envelope_id);
