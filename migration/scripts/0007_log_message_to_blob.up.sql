-- Existing messages are kept as the bytes of their quoted literal.
ALTER TABLE log_entry ALTER COLUMN text TYPE bytea USING quote_literal(text)::bytea;
