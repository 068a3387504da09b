// The chart page: loads the readings of the chosen window, draws them, keeps them current and
// takes readings on demand. Every URL is relative to the page, so the page also works behind a
// proxy that serves it under a prefix.
//
// Times: the service stores the sensor's local clock text ("YYYY-MM-DD HH:MM:SS") without a
// zone. The charts place each reading at that clock text read as UTC ("naive seconds") and
// draw the axes in UTC, so they show exactly the stored clock, free of daylight-saving jumps.
//
// What is drawn: a window that ends now and would hold at most about 2,000 readings shows the
// readings themselves (GET data?since=…); longer windows show summaries (GET data/summary):
// per bucket the mean as a line and the least and greatest value as a shaded band, so that a
// short peak still shows at its height. Dragging across a chart zooms into that stretch and
// loads it at the finer level (the readings, to the second, once it is short enough);
// double-clicking zooms out again. The address keeps the range and the zoom (show-minutes,
// show=all, from, to), so a reload or a shared link shows the same view. The tiles always show
// the newest reading.
//
// For tests and tools, <body data-state> is "loading", "ready" (charts drawn), "empty" (no
// readings in the window), "unreachable" or "error", for the range in data-minutes ("all" for
// All); data-points holds the number of points drawn (readings or buckets), data-readings the
// readings they stand for, data-view "readings" or "summary", data-step the summary's step in
// seconds (1 for a zoom short enough to show each reading), data-from and data-to the window, data-zoomed "true" while zoomed in, and
// data-last-id the id of the newest reading. The result of "Take a reading now" carries
// data-state "pending", "done" or "error". A service that guards readings with a write token
// answers 401; the page then asks for the token once and keeps it in the browser's local
// storage.
"use strict";

(function () {
  const REFRESH_MS = 30000;
  // A summary that the 30 s refresh keeps current is loaded anew this often, to take in
  // readings that others stored with older times.
  const SUMMARY_RELOAD_MS = 10 * 60000;
  const DEFAULT_MINUTES = 1440;
  const MAX_MINUTES = 366 * 24 * 60;
  const READING_S = 30;
  // Windows that would hold more readings than this are summarised.
  const RAW_POINTS = 2000;
  const RAW_MAX_S = RAW_POINTS * READING_S;
  // The service cuts a summary into at most this many buckets per request.
  const MAX_BUCKETS = 10000;
  // A bucket per this many pixels of chart width: finer than the eye resolves, and a year or
  // 30 days stays well below 100 KB.
  const PIXELS_PER_BUCKET = 2;
  const MIN_ZOOM_S = 60;
  // The service's buckets lie on multiples of the step counted from 0000-01-01 00:00:00 of the
  // stored clock; this is 1970-01-01 on that count.
  const CLOCK_EPOCH_S = 62167219200;
  // How much of the newest readings the page keeps for the tiles when it draws a summary.
  const RECENT_S = 30 * 60;
  const BANDS = [
    { upTo: 800, name: "good", label: "Good" },
    { upTo: 1000, name: "fair", label: "Fair" },
    { upTo: 1400, name: "poor", label: "Poor" },
    { upTo: Infinity, name: "bad", label: "Bad" },
  ];
  const VENTILATE_PPM = 1000;
  const TREND_WINDOW_S = 15 * 60;
  // Fewer points than this in view are drawn as dots as well: a line through a handful of
  // readings hardly shows (after a fresh start, one or two at the right edge of the day).
  const DOTS_BELOW = 60;
  const TREND_STEADY = { co2: 20, temp: 0.2, humidity: 1 };
  const LOAD_TIMEOUT_MS = 60000;
  const READING_TIMEOUT_MS = 90000;
  // Where the page keeps the write token that a service with AMBREL_WRITE_TOKEN asks for.
  const TOKEN_KEY = "ambrel-write-token";
  const MEASURES = ["temp", "humidity", "co2"];
  const COLUMNS = ["id", "x", "temp", "humidity", "co2"];

  const $ = (selector) => document.querySelector(selector);

  // Readings in ascending time, in growable typed arrays.
  function makeStore() {
    const store = { n: 0, time: [], maxId: -Infinity };
    for (const key of COLUMNS) store[key] = new Float64Array(0);
    return store;
  }

  const state = {
    minutes: DEFAULT_MINUTES,
    all: false, // the range "All": from the first reading on
    allFrom: null, // naive start of "All", once known
    zoom: null, // { from, to }: a fixed window zoomed into, or null for the range
    zoomStack: [], // the zooms to go back to, the range's null first
    view: null, // what the charts show (see rawView and summaryView)
    recent: makeStore(), // the newest readings, for the tiles
    charts: [],
    generation: 0,
    loading: null,
    tappedOutAt: 0,
    byFinger: false, // the last zoom came from a finger (or the device has no mouse)
    lastOk: 0,
    reachable: true,
  };

  // ---- time texts -------------------------------------------------------------------------

  const pad = (v, w = 2) => String(v).padStart(w, "0");

  // "YYYY-MM-DD HH:MM:SS[.ffffff]" → naive seconds; NaN when the text has another form.
  function parseNaive(text) {
    if (typeof text !== "string" || text.length < 19 || text[10] !== " ") return NaN;
    // Date.UTC would take the years 0 to 99 for 1900 to 1999.
    const date = new Date(0);
    date.setUTCFullYear(+text.slice(0, 4), +text.slice(5, 7) - 1, +text.slice(8, 10));
    const seconds = date.getTime() / 1000 +
      +text.slice(11, 13) * 3600 + +text.slice(14, 16) * 60 + +text.slice(17, 19);
    return text.length > 20 && text[19] === "." ? seconds + +("0" + text.slice(19)) : seconds;
  }

  function formatNaive(seconds) {
    const d = new Date(Math.floor(seconds) * 1000);
    return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
      `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  }

  // The browser's offset from UTC at `date`, as "+01:00".
  function offsetText(date) {
    const minutes = -date.getTimezoneOffset();
    const sign = minutes >= 0 ? "+" : "-";
    return `${sign}${pad(Math.floor(Math.abs(minutes) / 60))}:${pad(Math.abs(minutes) % 60)}`;
  }

  // A since value for the query: local clock time, its offset, and "+" sent as %2B (a plain
  // "+" in a query reads as a blank).
  function sinceOfDate(date) {
    const text = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
      offsetText(date);
    return text.replace("+", "%2B");
  }

  // The service compares a bound's clock text with the stored clock texts, so a stored time
  // is sent back as it stands, with any offset.
  function sinceOfNaive(seconds) {
    return (formatNaive(seconds).replace(" ", "T") + offsetText(new Date())).replace("+", "%2B");
  }

  // A window's end in the address: the stored clock, without a zone.
  const addressOfNaive = (seconds) => formatNaive(seconds).replace(" ", "T");
  const naiveOfAddress = (text) => parseNaive(typeof text === "string" ? text.replace("T", " ") : "");

  const nowNaive = () => {
    const now = new Date();
    return now.getTime() / 1000 - now.getTimezoneOffset() * 60;
  };

  function ageText(seconds) {
    if (!(seconds >= 1)) return "just now";
    if (seconds < 90) return `${Math.round(seconds)} s ago`;
    if (seconds < 90 * 60) return `${Math.round(seconds / 60)} min ago`;
    if (seconds < 36 * 3600) return `${Math.round(seconds / 3600)} h ago`;
    return `${Math.round(seconds / 86400)} d ago`;
  }

  function rangeText(minutes) {
    if (minutes === 365 * 1440) return "year";
    if (minutes % 1440 === 0) return minutes === 1440 ? "24 hours" : `${minutes / 1440} days`;
    if (minutes % 60 === 0) return minutes === 60 ? "hour" : `${minutes / 60} hours`;
    return `${minutes} minutes`;
  }

  function stepText(seconds) {
    if (seconds % 86400 === 0) return seconds === 86400 ? "day" : `${seconds / 86400} days`;
    if (seconds % 3600 === 0) return seconds === 3600 ? "hour" : `${seconds / 3600} h`;
    if (seconds % 60 === 0) return `${seconds / 60} min`;
    return `${seconds} s`;
  }

  // "3 Jun 2025 14:05", for the window of a zoom.
  function shortText(seconds) {
    const d = new Date(Math.floor(seconds) * 1000);
    const month = d.toLocaleString("en-GB", { month: "short", timeZone: "UTC" });
    return `${d.getUTCDate()} ${month} ${d.getUTCFullYear()} ${pad(d.getUTCHours())}:` +
      pad(d.getUTCMinutes());
  }

  const countText = (n) => n.toLocaleString("en-US");

  // ---- readings ----------------------------------------------------------------------------

  function grow(store, capacity) {
    for (const key of COLUMNS) {
      const bigger = new Float64Array(capacity);
      bigger.set(store[key].subarray(0, store.n));
      store[key] = bigger;
    }
  }

  // Rows as the service lists them, in any order; keeps only well-formed rows, sorted by time.
  function toColumns(rows) {
    const count = rows.length;
    const cols = { time: new Array(count) };
    for (const key of COLUMNS) cols[key] = new Float64Array(count);
    let n = 0;
    let sorted = true;
    // The listing is newest id first: walking it backwards gives ascending time as a rule.
    for (let i = count - 1; i >= 0; i--) {
      const r = rows[i];
      if (!r) continue;
      const x = parseNaive(r.time);
      if (!(x === x) || typeof r.id !== "number") continue;
      cols.id[n] = r.id;
      cols.x[n] = x;
      cols.temp[n] = r.temp;
      cols.humidity[n] = r.humidity;
      cols.co2[n] = r.co2;
      cols.time[n] = r.time;
      if (n > 0 && x < cols.x[n - 1]) sorted = false;
      n++;
    }
    if (!sorted) {
      const order = Array.from({ length: n }, (_, i) => i);
      order.sort((a, b) => cols.x[a] - cols.x[b] || cols.id[a] - cols.id[b]);
      for (const key of COLUMNS) {
        const from = cols[key].slice(0, n);
        for (let i = 0; i < n; i++) cols[key][i] = from[order[i]];
      }
      const times = cols.time.slice(0, n);
      for (let i = 0; i < n; i++) cols.time[i] = times[order[i]];
    }
    cols.n = n;
    return cols;
  }

  function replaceAll(store, rows) {
    const cols = toColumns(rows);
    store.n = 0;
    store.time = [];
    store.maxId = -Infinity;
    grow(store, Math.max(cols.n + 256, 1024));
    appendColumns(store, cols);
  }

  function appendColumns(store, cols) {
    if (store.n + cols.n > store.x.length) {
      grow(store, Math.max(2 * store.x.length, store.n + cols.n + 256));
    }
    for (const key of COLUMNS) store[key].set(cols[key].subarray(0, cols.n), store.n);
    for (let i = 0; i < cols.n; i++) {
      store.time.push(cols.time[i]);
      if (cols.id[i] > store.maxId) store.maxId = cols.id[i];
    }
    store.n += cols.n;
  }

  // New rows from a refresh or a reading: those not seen yet (by id) are merged in time order.
  // Returns the new rows.
  function merge(store, rows) {
    const fresh = rows.filter((r) => r && typeof r.id === "number" && r.id > store.maxId);
    if (fresh.length === 0) return fresh;
    const cols = toColumns(fresh);
    if (store.n > 0 && cols.n > 0 && cols.x[0] < store.x[store.n - 1]) {
      // Out of order (a reading posted with an older time): rebuild from scratch.
      const all = [];
      for (let i = store.n - 1; i >= 0; i--) all.push(rowAt(store, i));
      replaceAll(store, fresh.concat(all));
    } else {
      appendColumns(store, cols);
    }
    return fresh;
  }

  function rowAt(store, i) {
    return {
      id: store.id[i], time: store.time[i], temp: store.temp[i],
      humidity: store.humidity[i], co2: store.co2[i],
    };
  }

  // Index of the first entry of the sorted `values` (of `n`) at or after `x`.
  function lowerBound(values, n, x) {
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Drops readings that slid out of the window, once they make up a good part of the store.
  function trim(store, windowStart) {
    const first = lowerBound(store.x, store.n, windowStart);
    if (first === 0 || first < store.n / 4) return;
    for (const key of COLUMNS) store[key].copyWithin(0, first, store.n);
    store.time.splice(0, first);
    store.n -= first;
  }

  // ---- summaries ---------------------------------------------------------------------------

  // Buckets as columns: start and end of each (naive seconds), the count, and min, mean and
  // max per measure.
  function makeBuckets(step) {
    const buckets = { n: 0, step, start: [], end: [], count: [], readings: 0 };
    for (const key of MEASURES) buckets[key] = { min: [], mean: [], max: [] };
    return buckets;
  }

  // The end of the bucket of `step` that holds `x`, on the service's grid.
  const bucketEnd = (x, step) => (Math.floor((x + CLOCK_EPOCH_S) / step) + 1) * step - CLOCK_EPOCH_S;

  function addBuckets(buckets, payload, windowEnd) {
    for (const b of payload.buckets) {
      const start = parseNaive(b.time);
      if (!(start === start)) continue;
      buckets.start.push(start);
      buckets.end.push(Math.min(bucketEnd(start, buckets.step), windowEnd));
      buckets.count.push(b.count);
      buckets.readings += b.count;
      for (const key of MEASURES) {
        const [min, mean, max] = b[key];
        buckets[key].min.push(min);
        buckets[key].mean.push(mean);
        buckets[key].max.push(max);
      }
    }
    buckets.n = buckets.start.length;
  }

  // Adds new readings to the buckets they fall in, so that a summary that ends now grows
  // with the 30 s refresh. A bucket still running ends now.
  function foldIntoBuckets(buckets, rows) {
    const cols = toColumns(rows);
    const step = buckets.step;
    for (let r = 0; r < cols.n; r++) {
      const x = cols.x[r];
      const gridEnd = bucketEnd(x, step);
      let i = lowerBound(buckets.start, buckets.n, x + 1) - 1;
      if (i < 0 || bucketEnd(buckets.start[i], step) !== gridEnd) {
        // A bucket of its own, at its place in time.
        i++;
        buckets.start.splice(i, 0, gridEnd - step);
        buckets.end.splice(i, 0, x + 1);
        buckets.count.splice(i, 0, 0);
        for (const key of MEASURES) {
          buckets[key].min.splice(i, 0, Infinity);
          buckets[key].mean.splice(i, 0, 0);
          buckets[key].max.splice(i, 0, -Infinity);
        }
        buckets.n++;
      }
      buckets.end[i] = Math.max(buckets.end[i], Math.min(gridEnd, Math.max(x + 1, nowNaive())));
      const count = buckets.count[i] + 1;
      for (const key of MEASURES) {
        const v = cols[key][r];
        const m = buckets[key];
        m.mean[i] += (v - m.mean[i]) / count;
        m.min[i] = Math.min(m.min[i], v);
        m.max[i] = Math.max(m.max[i], v);
      }
      buckets.count[i] = count;
      buckets.readings++;
    }
  }

  // Drops buckets that slid out of the window.
  function trimBuckets(buckets, windowStart) {
    let first = 0;
    while (first < buckets.n && buckets.end[first] <= windowStart) first++;
    if (first === 0) return;
    for (const key of ["start", "end", "count"]) buckets[key].splice(0, first);
    for (const key of MEASURES) {
      for (const part of ["min", "mean", "max"]) buckets[key][part].splice(0, first);
    }
    buckets.n -= first;
    buckets.readings = buckets.count.reduce((a, b) => a + b, 0);
  }

  // ---- network -----------------------------------------------------------------------------

  class ServiceError extends Error {}

  async function fetchJson(path, timeoutMs, headers = {}) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    let response;
    try {
      response = await fetch(path, {
        cache: "no-store", redirect: "manual", signal: controller.signal,
        headers: { Accept: "application/json", ...headers },
      });
    } catch (e) {
      const unreachable = new Error(controller.signal.aborted
        ? `no answer within ${timeoutMs / 1000} s` : "no connection");
      unreachable.unreachable = true;
      throw unreachable;
    } finally {
      clearTimeout(timer);
    }
    if (response.type === "opaqueredirect" || (response.status >= 300 && response.status < 400)) {
      throw new ServiceError("the service did not accept the request and redirected it");
    }
    const text = await response.text();
    if (!response.ok) {
      const failure = new ServiceError(text.trim() || `the service answered ${response.status}`);
      failure.status = response.status;
      throw failure;
    }
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new ServiceError(`the service answered something else than JSON (${e.message})`);
    }
  }

  async function getJson(path, timeoutMs, headers = {}) {
    const payload = await fetchJson(path, timeoutMs, headers);
    if (!payload || !Array.isArray(payload.snapshots)) {
      throw new ServiceError("the service answered something else than readings (no snapshots list)");
    }
    return payload.snapshots;
  }

  async function getSummary(from, to, points) {
    const payload = await fetchJson(`data/summary?since=${sinceOfNaive(from)}&until=` +
      `${sinceOfNaive(to)}&points=${points}`, LOAD_TIMEOUT_MS);
    if (!payload || !(payload.step >= 1) || !Array.isArray(payload.buckets)) {
      throw new ServiceError("the service answered something else than a summary");
    }
    return payload;
  }

  // ---- charts ------------------------------------------------------------------------------

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function drawBands(u) {
    const { ctx, bbox } = u;
    let low = u.scales.y.min;
    ctx.save();
    for (const band of BANDS) {
      const high = Math.min(band.upTo, u.scales.y.max);
      if (high > low) {
        const top = u.valToPos(high, "y", true);
        const bottom = u.valToPos(low, "y", true);
        ctx.fillStyle = cssVar(`--${band.name}`);
        ctx.fillRect(bbox.left, top, bbox.width, bottom - top);
      }
      low = Math.max(low, band.upTo);
      if (low >= u.scales.y.max) break;
    }
    ctx.restore();
  }

  // The least and greatest value of each summary bucket as a shaded bar across the bucket.
  function drawSpread(u) {
    const view = state.view;
    if (!view || view.kind !== "summary") return;
    const buckets = view.buckets;
    const m = buckets[u.ambrelKey];
    const { ctx, bbox } = u;
    ctx.save();
    ctx.beginPath();
    ctx.rect(bbox.left, bbox.top, bbox.width, bbox.height);
    ctx.clip();
    ctx.fillStyle = cssVar(`--${u.ambrelKey}-spread`);
    for (let i = 0; i < buckets.n; i++) {
      const low = m.min[i];
      const high = m.max[i];
      if (u.ambrelKey === "humidity" && !(high > 0)) continue;
      // Neighbours share their edge pixel for pixel: no seam, no overlap darker than the rest.
      const left = Math.round(u.valToPos(buckets.start[i], "x", true));
      const right = Math.max(left + 1, Math.round(u.valToPos(buckets.end[i], "x", true)));
      const top = Math.round(u.valToPos(high, "y", true));
      const bottom = Math.max(top + 1, Math.round(u.valToPos(low, "y", true)));
      ctx.fillRect(left, top, right - left, bottom - top);
    }
    ctx.restore();
  }

  function chartSize(element) {
    const width = Math.max(260, element.clientWidth - 8);
    return { width, height: window.innerWidth < 640 ? 190 : 230 };
  }

  // Time axis labels on a 24-hour clock; a row per tick spacing, with the rolled-over part
  // (a new day, month or year) on a second line. Columns: spacing, label, then the labels used
  // when the year, month, day, hour, minute or second rolls over, and 1 to append them.
  const TIME_LABELS = [
    [365 * 86400, "{YYYY}", null, null, null, null, null, null, 1],
    [28 * 86400, "{MMM}", "\n{YYYY}", null, null, null, null, null, 1],
    [86400, "{D} {MMM}", "\n{YYYY}", null, null, null, null, null, 1],
    [3600, "{HH}:{mm}", "\n{D} {MMM} {YYYY}", null, "\n{D} {MMM}", null, null, null, 1],
    [60, "{HH}:{mm}", "\n{D} {MMM} {YYYY}", null, "\n{D} {MMM}", null, null, null, 1],
    [1, ":{ss}", "\n{D} {MMM} {YYYY} {HH}:{mm}", null, "\n{D} {MMM} {HH}:{mm}", null, "\n{HH}:{mm}", null, 1],
  ];

  // The bucket that the drawn point `idx` stands for, or -1.
  function bucketOfPoint(idx) {
    const view = state.view;
    if (!view || view.kind !== "summary" || idx == null) return -1;
    const i = view.pointBucket[idx];
    return i == null ? -1 : i;
  }

  function makeChart(element, label, colorVar, key, digits, unit, extra = {}) {
    const text = cssVar("--text");
    const grid = cssVar("--line");
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const color = cssVar(colorVar);
    const number = (v) => `${v.toFixed(digits)} ${unit}`;
    const opts = {
      ...chartSize(element),
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"),
      cursor: { sync: { key: "ambrel" }, drag: { x: true, y: false, setScale: false } },
      legend: { live: true },
      scales: {
        x: { time: true, range: () => xRange() },
        y: { range: withSpread(key, extra.yRange || ((u, min, max) => uPlot.rangeNum(min, max, 0.1, true))) },
      },
      series: [
        {
          label: "Time",
          value: (u, v, sidx, idx) => {
            const i = bucketOfPoint(idx);
            if (i < 0) return v == null ? "–" : formatNaive(v);
            return `${formatNaive(state.view.buckets.start[i])} (${stepText(state.view.buckets.step)})`;
          },
        },
        {
          label, stroke: color, width: 1.5, spanGaps: false,
          points: { show: fewInView, size: 6, stroke: color, fill: color },
          value: (u, v, sidx, idx) => {
            if (v == null) return "–";
            const i = bucketOfPoint(idx);
            if (i < 0 || state.view.buckets.count[i] < 2) return number(v);
            const m = state.view.buckets[key];
            return `${number(v)} (${m.min[i].toFixed(digits)}–${m.max[i].toFixed(digits)})`;
          },
        },
      ],
      axes: [{ ...axis, values: TIME_LABELS }, { ...axis, size: 52, ...(extra.yAxis || {}) }],
      hooks: {
        drawClear: [...(extra.drawClear || []), drawSpread],
        setSelect: [zoomToSelection],
        // Without a point under the cursor the legend shows the names alone, no dashes.
        setLegend: [(u) => u.root.classList.toggle("ambrel-idle", u.cursor.idx == null)],
      },
    };
    const chart = new uPlot(opts, [[], []], element);
    chart.ambrelKey = key;
    chart.root.classList.add("ambrel-idle");
    chart.over.addEventListener("dblclick", () => {
      // A double tap may also come as a double click; the tap has zoomed out already.
      if (Date.now() - state.tappedOutAt > 1000) zoomOut();
    });
    addTouchZoom(chart);
    return chart;
  }

  // A finger dragged sideways across a chart zooms into that stretch as a mouse drag does, and
  // a double tap zooms out. Moving up or down stays the page's scrolling: the charts leave
  // vertical pans to the browser (touch-action: pan-y), which then cancels the pointer.
  function addTouchZoom(u) {
    const over = u.over;
    let start = null;
    let lastTap = 0;
    const offsetOf = (e) =>
      Math.max(0, Math.min(over.clientWidth, e.clientX - over.getBoundingClientRect().left));
    const clear = () => u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    over.addEventListener("pointerdown", (e) => {
      if (e.pointerType === "touch" && e.isPrimary) start = { x: offsetOf(e), id: e.pointerId };
    });
    over.addEventListener("pointermove", (e) => {
      if (!start || e.pointerId !== start.id) return;
      const x = offsetOf(e);
      u.setSelect({ left: Math.min(start.x, x), width: Math.abs(x - start.x), top: 0,
        height: over.clientHeight }, false);
    });
    over.addEventListener("pointercancel", (e) => {
      if (start && e.pointerId === start.id) {
        start = null;
        clear();
      }
    });
    over.addEventListener("pointerup", (e) => {
      if (!start || e.pointerId !== start.id) return;
      const x = offsetOf(e);
      const left = Math.min(start.x, x);
      const width = Math.abs(x - start.x);
      start = null;
      clear();
      if (width >= 10) {
        lastTap = 0;
        state.byFinger = true;
        zoomTo(u.posToVal(left, "x"), u.posToVal(left + width, "x"));
        return;
      }
      const now = Date.now();
      if (now - lastTap < 400) {
        lastTap = 0;
        state.tappedOutAt = now;
        zoomOut();
      } else {
        lastTap = now;
      }
    });
  }

  // A phone or a tablet, whose user zooms with a finger.
  const touchFirst = () => window.matchMedia("(pointer: coarse)").matches;

  function fewInView(u) {
    const [first, last] = u.series[0].idxs || [];
    return first != null && last != null && last - first + 1 < DOTS_BELOW;
  }

  // The scale's range with the summary's least and greatest values in it.
  function withSpread(key, range) {
    return (u, min, max) => {
      const view = state.view;
      if (view && view.kind === "summary" && view.spread[key]) {
        const [low, high] = view.spread[key];
        min = min == null ? low : Math.min(min, low);
        max = max == null ? high : Math.max(max, high);
      }
      return range(u, min, max);
    };
  }

  // The data's own range, but at least `span` tall: a steady temperature stays a flat line
  // with short axis labels instead of a magnified hundredth of a degree.
  function atLeast(span) {
    return (u, min, max) => {
      if (max - min >= span) return uPlot.rangeNum(min, max, 0.1, true);
      const middle = ((min + max) / 2) || 0;
      return [Math.floor((middle - span / 2) * 10) / 10, Math.ceil((middle + span / 2) * 10) / 10];
    };
  }

  // The window shown: the zoom, or the range up to now.
  function xRange() {
    if (state.zoom) return [state.zoom.from, state.zoom.to];
    const end = nowNaive();
    if (state.all) return [state.allFrom == null ? end - DEFAULT_MINUTES * 60 : state.allFrom, end];
    return [end - state.minutes * 60, end];
  }

  // CO₂ ticks that meet the bands' edges: steps of 100 or 200 ppm hold them all (800, 1,000,
  // 1,400); coarser steps get the edges in view added, and lose the ticks too close to them.
  function co2Splits(u, axisIdx, min, max, foundIncr) {
    const incr = [100, 200, 500, 1000, 2000, 5000, 10000].find((v) => v >= foundIncr) || foundIncr;
    const ticks = [];
    for (let v = Math.ceil(min / incr) * incr; v <= max; v += incr) ticks.push(v);
    if (incr <= 200) return ticks;
    const edges = BANDS.map((band) => band.upTo).filter((v) => v >= min && v <= max);
    const far = ticks.filter((v) => edges.every((edge) => Math.abs(v - edge) >= incr / 2));
    return [...new Set([...far, ...edges])].sort((a, b) => a - b);
  }

  function co2Range(u, min, max) {
    const low = Math.min(min, 400);
    const high = Math.max(max, 1100);
    return [Math.max(0, Math.floor((low - 50) / 100) * 100), Math.ceil((high + 50) / 100) * 100];
  }

  function buildCharts() {
    for (const chart of state.charts) chart.destroy();
    state.charts = [
      makeChart($("#chart-co2"), "CO₂", "--co2", "co2", 0, "ppm",
        { drawClear: [drawBands], yRange: co2Range, yAxis: { splits: co2Splits } }),
      makeChart($("#chart-temp"), "Temperature", "--temp", "temp", 1, "°C", { yRange: atLeast(1) }),
      makeChart($("#chart-humidity"), "Humidity", "--humidity", "humidity", 1, "%",
        { yRange: atLeast(4) }),
    ];
    if (state.view) drawCharts();
  }

  // A humidity of 0 or less means the sensor has no humidity; it is drawn as a gap.
  function humidityValues(values) {
    for (let i = 0; i < values.length; i++) {
      if (!(values[i] > 0)) return Array.from(values, (v) => (v > 0 ? v : null));
    }
    return values;
  }

  // The usual time from one reading to the next in the window: per bucket the distance to
  // the next bucket over its readings, and of those the median, so that a few gaps do not
  // count. Hourly buckets of 120 readings give 30 s, as do one-second buckets 30 s apart.
  function usualReadingSpacing(buckets) {
    const spacings = [];
    for (let i = 1; i < buckets.n; i++) {
      spacings.push((buckets.start[i] - buckets.start[i - 1]) / Math.max(1, buckets.count[i - 1]));
    }
    if (spacings.length === 0) return buckets.step;
    spacings.sort((a, b) => a - b);
    return spacings[spacings.length >> 1];
  }

  // The mean line of a summary: a point in the middle of each bucket, broken where the
  // readings have a real gap, an empty stretch longer than twice their usual spacing. The
  // space between two buckets is no gap by itself: one-second buckets of readings taken every
  // 30 s lie apart, yet make one line.
  function summaryLine(view) {
    const buckets = view.buckets;
    const gap = 2 * usualReadingSpacing(buckets);
    const x = [];
    const pointBucket = [];
    const values = { temp: [], humidity: [], co2: [] };
    for (let i = 0; i < buckets.n; i++) {
      if (i > 0 && buckets.start[i] - buckets.end[i - 1] > gap) {
        x.push(buckets.end[i - 1]);
        pointBucket.push(-1);
        for (const key of MEASURES) values[key].push(null);
      }
      x.push((buckets.start[i] + buckets.end[i]) / 2);
      pointBucket.push(i);
      for (const key of MEASURES) values[key].push(buckets[key].mean[i]);
    }
    view.pointBucket = pointBucket;
    view.spread = {};
    for (const key of MEASURES) {
      let low = Infinity;
      let high = -Infinity;
      for (let i = 0; i < buckets.n; i++) {
        if (key === "humidity" && !(buckets[key].max[i] > 0)) continue;
        low = Math.min(low, buckets[key].min[i]);
        high = Math.max(high, buckets[key].max[i]);
      }
      view.spread[key] = low <= high ? [low, high] : null;
    }
    return { x, values };
  }

  function drawCharts() {
    const view = state.view;
    if (view.kind === "readings") {
      const store = view.store;
      const x = store.x.subarray(0, store.n);
      for (const chart of state.charts) {
        let values = store[chart.ambrelKey].subarray(0, store.n);
        if (chart.ambrelKey === "humidity") values = humidityValues(values);
        chart.setData([x, values]);
      }
      return;
    }
    const line = summaryLine(view);
    for (const chart of state.charts) {
      let values = line.values[chart.ambrelKey];
      if (chart.ambrelKey === "humidity") values = humidityValues(values);
      chart.setData([line.x, values]);
    }
  }

  // ---- zoom and the address ----------------------------------------------------------------

  // A drag across a chart: zoom into the stretch it covered.
  function zoomToSelection(u) {
    if (u.select.width < 5) return;
    state.byFinger = false;
    const from = u.posToVal(u.select.left, "x");
    const to = u.posToVal(u.select.left + u.select.width, "x");
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    zoomTo(from, to);
  }

  function zoomTo(from, to) {
    if (to - from < MIN_ZOOM_S) {
      const middle = (from + to) / 2;
      from = middle - MIN_ZOOM_S / 2;
      to = middle + MIN_ZOOM_S / 2;
    }
    const zoom = { from: Math.floor(from), to: Math.ceil(to) };
    // The charts share their cursor, so each of them reports the same selection.
    if (state.zoom && state.zoom.from === zoom.from && state.zoom.to === zoom.to) return;
    state.zoomStack.push(state.zoom);
    state.zoom = zoom;
    writeAddress();
    loadView();
  }

  function zoomOut() {
    if (!state.zoom) return;
    state.zoom = state.zoomStack.length > 0 ? state.zoomStack.pop() : null;
    writeAddress();
    loadView();
  }

  function writeAddress() {
    const url = new URL(location.href);
    const params = url.searchParams;
    if (state.all) {
      params.delete("show-minutes");
      params.set("show", "all");
    } else {
      params.delete("show");
      params.set("show-minutes", String(state.minutes));
    }
    if (state.zoom) {
      params.set("from", addressOfNaive(state.zoom.from));
      params.set("to", addressOfNaive(state.zoom.to));
    } else {
      params.delete("from");
      params.delete("to");
    }
    history.pushState({ zoomStack: state.zoomStack }, "", url);
  }

  function minutesFromAddress(params) {
    const text = params.get("show-minutes");
    if (text === null || !/^[+-]?\d+$/.test(text.trim())) return DEFAULT_MINUTES;
    const minutes = parseInt(text, 10);
    return minutes >= 1 ? Math.min(minutes, MAX_MINUTES) : DEFAULT_MINUTES;
  }

  function readAddress() {
    const params = new URLSearchParams(location.search);
    state.all = params.get("show") === "all";
    state.minutes = minutesFromAddress(params);
    const from = naiveOfAddress(params.get("from"));
    const to = naiveOfAddress(params.get("to"));
    state.zoom = from < to ? { from, to } : null;
    const saved = history.state && history.state.zoomStack;
    state.zoomStack = state.zoom && Array.isArray(saved) ? saved : [];
  }

  // ---- the page ----------------------------------------------------------------------------

  function shownReadings() {
    const view = state.view;
    if (!view) return 0;
    if (view.kind === "summary") return view.buckets.readings;
    return view.store.n - lowerBound(view.store.x, view.store.n, xRange()[0]);
  }

  function setState(name) {
    const b = document.body.dataset;
    const view = state.view;
    b.state = name;
    b.minutes = state.all ? "all" : String(state.minutes);
    b.zoomed = String(!!state.zoom);
    b.view = view ? view.kind : "";
    b.step = view && view.kind === "summary" ? String(view.buckets.step) : "";
    b.points = String(!view ? 0 : view.kind === "summary" ? view.buckets.n : view.store.n);
    b.readings = String(shownReadings());
    const [from, to] = xRange();
    b.from = formatNaive(from);
    b.to = formatNaive(to);
    b.lastId = state.recent.n ? String(state.recent.maxId) : "";
  }

  // `details`: the service's own text, behind a disclosure under the line.
  function showMessage(text, isError, details) {
    const element = $("#message");
    element.hidden = !text && !details;
    element.textContent = text || "";
    element.classList.toggle("error", !!isError);
    if (details) {
      const disclosure = document.createElement("details");
      const summary = document.createElement("summary");
      summary.textContent = "What the service said";
      const said = document.createElement("pre");
      said.textContent = details;
      disclosure.append(summary, said);
      element.append(disclosure);
    }
  }

  function setStatus(text, problem) {
    $("#status").textContent = text;
    $("#status").classList.toggle("problem", !!problem);
  }

  function bandOf(co2) {
    return BANDS.find((band) => co2 < band.upTo) || BANDS[BANDS.length - 1];
  }

  function trendText(store, key, unit, digits) {
    const last = store.n - 1;
    const lastX = store.x[last];
    let i = lowerBound(store.x, store.n, lastX - TREND_WINDOW_S);
    if (i >= last || lastX - store.x[i] < 5 * 60) return "";
    if (key === "humidity" && !(store.humidity[i] > 0 && store.humidity[last] > 0)) return "";
    const change = store[key][last] - store[key][i];
    const minutes = Math.round((lastX - store.x[i]) / 60);
    if (Math.abs(change) < TREND_STEADY[key]) return `steady over ${minutes} min`;
    const arrow = change > 0 ? "↑" : "↓";
    const sign = change > 0 ? "+" : "−";
    return `${arrow} ${sign}${Math.abs(change).toFixed(digits)} ${unit} in ${minutes} min`;
  }

  function updateTiles() {
    const store = state.recent;
    const tiles = { co2: $("#tile-co2"), temp: $("#tile-temp"), humidity: $("#tile-humidity") };
    const hint = $("#ventilate");
    if (store.n === 0) {
      for (const tile of Object.values(tiles)) {
        tile.querySelector(".number").textContent = "–";
        tile.querySelector(".trend").textContent = "";
        tile.querySelector(".age").textContent = "";
      }
      tiles.co2.querySelector(".band").textContent = "";
      tiles.co2.className = "tile";
      hint.hidden = true;
      return;
    }
    const last = store.n - 1;
    const co2 = store.co2[last];
    const band = bandOf(co2);
    tiles.co2.className = `tile ${band.name}`;
    tiles.co2.querySelector(".number").textContent = Math.round(co2);
    tiles.co2.querySelector(".band").textContent = band.label;
    tiles.co2.querySelector(".trend").textContent = trendText(store, "co2", "ppm", 0);
    tiles.temp.querySelector(".number").textContent = store.temp[last].toFixed(1);
    tiles.temp.querySelector(".trend").textContent = trendText(store, "temp", "°C", 1);
    const humidity = store.humidity[last];
    tiles.humidity.querySelector(".number").textContent = humidity > 0 ? humidity.toFixed(0) : "–";
    tiles.humidity.querySelector(".trend").textContent = trendText(store, "humidity", "%", 0);
    hint.hidden = !(co2 > VENTILATE_PPM);
    hint.textContent = co2 > 1400
      ? `CO₂ is ${Math.round(co2)} ppm, well above 1000 ppm: open the windows wide for a few minutes.`
      : `CO₂ is ${Math.round(co2)} ppm, above 1000 ppm: time to ventilate, open a window for a few minutes.`;
    updateAges();
  }

  function updateAges() {
    const store = state.recent;
    if (store.n === 0) return;
    const age = ageText(nowNaive() - store.x[store.n - 1]);
    for (const element of document.querySelectorAll(".tile .age")) {
      element.textContent = age;
      element.title = `Reading of ${store.time[store.n - 1]}`;
    }
  }

  function windowText() {
    const [from, to] = xRange();
    if (state.zoom) return `${shortText(from)} – ${shortText(to)}`;
    if (state.all) return "All readings";
    return `Last ${rangeText(state.minutes)}`;
  }

  function emptyText() {
    if (state.zoom) return `No readings between ${shortText(state.zoom.from)} and ${shortText(state.zoom.to)}.`;
    const what = state.all ? "No readings yet." : `No readings in the last ${rangeText(state.minutes)}.`;
    return state.recent.n === 0
      ? `${what} The service takes one every 30 s; the first appears here within a minute, or take one now.`
      : `${what.slice(0, -1)}; the latest is older.`;
  }

  function showData() {
    const view = state.view;
    const windowStart = xRange()[0];
    if (view.kind === "readings") trim(view.store, windowStart);
    else if (view.live) trimBuckets(view.buckets, windowStart);
    const shown = shownReadings();
    enableCsv(shown > 0);
    updateTiles();
    if (shown === 0) {
      setState("empty");
      showMessage(emptyText());
      return;
    }
    showMessage("");
    drawCharts();
    setState("ready");
  }

  // One short line for a failure; what the service itself said (a failing database's chain,
  // say) stays one click away.
  function reportProblem(error, keepData) {
    const unreachable = !!error.unreachable;
    state.reachable = !unreachable;
    let what = `Can't reach the Ambrel service (${error.message}). Trying again every 30 s.`;
    let details = "";
    if (!unreachable) {
      details = error.message;
      what = error.status >= 500 && /\bdb\b|database/i.test(error.message)
        ? "The database does not answer; retrying every 30 s."
        : "The service couldn't list the readings; retrying every 30 s.";
    }
    if (keepData && state.view) {
      setStatus(what, true);
      showMessage("", true, details);
      return;
    }
    setStatus(unreachable ? "Offline" : "Error", true);
    showMessage(what, true, details);
    setState(unreachable ? "unreachable" : "error");
  }

  function statusLine() {
    const when = new Date(state.lastOk);
    const shown = shownReadings();
    const view = state.view;
    const per = view.kind === "summary" && view.buckets.step > 1
      ? ` · least, mean and greatest per ${stepText(view.buckets.step)}` : "";
    const hint = !state.zoom ? "" : state.byFinger ? " · double-tap to zoom out" : " · double-click to zoom out";
    setStatus(`${windowText()} · ${countText(shown)} reading${shown === 1 ? "" : "s"}${per} · ` +
      `updated ${pad(when.getHours())}:${pad(when.getMinutes())}:${pad(when.getSeconds())}${hint}`);
  }

  // The readings themselves of a window that ends now.
  async function rawView(from, live) {
    const rows = await getJson(`data?since=${sinceOfNaive(from)}`, LOAD_TIMEOUT_MS);
    const store = makeStore();
    replaceAll(store, rows);
    return { kind: "readings", live, store };
  }

  // Buckets of at least two pixels each; a short window in readings to the second, asked for
  // in pieces the service can cut into one-second buckets.
  async function summaryView(from, to, live) {
    // The charts may still be hidden; the page's width less the axis is theirs.
    const width = Math.max(200, $("main").clientWidth - 90);
    const points = Math.max(10, Math.min(MAX_BUCKETS, Math.round(width / PIXELS_PER_BUCKET)));
    const pieces = [];
    if (!live && to - from <= RAW_MAX_S) {
      for (let start = from; start < to; start += MAX_BUCKETS) {
        pieces.push(getSummary(start, Math.min(start + MAX_BUCKETS, to), MAX_BUCKETS));
      }
    } else {
      pieces.push(getSummary(from, to, points));
    }
    const payloads = await Promise.all(pieces);
    const buckets = makeBuckets(payloads[0].step);
    for (const payload of payloads) addBuckets(buckets, payload, to);
    return { kind: "summary", live, buckets, loadedAt: Date.now() };
  }

  // What the window shows: the readings while it ends now and holds at most about 2,000 of
  // them, otherwise summaries.
  async function fetchView(from, to, live) {
    if (live && to - from <= RAW_MAX_S) return rawView(from, live);
    const summary = await summaryView(from, to, live);
    if (live && summary.buckets.readings <= RAW_POINTS) return rawView(from, live);
    return summary;
  }

  // The newest readings for the tiles: the last half hour; or else, found by a fine summary
  // of the summary's last bucket, the quarter of an hour up to the newest reading.
  async function loadRecent(view) {
    let rows = await getJson(`data?since=${sinceOfNaive(nowNaive() - RECENT_S)}`, LOAD_TIMEOUT_MS);
    const buckets = view && view.kind === "summary" && view.live ? view.buckets : null;
    if (rows.length === 0 && buckets && buckets.n > 0) {
      const last = buckets.n - 1;
      const fine = await getSummary(buckets.start[last], buckets.end[last], MAX_BUCKETS);
      const newest = fine.buckets.length > 0 ? parseNaive(fine.buckets.at(-1).time) : NaN;
      if (newest === newest) {
        rows = await getJson(`data?since=${sinceOfNaive(newest - TREND_WINDOW_S - 1)}`,
          LOAD_TIMEOUT_MS);
      }
    }
    const store = makeStore();
    replaceAll(store, rows);
    return store;
  }

  // "All" starts at the first reading: a coarse summary of everything finds its bucket.
  async function findFirstReading() {
    const payload = await getSummary(parseNaive("0001-01-01 00:00:00"), nowNaive(), MAX_BUCKETS);
    return payload.buckets.length > 0 ? parseNaive(payload.buckets[0].time) : null;
  }

  // Loads the whole window afresh (on start, when the range or the zoom changes).
  async function loadView() {
    const generation = ++state.generation;
    const started = performance.now();
    if (!state.view) setState("loading");
    document.body.dataset.busy = "true";
    state.loading = generation;
    try {
      if (state.all && !state.zoom && state.allFrom == null) state.allFrom = await findFirstReading();
      if (generation !== state.generation) return;
      const [from, to] = xRange();
      const live = !state.zoom;
      // The tiles' readings come along unless the view itself holds them or is a zoom.
      const wantsRecent = live ? to - from > RAW_MAX_S : state.recent.n === 0;
      const recent = wantsRecent ? loadRecent(null) : null;
      // Awaited below; a failure of the view first must not leave it unhandled.
      if (recent) recent.catch(() => {});
      const view = await fetchView(from, to, live);
      let recentStore = recent ? await recent : state.recent;
      if (live && view.kind === "readings") recentStore = view.store;
      else if (recentStore.n === 0 && view.kind === "summary" && live) recentStore = await loadRecent(view);
      if (generation !== state.generation) return;
      const fetched = performance.now();
      document.body.dataset.fetchMs = String(Math.round(fetched - started));
      state.view = view;
      state.recent = recentStore;
      // "All" begins with its first bucket or reading (the first search found it roughly).
      if (state.all && live && view.kind === "summary" && view.buckets.n > 0) {
        state.allFrom = view.buckets.start[0];
      } else if (state.all && live && view.kind === "readings" && view.store.n > 0) {
        state.allFrom = view.store.x[0];
      }
      state.lastOk = Date.now();
      state.reachable = true;
      showData();
      statusLine();
      document.body.dataset.loadMs = String(Math.round(performance.now() - started));
      document.body.dataset.drawMs = String(Math.round(performance.now() - fetched));
    } catch (error) {
      if (generation !== state.generation) return;
      state.view = null;
      state.recent = makeStore();
      updateTiles();
      reportProblem(error, false);
    } finally {
      if (state.loading === generation) {
        state.loading = null;
        document.body.dataset.busy = "false";
      }
    }
  }

  // New readings from a refresh or a reading on demand: into the tiles' readings and into the
  // view when it ends now.
  function takeIn(rows) {
    const view = state.view;
    const fresh = merge(state.recent, rows);
    if (view && view.live && view.kind === "summary" && fresh.length > 0) {
      foldIntoBuckets(view.buckets, fresh);
    }
    if (!(view && view.kind === "readings" && view.store === state.recent)) {
      trim(state.recent, nowNaive() - RECENT_S);
    }
  }

  // Asks only for what is newer than the newest reading shown. The bound lies one second
  // before it, so that a reading stored in the same second is not missed; ids weed out the
  // readings already shown.
  async function refresh() {
    if (state.loading) return;
    const view = state.view;
    if (!view || !state.reachable) return loadView();
    if (view.live && view.kind === "summary" && Date.now() - view.loadedAt > SUMMARY_RELOAD_MS) {
      return loadView();
    }
    const store = state.recent;
    if (store.n === 0 && view.live && view.kind === "readings") return loadView();
    const generation = state.generation;
    const since = store.n > 0 ? store.x[store.n - 1] - 1 : nowNaive() - RECENT_S;
    try {
      const rows = await getJson(`data?since=${sinceOfNaive(since)}`, LOAD_TIMEOUT_MS);
      if (generation !== state.generation) return;
      takeIn(rows);
      state.lastOk = Date.now();
      state.reachable = true;
      showData();
      statusLine();
    } catch (error) {
      if (generation === state.generation) reportProblem(error, true);
    }
  }

  function storedToken() {
    try {
      return localStorage.getItem(TOKEN_KEY) || "";
    } catch (e) {
      return "";
    }
  }

  function storeToken(token) {
    try {
      if (token) localStorage.setItem(TOKEN_KEY, token);
      else localStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Without storage the token is asked for again next time.
    }
  }

  // GET data/now with the kept write token. A 401 (no token kept, or one the service no longer
  // takes) asks for the token once and tries again with it.
  async function readingNow() {
    const bearer = (token) => (token ? { Authorization: `Bearer ${token}` } : {});
    const kept = storedToken();
    try {
      return await getJson("data/now", READING_TIMEOUT_MS, bearer(kept));
    } catch (error) {
      if (error.status !== 401) throw error;
    }
    const entered = (window.prompt(kept
      ? "The service no longer takes the saved write token. Write token:"
      : "This service takes readings only with its write token. Write token:") || "").trim();
    if (!entered) {
      storeToken("");
      throw new ServiceError("a reading needs the service's write token");
    }
    try {
      const rows = await getJson("data/now", READING_TIMEOUT_MS, bearer(entered));
      storeToken(entered);
      return rows;
    } catch (error) {
      if (error.status === 401) storeToken("");
      throw error;
    }
  }

  async function takeReading() {
    const button = $("#take-reading");
    const result = $("#reading-result");
    button.disabled = true;
    result.hidden = false;
    result.className = "";
    result.dataset.state = "pending";
    result.textContent = "Taking a reading…";
    try {
      const rows = await readingNow();
      const r = rows[0];
      if (!r) {
        result.textContent = "The reading was stored, but the service couldn't read it back.";
      } else {
        result.textContent = `New reading at ${r.time}: ${Math.round(r.co2)} ppm CO₂, ` +
          `${Number(r.temp).toFixed(1)} °C, ` +
          (r.humidity > 0 ? `${Number(r.humidity).toFixed(0)} % humidity.` : "no humidity.");
        if (state.view) {
          takeIn([r]);
          state.lastOk = Date.now();
          state.reachable = true;
          showData();
          statusLine();
        } else {
          loadView();
        }
      }
      result.dataset.state = "done";
    } catch (error) {
      result.className = "error";
      result.dataset.state = "error";
      result.textContent = error.unreachable
        ? `Couldn't take a reading: the service can't be reached (${error.message}).`
        : `Couldn't take a reading. The service answered:\n${error.message}`;
    } finally {
      button.disabled = false;
    }
  }

  // The service's CSV of the shown window, which the browser saves as the rows arrive: up to
  // now (its second included) for a range, the zoom's stretch for a zoom.
  function csvAddress() {
    const [from, to] = xRange();
    const until = state.zoom ? to : Math.floor(to) + 1;
    return `data/csv?since=${sinceOfNaive(from)}&until=${sinceOfNaive(until)}`;
  }

  function downloadCsv(event) {
    const link = $("#download-csv");
    if (link.getAttribute("aria-disabled") === "true") {
      event.preventDefault();
      return;
    }
    link.href = csvAddress();
  }

  function enableCsv(enabled) {
    const link = $("#download-csv");
    link.setAttribute("aria-disabled", String(!enabled));
    link.href = csvAddress();
  }

  function markRange() {
    for (const button of document.querySelectorAll("#ranges button")) {
      const pressed = button.dataset.range === "all"
        ? state.all : !state.all && +button.dataset.minutes === state.minutes;
      button.setAttribute("aria-pressed", String(pressed));
    }
  }

  function chooseRange(minutes, all) {
    if (!state.zoom && all === state.all && (all || minutes === state.minutes)) return;
    state.all = all;
    if (!all) state.minutes = minutes;
    state.zoom = null;
    state.zoomStack = [];
    writeAddress();
    markRange();
    loadView();
  }

  function start() {
    if (typeof uPlot === "undefined") {
      showMessage("The chart library (static/vendor/uplot/) could not be loaded.", true);
      setState("error");
      return;
    }
    readAddress();
    markRange();
    state.byFinger = touchFirst();
    if (state.byFinger) {
      $("#zoom-hint").textContent =
        "Drag a finger sideways across a chart to zoom in, double-tap to zoom out.";
    }
    buildCharts();
    for (const button of document.querySelectorAll("#ranges button")) {
      button.addEventListener("click", () =>
        chooseRange(+button.dataset.minutes, button.dataset.range === "all"));
    }
    $("#take-reading").addEventListener("click", takeReading);
    $("#download-csv").addEventListener("click", downloadCsv);
    window.addEventListener("popstate", () => {
      readAddress();
      markRange();
      loadView();
    });
    const resize = () => {
      for (const chart of state.charts) chart.setSize(chartSize(chart.root.parentElement));
    };
    if (window.ResizeObserver) new ResizeObserver(resize).observe($("#charts"));
    else window.addEventListener("resize", resize);
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", buildCharts);
    setInterval(refresh, REFRESH_MS);
    setInterval(updateAges, 1000);
    loadView();
  }

  // Exposed for tests of the time texts, the zoom and what is drawn.
  window.ambrelCharts = {
    parseNaive, formatNaive, sinceOfDate, sinceOfNaive, ageText, zoomTo, refresh,
    view: () => state.view,
    chart: (key) => state.charts.find((c) => c.ambrelKey === key),
    scales: () => state.charts.map((c) => ({ key: c.ambrelKey, min: c.scales.y.min, max: c.scales.y.max })),
  };

  start();
})();
