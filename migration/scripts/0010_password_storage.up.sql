CREATE EXTENSION IF NOT EXISTS pgcrypto;

-- Passwords are bcrypt hashes made inside the database (crypt, gen_salt('bf')).
CREATE TABLE passwords (
    account_id uuid NOT NULL PRIMARY KEY,
    password text NOT NULL
);
