ALTER TABLE account_session DROP COLUMN lineage;
