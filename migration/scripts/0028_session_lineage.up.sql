-- The secrets a session descends from, as a JSON array of
-- {"kind", "account", "version"} (version: a digest of what is stored, never
-- the secret). NULL for the sessions stored before: they log in no more.
ALTER TABLE account_session ADD COLUMN lineage text;
