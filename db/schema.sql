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

-- Alerts: the state of each rule (its name as AMBREL_ALERTS spells it), changed only from the
-- `seq` it was read at, so that of several instances judging the same readings one alone
-- records a change. `judged` is the time of the reading that made the last change.
-- The service needs SELECT, INSERT and UPDATE on this table.
CREATE TABLE IF NOT EXISTS `alert_state` (
  `rule` VARCHAR(255) NOT NULL,
  `seq` BIGINT NOT NULL,
  `firing` TINYINT NOT NULL,
  `since` DATETIME NOT NULL,
  `judged` DATETIME NOT NULL,
  `value` DOUBLE NOT NULL,
  `time` DATETIME NOT NULL,
  PRIMARY KEY (`rule`)
) ENGINE=InnoDB;

-- Every change of a rule (`seq` as in `alert_state`), which is also the list of notifications
-- to deliver: `owner` names the instance that delivers it until `owned_until` (the server's
-- clock), after which any instance may take it over. `alert_deliveries` holds, per event and
-- receiver, how its delivery ended. The service needs SELECT, INSERT and UPDATE on the one and
-- SELECT and INSERT on the other.
CREATE TABLE IF NOT EXISTS `alert_events` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `rule` VARCHAR(255) NOT NULL,
  `seq` BIGINT NOT NULL,
  `firing` TINYINT NOT NULL,
  `since` DATETIME NOT NULL,
  `value` DOUBLE NOT NULL,
  `time` DATETIME NOT NULL,
  `owner` VARCHAR(64) NOT NULL DEFAULT '',
  `owned_until` DATETIME NOT NULL DEFAULT '1000-01-01 00:00:00',
  PRIMARY KEY (`id`),
  UNIQUE KEY `alert_events_change` (`rule`, `seq`)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS `alert_deliveries` (
  `event` BIGINT NOT NULL,
  `receiver` VARCHAR(255) NOT NULL,
  `result` VARCHAR(16) NOT NULL,
  `time` DATETIME NOT NULL,
  PRIMARY KEY (`event`, `receiver`)
) ENGINE=InnoDB;
