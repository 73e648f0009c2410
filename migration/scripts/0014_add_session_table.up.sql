CREATE TABLE account_session (
    token character varying(64) NOT NULL PRIMARY KEY,
    account_id uuid NOT NULL,
    valid_until timestamp without time zone NOT NULL
);

CREATE INDEX account_session_valid_until ON account_session USING btree (valid_until);
