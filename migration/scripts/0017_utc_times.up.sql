-- Stored times were wall-clock times of the writer's zone: read them in the
-- zone of this connection and keep the UTC wall-clock time of that instant.
UPDATE account SET
    created_at = created_at::timestamp with time zone AT TIME ZONE 'UTC',
    updated_at = updated_at::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE actor SET
    created_at = created_at::timestamp with time zone AT TIME ZONE 'UTC',
    updated_at = updated_at::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE envelope SET
    created_at = created_at::timestamp with time zone AT TIME ZONE 'UTC',
    updated_at = updated_at::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE pipeline SET
    created_at = created_at::timestamp with time zone AT TIME ZONE 'UTC',
    updated_at = updated_at::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE process SET
    created_at = created_at::timestamp with time zone AT TIME ZONE 'UTC',
    updated_at = updated_at::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE log_entry SET
    "time" = "time"::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE process_log_entry SET
    "timestamp" = "timestamp"::timestamp with time zone AT TIME ZONE 'UTC';
UPDATE process_state SET
    status_changed = status_changed::timestamp with time zone AT TIME ZONE 'UTC',
    node_states_changed = node_states_changed::timestamp with time zone AT TIME ZONE 'UTC',
    pm_changed = pm_changed::timestamp with time zone AT TIME ZONE 'UTC';
