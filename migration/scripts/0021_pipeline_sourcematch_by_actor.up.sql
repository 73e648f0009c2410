ALTER TABLE graph_node ADD COLUMN source_match_by_actor boolean NOT NULL DEFAULT false;
