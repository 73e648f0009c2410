-- A node's lists (actors and their IDs, roles, event types) are stored
-- comma-joined: 255 characters hold about six actor IDs.
ALTER TABLE graph_node
  ALTER COLUMN actor_ids TYPE text,
  ALTER COLUMN actors TYPE text,
  ALTER COLUMN roles TYPE text,
  ALTER COLUMN source_match_event_types TYPE text;
