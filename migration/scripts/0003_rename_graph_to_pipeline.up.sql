-- Constraint, index and sequence names keep the word "graph".
ALTER TABLE graph RENAME TO pipeline;
ALTER TABLE graph_node RENAME COLUMN graph_id TO pipeline_id;
ALTER TABLE process RENAME COLUMN graph_id TO pipeline_id;
