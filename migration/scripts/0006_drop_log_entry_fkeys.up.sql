ALTER TABLE log_entry
    DROP CONSTRAINT log_entry_actor_id_fkey,
    DROP CONSTRAINT log_entry_envelope_id_fkey;
