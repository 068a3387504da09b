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
