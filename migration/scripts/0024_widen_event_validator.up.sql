-- The event validator's JSON holds the event type (up to 255 characters)
-- and, after a checksum failure, its text: it does not fit in 255.
ALTER TABLE event ALTER COLUMN validator TYPE text;
