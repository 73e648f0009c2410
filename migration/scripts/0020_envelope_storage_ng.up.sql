CREATE TABLE envelope_storage_data (
    envelope_id uuid NOT NULL,
    fragment_id character(64) NOT NULL,
    findex integer,
    data bytea NOT NULL
);

CREATE UNIQUE INDEX envelope_storage_data_pkey ON envelope_storage_data USING btree (envelope_id, fragment_id);
CREATE INDEX envelope_storage_data_findex ON envelope_storage_data USING btree (envelope_id, findex);

CREATE TABLE envelope_storage (
    id serial PRIMARY KEY,
    envelope_id uuid NOT NULL,
    updated_at timestamp without time zone NOT NULL,
    status character varying(255) NOT NULL,
    findex integer,
    validator json
);

CREATE UNIQUE INDEX envelope_storage_envelope_id ON envelope_storage USING btree (envelope_id);

-- A process may name a trigger envelope kept by the fragment design only.
ALTER TABLE process DROP CONSTRAINT process_trigger_envelope_id_fkey;
