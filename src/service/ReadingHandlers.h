#pragma once

#include "http/Message.h"
#include "service/ServerParts.h"

// The handlers of the snapshot routes. Each writes exactly one reply: its success reply, the
// 500 of internalErrorOnErr, a 303 to the redirect target for a bad query value, a 400 for bad
// summary parameters, or the 401 of a missing write token.
namespace ambrel {

// POST /: stores a submitted snapshot and answers "{id: N}". A time stamp that
// checkSnapshotTime refuses (no real moment, or more than a day ahead) is not stored.
void saveSnapshot(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /data: lists the snapshots later than `since` (or than now), newest first.
void sendData(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /data/now: takes a reading, stores it and sends the stored row back; a request that
// arrives while the script runs shares that run's reading and row, or its failure.
void createAndSendSnapshot(const ServerParts& parts, http::Response& response,
                           http::Request& request);

// GET /data/latest: the newest stored reading not ahead of the clock, in the form of GET
// /data/now, without taking one; an empty list when there is none.
void sendLatestSnapshot(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /data/summary: the readings of a window in buckets, oldest first. Bad parameters get a
// one-line 400 that names the parameter.
void sendSummary(const ServerParts& parts, http::Response& response, http::Request& request);

// GET /data/csv: the readings of the window of `since` and `until` (read as GET /data/summary
// reads them) as a CSV download, oldest first, sent as the rows arrive. A bad bound gets the
// one-line 400; a failure after the first bytes cuts the reply short (no last chunk).
void sendCsv(const ServerParts& parts, http::Response& response, http::Request& request);

}  // namespace ambrel
