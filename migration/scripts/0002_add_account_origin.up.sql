ALTER TABLE account ADD COLUMN csr_origin character varying(255) NOT NULL DEFAULT 'ANONYMOUS';

-- Enabled accounts no longer need their signing request.
UPDATE account SET csr = '' WHERE status = 'ENABLED';
