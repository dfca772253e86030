-- The health history's size on PostgreSQL, in the shape the pruning leaves it
-- at a 60 s interval with the default retention of 7 days: the last day whole
-- (1440 samples a node), one sample per quarter hour for the 6 days before.
-- 100 nodes with 32-character ids (machine ids), realistic figures. Run on a
-- store that ha-health created (cluster init): psql -f bench/history_size.sql
TRUNCATE ha_health_history;
INSERT INTO ha_health_history (node_id, at, kept, severity, colour, age_seconds, lag_bytes,
                               lag_seconds, disk_permille, memory_permille, swap_permille,
                               load_per_cpu_centi, failed_services)
SELECT md5(n::text), t, CASE WHEN t % 900 < 60 THEN 1 ELSE 0 END, 0, 'green', 12 + (t % 50),
       25270341632 + t, NULL, 425, 613, 0, 37, 0
FROM generate_series(1, 100) n,
     LATERAL (SELECT 1798000000 - 86400 * 7 + g * 60 AS t
              FROM generate_series(0, 86400 * 7 / 60 - 1) g) s
WHERE t >= 1798000000 - 86400 OR t % 900 < 60;
VACUUM ANALYZE ha_health_history;
SELECT COUNT(*) AS samples,
       pg_total_relation_size('ha_health_history') AS total_bytes,
       pg_indexes_size('ha_health_history') AS index_bytes,
       round(pg_total_relation_size('ha_health_history') / 100.0 / 7 / 1024, 1)
           AS kib_per_node_per_day,
       round(pg_total_relation_size('ha_health_history') / COUNT(*)::numeric, 1)
           AS bytes_per_sample
FROM ha_health_history;
