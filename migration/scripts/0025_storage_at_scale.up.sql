-- pipeline node order
-- Node order matters (the first matching node wins) and a re-saved draft
-- keeps its node rows, so neither the row order nor the ids give it.
ALTER TABLE graph_node ADD COLUMN position integer NOT NULL DEFAULT 0;
UPDATE graph_node SET position = o.n
  FROM (SELECT id, row_number() OVER (PARTITION BY pipeline_id ORDER BY id) - 1 AS n FROM graph_node) o
  WHERE graph_node.id = o.id;

-- job listings
-- The pending work of an actor, in creation order (director refills).
CREATE INDEX job__pending_actor_id__idx ON job USING btree (actor_id, id) WHERE status = 'PENDING';
-- The running jobs that read an envelope (envelope_ids @> ARRAY[$1]).
CREATE INDEX job__running_envelope_ids__idx ON job USING gin (envelope_ids) WHERE status = 'RUNNING';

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
