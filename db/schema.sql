-- The table of snapshots. The service only inserts and reads rows; it never creates or
-- alters this table. Every column is NOT NULL: a row with a NULL could never be read back,
-- so such a submission is refused by the server instead of spoiling every later listing.
CREATE TABLE IF NOT EXISTS `snapshots` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `time` DATETIME NOT NULL,
  `temp` FLOAT NOT NULL,
  `humidity` FLOAT NOT NULL,
  `co2` FLOAT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `snapshots_time` (`time`)
) ENGINE=InnoDB;

-- Summaries kept by the service: per bucket of `step` seconds (300 and 3600) that starts at
-- `start` (seconds of the stored clock, as TO_SECONDS counts them), how many readings it
-- holds and the least, summed and greatest value of each measure (min and max are NULL while
-- `count` is 0). The row with `step` 0 is the watermark: `count` holds the id up to which
-- rows have been added; rows with higher ids are summed from `snapshots` when asked for.
-- The service needs SELECT, INSERT and UPDATE on this table and nothing more; clearing it
-- makes the service build it anew from `snapshots`.
CREATE TABLE IF NOT EXISTS `snapshot_rollup` (
  `step` INT NOT NULL,
  `start` BIGINT NOT NULL,
  `count` BIGINT NOT NULL,
  `temp_min` DOUBLE NULL,
  `temp_sum` DOUBLE NOT NULL,
  `temp_max` DOUBLE NULL,
  `humidity_min` DOUBLE NULL,
  `humidity_sum` DOUBLE NOT NULL,
  `humidity_max` DOUBLE NULL,
  `co2_min` DOUBLE NULL,
  `co2_sum` DOUBLE NOT NULL,
  `co2_max` DOUBLE NULL,
  PRIMARY KEY (`step`, `start`)
) ENGINE=InnoDB;
INSERT IGNORE INTO `snapshot_rollup` (`step`, `start`, `count`, `temp_sum`, `humidity_sum`,
  `co2_sum`) VALUES (0, 0, 0, 0, 0, 0);
