"""The fenced entity batch write as the graph store sends it (src/quillomar/storage/arango/fencing.cpp),
for the benchmarks that run it through the bare driver."""

FENCED_UPSERT_QUERY = """
LET current_repo = DOCUMENT("repos", @repo_key)
LET current_token = (current_repo != null && HAS(current_repo, "last_lock_token") && current_repo.last_lock_token != null)
    ? TO_NUMBER(current_repo.last_lock_token) : null
LET current_owner_id = current_repo != null ? current_repo.last_lock_owner_id : null
LET stale_token = current_token != null && @lock_token < current_token
LET owner_conflict = @lock_owner_id != null && current_token != null && @lock_token == current_token
    && current_owner_id != null && current_owner_id != @lock_owner_id
LET accepted = !stale_token && !owner_conflict
LET ratchet_ops = (
    FOR loop_marker IN (accepted ? [1] : [])
        UPSERT { _key: @repo_key }
        INSERT { _key: @repo_key, name: @repo, last_lock_token: @lock_token,
                 last_lock_owner_id: @lock_owner_id, lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
        UPDATE { last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
                 lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
        IN repos
        RETURN 1
)
LET write_ops = (
    FOR loop_marker IN (accepted ? [1] : [])
        FOR entity IN @entities
            LET doc = MERGE(entity, { _key: TO_STRING(entity._key) })
            UPSERT { _key: doc._key }
            INSERT doc
            UPDATE UNSET(doc, "_key")
            IN code_entities
            RETURN 1
)
RETURN {
    accepted: accepted,
    stale_token: stale_token,
    owner_conflict: owner_conflict,
    current_token: current_token,
    current_owner_id: current_owner_id,
    written: accepted ? LENGTH(write_ops) : 0
}
"""
