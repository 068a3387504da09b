/*
 * Builds the text of the metrics page by appending one family after another to a single string,
 * and reads stored time stamps as Unix time for it. Each helper opens a family with its type and
 * help text before it adds that family's samples, an order the exposition format needs. Counters
 * may go on changing while the text is built, so the figures of one reply need not belong to the
 * same moment. Sources may be absent: depending on the source, its families are then left out or
 * shown as 0.
 */
#include "service/Metrics.h"

#include <charconv>
#include <ctime>

#include "base/Text.h"
#include "metrics/Exposition.h"
#include "metrics/Process.h"
#include "sensor/ScriptReader.h"

namespace ambrel {

using metrics::appendSample;
using metrics::beginFamily;
using metrics::formatValue;

namespace {

// Writes a family of one sample without labels; `value` comes already formatted, so the caller
// settles how the number is written.
void appendGauge(std::string& out, const char* name, const char* help, std::string_view value) {
  beginFamily(out, name, "gauge", help);
  appendSample(out, name, {}, value);
}

void appendReading(std::string& out, const SnapshotRecord& newest) {
  const JsonSnapshotSubmission& reading = newest.Submission;
  appendGauge(out, "ambrel_co2_ppm", "CO2 concentration of the newest stored reading.",
              formatValue(reading.Co2));
  appendGauge(out, "ambrel_temperature_celsius", "Temperature of the newest stored reading.",
              formatValue(reading.Temp));
  appendGauge(out, "ambrel_humidity_percent", "Relative humidity of the newest stored reading.",
              formatValue(reading.Humidity));
  // A time stamp that does not read costs only this gauge; the three above are already written.
  if (auto seconds = readingUnixSeconds(reading.Timestamp)) {
    appendGauge(out, "ambrel_reading_timestamp_seconds",
                "Time stamp of the newest stored reading (its local time in the service's zone) "
                "as Unix time.",
                formatValue(*seconds));
  }
}

void appendSensorRuns(std::string& out) {
  constexpr const char* kRuns = "ambrel_sensor_runs_total";
  beginFamily(out, kRuns, "counter",
              "Runs of the sensor script by result: ok (a reading), failed, or timeout (killed "
              "at the time limit).");
  // The three results share one family and differ only by label, so their sum is the number of
  // runs counted.
  appendSample(out, kRuns, {{"result", "ok"}}, formatValue(valueOf(AmbrelSensorRuns.Ok)));
  appendSample(out, kRuns, {{"result", "failed"}}, formatValue(valueOf(AmbrelSensorRuns.Failed)));
  appendSample(out, kRuns, {{"result", "timeout"}}, formatValue(valueOf(AmbrelSensorRuns.Timeout)));
  constexpr const char* kSeconds = "ambrel_sensor_run_seconds";
  beginFamily(out, kSeconds, "histogram", "How long runs of the sensor script took.");
  metrics::appendHistogram(out, kSeconds, {}, metrics::readHistogram(AmbrelSensorRuns.Seconds));
}

void appendDatabase(std::string& out, const std::optional<mysql::PoolCounts>& pool,
                    const DbErrorMetrics& errors) {
  // Without pool figures the three gauges are left out, since a 0 would claim that no connection
  // is open; the error counts below are written either way.
  if (pool) {
    appendGauge(out, "ambrel_db_pool_open_connections",
                "Database connections open, idle and in use.",
                formatValue(static_cast<std::uint64_t>(pool->Open)));
    appendGauge(out, "ambrel_db_pool_idle_connections", "Database connections open and idle.",
                formatValue(static_cast<std::uint64_t>(pool->Idle)));
    appendGauge(out, "ambrel_db_pool_waiting_statements",
                "Statements waiting for a connection while every one the pool may open is in use.",
                formatValue(static_cast<std::uint64_t>(pool->Waiting)));
  }
  constexpr const char* kErrors = "ambrel_db_errors_total";
  beginFamily(out, kErrors, "counter",
              "Failed database operations: insert, read (one row), list, summary, ping (the "
              "readiness check).");
  // Pairs each label with a reference to its counter, so no counter is copied and its value is
  // read when the loop reaches it.
  const struct {
    const char* Operation;
    const metrics::Counter& Count;
  } kOperations[] = {{"insert", errors.Insert},
                     {"read", errors.Read},
                     {"list", errors.List},
                     {"summary", errors.Summary},
                     {"ping", errors.Ping}};
  for (const auto& operation : kOperations)
    appendSample(out, kErrors, {{"operation", operation.Operation}},
                 formatValue(valueOf(operation.Count)));
}

void appendBacklog(std::string& out, const Backlog* kept) {
  // Size is an atomic copy of the deque's length, because the deque itself belongs to the
  // sampler's run and must not be touched from here. Relaxed order is enough: no other data is
  // read on the strength of this number.
  const std::uint64_t size = kept != nullptr ? kept->Size.load(std::memory_order_relaxed) : 0;
  const std::uint64_t dropped = kept != nullptr ? valueOf(kept->Dropped) : 0;
  appendGauge(out, "ambrel_backlog_readings",
              "Readings of the sampler kept until the database stores them again.",
              formatValue(size));
  constexpr const char* kDropped = "ambrel_backlog_dropped_total";
  beginFamily(out, kDropped, "counter",
              "Kept readings dropped, the oldest first, when more were kept than AMBREL_BACKLOG "
              "allows.");
  appendSample(out, kDropped, {}, formatValue(dropped));
}

void appendMqtt(std::string& out, const mqtt::ClientCounts& counts) {
  appendGauge(out, "ambrel_mqtt_connected", "Whether the MQTT broker is connected (1) or not (0).",
              counts.Connected.load() ? "1" : "0");
  constexpr const char* kPublishes = "ambrel_mqtt_publishes_total";
  beginFamily(out, kPublishes, "counter",
              "MQTT publications by result: ok (acknowledged by the broker) or failed (refused, or "
              "lost with the connection and sent again).");
  appendSample(out, kPublishes, {{"result", "ok"}}, formatValue(valueOf(counts.PublishesOk)));
  appendSample(out, kPublishes, {{"result", "failed"}},
               formatValue(valueOf(counts.PublishesFailed)));
}

}  // namespace

std::optional<double> readingUnixSeconds(std::string_view timestamp) {
  // YYYY-MM-DD HH:MM:SS, then "." and digits.
  int year, month, day, hour, minute, second;
  // The checks of single characters below index up to 16 and rely on these reads failing for a
  // text too short to hold its seconds at 17 and 18.
  if (!readDecimalDigits(timestamp, 0, 4, year) || !readDecimalDigits(timestamp, 5, 2, month) ||
      !readDecimalDigits(timestamp, 8, 2, day) || !readDecimalDigits(timestamp, 11, 2, hour) ||
      !readDecimalDigits(timestamp, 14, 2, minute) || !readDecimalDigits(timestamp, 17, 2, second))
    return std::nullopt;
  if (timestamp[4] != '-' || timestamp[7] != '-' || timestamp[10] != ' ' || timestamp[13] != ':' ||
      timestamp[16] != ':')
    return std::nullopt;
  double fraction = 0;
  // The fraction is optional, but a point without digits is refused. For ".25" the loop adds 2 *
  // 0.1 and 5 * 0.01, giving 0.25.
  if (timestamp.size() > 19) {
    if (timestamp[19] != '.' || timestamp.size() == 20)
      return std::nullopt;
    double scale = 0.1;
    for (char c : timestamp.substr(20)) {
      if (c < '0' || c > '9')
        return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies; a 0 would have it read
  // summer stamps as standard time.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1))
    return std::nullopt;
  // mktime works in whole seconds, so the fraction is added only after the conversion.
  return static_cast<double>(seconds) + fraction;
}

std::string serviceMetricsText(const MetricsView& view) {
  std::string out;
  if (view.Newest)
    appendReading(out, *view.Newest);
  appendSensorRuns(out);
  if (view.Requests != nullptr)
    metrics::appendRequestMetrics(out, "ambrel_http", *view.Requests);
  // Stands in for absent error counts: nothing increments it, so the five operations still appear,
  // each as 0.
  static const DbErrorMetrics kNone;
  appendDatabase(out, view.Pool, view.DbErrors != nullptr ? *view.DbErrors : kNone);
  appendBacklog(out, view.Kept);
  if (view.Mqtt != nullptr)
    appendMqtt(out, *view.Mqtt);
  metrics::appendProcessMetrics(out, metrics::readProcessFigures());
  return out;
}

}  // namespace ambrel
