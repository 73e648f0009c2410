-- stalled envelopes without readers
-- The daemon looks for envelopes still receiving whose last fragment is
-- older than the stall delay, whether anyone reads them or not.
CREATE INDEX envelope__receiving_updated_at__idx ON envelope USING btree (updated_at) WHERE status = 'receiving';
CREATE INDEX envelope_storage__receiving_updated_at__idx ON envelope_storage USING btree (updated_at)
    WHERE status = 'receiving';

-- status times of refused processes
-- A process refused before it ran (no matching pipeline) got its state
-- without a time of change, stored as year 1: it takes the time the
-- process was created, the nearest known to its refusal.
UPDATE process_state SET status_changed = process.created_at
  FROM process
  WHERE process.id = process_state.process_id AND process_state.status_changed < '0002-01-01';
