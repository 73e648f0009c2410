ALTER TABLE actor ADD COLUMN description character varying NOT NULL DEFAULT '';
ALTER TABLE account ADD COLUMN description character varying NOT NULL DEFAULT '';
ALTER TABLE pipeline ADD COLUMN description character varying NOT NULL DEFAULT '';
