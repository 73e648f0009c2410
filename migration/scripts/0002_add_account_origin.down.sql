ALTER TABLE account DROP COLUMN csr_origin;
