ALTER TABLE process ADD COLUMN group_id uuid;
ALTER TABLE process ADD COLUMN replay_of uuid;
