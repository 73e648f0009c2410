ALTER TABLE process RENAME COLUMN pipeline_id TO graph_id;
ALTER TABLE graph_node RENAME COLUMN pipeline_id TO graph_id;
ALTER TABLE pipeline RENAME TO graph;
