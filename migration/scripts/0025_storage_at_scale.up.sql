-- fragment read positions
-- The read position at which each placed fragment starts, as the encoded
-- wire position (events in identifier order, item counts 0): a reader's
-- position finds its fragment through the index instead of a replay of
-- every fragment before it. Rows placed earlier keep NULL and are found
-- by replay. A position can be long (one entry per event), so the index
-- holds its digest.
ALTER TABLE envelope_storage_data ADD COLUMN read_pos bytea;
CREATE INDEX envelope_storage_data_read_pos ON envelope_storage_data
    USING btree (envelope_id, md5(read_pos)) WHERE read_pos IS NOT NULL;
