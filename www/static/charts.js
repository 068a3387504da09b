// The chart page: loads the readings of the chosen range from GET data?since=…, draws them,
// keeps them current and takes readings on demand. Every URL is relative to the page, so the
// page also works behind a proxy that serves it under a prefix.
//
// Times: the service stores the sensor's local clock text ("YYYY-MM-DD HH:MM:SS") without a
// zone. The charts place each reading at that clock text read as UTC ("naive seconds") and
// draw the axes in UTC, so they show exactly the stored clock, free of daylight-saving jumps.
//
// For tests and tools, <body data-state> is "loading", "ready" (charts drawn), "empty" (no
// readings in the range), "unreachable" or "error", for the range in data-minutes; data-points
// holds the number of readings kept and data-last-id the id of the newest one. The result of
// "Take a reading now" carries data-state "pending", "done" or "error". A service that guards
// readings with a write token answers 401; the page then asks for the token once and keeps it
// in the browser's local storage.
"use strict";

(function () {
  const REFRESH_MS = 30000;
  const DEFAULT_MINUTES = 1440;
  const MAX_MINUTES = 366 * 24 * 60;
  const BANDS = [
    { upTo: 800, name: "good", label: "Good" },
    { upTo: 1000, name: "fair", label: "Fair" },
    { upTo: 1400, name: "poor", label: "Poor" },
    { upTo: Infinity, name: "bad", label: "Bad" },
  ];
  const VENTILATE_PPM = 1000;
  const TREND_WINDOW_S = 15 * 60;
  // Fewer readings than this in view are drawn as dots as well: a line through a handful of
  // readings hardly shows (after a fresh start, one or two at the right edge of the day).
  const DOTS_BELOW = 60;
  const TREND_STEADY = { co2: 20, temp: 0.2, humidity: 1 };
  const LOAD_TIMEOUT_MS = 60000;
  const READING_TIMEOUT_MS = 90000;
  // Where the page keeps the write token that a service with AMBREL_WRITE_TOKEN asks for.
  const TOKEN_KEY = "ambrel-write-token";

  const $ = (selector) => document.querySelector(selector);

  // Readings of the shown range in ascending time, in growable typed arrays.
  const store = {
    n: 0,
    id: new Float64Array(0),
    x: new Float64Array(0),
    temp: new Float64Array(0),
    humidity: new Float64Array(0),
    co2: new Float64Array(0),
    time: [],
    maxId: -Infinity,
  };

  const state = {
    minutes: DEFAULT_MINUTES,
    charts: [],
    generation: 0,
    loading: null,
    lastOk: 0,
    reachable: true,
  };

  // ---- time texts -------------------------------------------------------------------------

  const pad = (v, w = 2) => String(v).padStart(w, "0");

  // "YYYY-MM-DD HH:MM:SS[.ffffff]" → naive seconds; NaN when the text has another form.
  function parseNaive(text) {
    if (typeof text !== "string" || text.length < 19 || text[10] !== " ") return NaN;
    const seconds =
      Date.UTC(+text.slice(0, 4), +text.slice(5, 7) - 1, +text.slice(8, 10),
        +text.slice(11, 13), +text.slice(14, 16), +text.slice(17, 19)) / 1000;
    return text.length > 20 && text[19] === "." ? seconds + +("0" + text.slice(19)) : seconds;
  }

  function formatNaive(seconds) {
    const d = new Date(Math.floor(seconds) * 1000);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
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

  // The service compares the bound's clock text with the stored clock texts, so a stored time
  // is sent back as it stands, with any offset.
  function sinceOfNaive(seconds) {
    return (formatNaive(seconds).replace(" ", "T") + offsetText(new Date())).replace("+", "%2B");
  }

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
    if (minutes % 1440 === 0) return minutes === 1440 ? "24 hours" : `${minutes / 1440} days`;
    if (minutes % 60 === 0) return minutes === 60 ? "hour" : `${minutes / 60} hours`;
    return `${minutes} minutes`;
  }

  // ---- the store ---------------------------------------------------------------------------

  function grow(capacity) {
    for (const key of ["id", "x", "temp", "humidity", "co2"]) {
      const bigger = new Float64Array(capacity);
      bigger.set(store[key].subarray(0, store.n));
      store[key] = bigger;
    }
  }

  // Rows as the service lists them, in any order; keeps only well-formed rows, sorted by time.
  function toColumns(rows) {
    const count = rows.length;
    const cols = {
      id: new Float64Array(count), x: new Float64Array(count), temp: new Float64Array(count),
      humidity: new Float64Array(count), co2: new Float64Array(count), time: new Array(count),
    };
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
      for (const key of ["id", "x", "temp", "humidity", "co2"]) {
        const from = cols[key].slice(0, n);
        for (let i = 0; i < n; i++) cols[key][i] = from[order[i]];
      }
      const times = cols.time.slice(0, n);
      for (let i = 0; i < n; i++) cols.time[i] = times[order[i]];
    }
    cols.n = n;
    return cols;
  }

  function replaceAll(rows) {
    const cols = toColumns(rows);
    store.n = 0;
    store.time = [];
    store.maxId = -Infinity;
    grow(Math.max(cols.n + 256, 1024));
    appendColumns(cols);
  }

  function appendColumns(cols) {
    if (store.n + cols.n > store.x.length) grow(Math.max(2 * store.x.length, store.n + cols.n + 256));
    for (const key of ["id", "x", "temp", "humidity", "co2"]) {
      store[key].set(cols[key].subarray(0, cols.n), store.n);
    }
    for (let i = 0; i < cols.n; i++) {
      store.time.push(cols.time[i]);
      if (cols.id[i] > store.maxId) store.maxId = cols.id[i];
    }
    store.n += cols.n;
  }

  // New rows from a refresh or a reading: those not seen yet (by id) are merged in time order.
  function merge(rows) {
    const fresh = rows.filter((r) => r && typeof r.id === "number" && r.id > store.maxId);
    if (fresh.length === 0) return 0;
    const cols = toColumns(fresh);
    if (store.n > 0 && cols.n > 0 && cols.x[0] < store.x[store.n - 1]) {
      // Out of order (a reading posted with an older time): rebuild from scratch.
      const all = [];
      for (let i = store.n - 1; i >= 0; i--) all.push(rowAt(i));
      replaceAll(fresh.concat(all));
    } else {
      appendColumns(cols);
    }
    return cols.n;
  }

  function rowAt(i) {
    return {
      id: store.id[i], time: store.time[i], temp: store.temp[i],
      humidity: store.humidity[i], co2: store.co2[i],
    };
  }

  // Index of the first reading at or after naive time x.
  function lowerBound(x) {
    let lo = 0;
    let hi = store.n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (store.x[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Drops readings that slid out of the window, once they make up a good part of the store.
  function trim(windowStart) {
    const first = lowerBound(windowStart);
    if (first === 0 || first < store.n / 4) return;
    for (const key of ["id", "x", "temp", "humidity", "co2"]) store[key].copyWithin(0, first, store.n);
    store.time.splice(0, first);
    store.n -= first;
  }

  // ---- network -----------------------------------------------------------------------------

  class ServiceError extends Error {}

  async function getJson(path, timeoutMs, headers = {}) {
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
      const payload = JSON.parse(text);
      if (!payload || !Array.isArray(payload.snapshots)) throw new Error("no snapshots list");
      return payload.snapshots;
    } catch (e) {
      throw new ServiceError(`the service answered something else than readings (${e.message})`);
    }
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

  function makeChart(element, label, colorVar, key, digits, unit, extra = {}) {
    const text = cssVar("--text");
    const grid = cssVar("--line");
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const color = cssVar(colorVar);
    const opts = {
      ...chartSize(element),
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"),
      cursor: { sync: { key: "ambrel" }, drag: { x: true, y: false } },
      legend: { live: true },
      scales: { x: { time: true, range: () => xRange() }, y: extra.yRange ? { range: extra.yRange } : {} },
      series: [
        { label: "Time", value: (u, v) => (v == null ? "–" : formatNaive(v)) },
        {
          label, stroke: color, width: 1.5, spanGaps: false,
          points: { show: fewInView, size: 6, stroke: color, fill: color },
          value: (u, v) => (v == null ? "–" : `${v.toFixed(digits)} ${unit}`),
        },
      ],
      axes: [{ ...axis, values: TIME_LABELS }, { ...axis, size: 52 }],
      hooks: extra.hooks || {},
    };
    const chart = new uPlot(opts, [[], []], element);
    chart.ambrelKey = key;
    return chart;
  }

  function fewInView(u) {
    const [first, last] = u.series[0].idxs || [];
    return first != null && last != null && last - first + 1 < DOTS_BELOW;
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

  function xRange() {
    const end = nowNaive();
    return [end - state.minutes * 60, end];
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
        { hooks: { drawClear: [drawBands] }, yRange: co2Range }),
      makeChart($("#chart-temp"), "Temperature", "--temp", "temp", 1, "°C", { yRange: atLeast(1) }),
      makeChart($("#chart-humidity"), "Humidity", "--humidity", "humidity", 1, "%",
        { yRange: atLeast(4) }),
    ];
    drawCharts();
  }

  // A humidity of 0 or less means the sensor has no humidity; it is drawn as a gap.
  function humidityValues(values) {
    for (let i = 0; i < values.length; i++) {
      if (!(values[i] > 0)) return Array.from(values, (v) => (v > 0 ? v : null));
    }
    return values;
  }

  function drawCharts() {
    const n = store.n;
    const x = store.x.subarray(0, n);
    for (const chart of state.charts) {
      let values = store[chart.ambrelKey].subarray(0, n);
      if (chart.ambrelKey === "humidity") values = humidityValues(values);
      chart.setData([x, values]);
    }
  }

  // ---- the page ----------------------------------------------------------------------------

  function setState(name) {
    document.body.dataset.state = name;
    document.body.dataset.minutes = String(state.minutes);
    document.body.dataset.points = String(store.n);
    document.body.dataset.lastId = store.n ? String(store.maxId) : "";
  }

  function showMessage(text, isError) {
    const element = $("#message");
    element.hidden = !text;
    element.textContent = text || "";
    element.classList.toggle("error", !!isError);
  }

  function setStatus(text, problem) {
    $("#status").textContent = text;
    $("#status").classList.toggle("problem", !!problem);
  }

  function bandOf(co2) {
    return BANDS.find((band) => co2 < band.upTo) || BANDS[BANDS.length - 1];
  }

  function trendText(key, unit, digits) {
    const last = store.n - 1;
    const lastX = store.x[last];
    let i = lowerBound(lastX - TREND_WINDOW_S);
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
    tiles.co2.querySelector(".trend").textContent = trendText("co2", "ppm", 0);
    tiles.temp.querySelector(".number").textContent = store.temp[last].toFixed(1);
    tiles.temp.querySelector(".trend").textContent = trendText("temp", "°C", 1);
    const humidity = store.humidity[last];
    tiles.humidity.querySelector(".number").textContent = humidity > 0 ? humidity.toFixed(0) : "–";
    tiles.humidity.querySelector(".trend").textContent = trendText("humidity", "%", 0);
    hint.hidden = !(co2 > VENTILATE_PPM);
    hint.textContent = co2 > 1400
      ? `CO₂ is ${Math.round(co2)} ppm, well above 1000 ppm: open the windows wide for a few minutes.`
      : `CO₂ is ${Math.round(co2)} ppm, above 1000 ppm: time to ventilate, open a window for a few minutes.`;
    updateAges();
  }

  function updateAges() {
    if (store.n === 0) return;
    const age = ageText(nowNaive() - store.x[store.n - 1]);
    for (const element of document.querySelectorAll(".tile .age")) {
      element.textContent = age;
      element.title = `Reading of ${store.time[store.n - 1]}`;
    }
  }

  function showData() {
    const windowStart = xRange()[0];
    trim(windowStart);
    const shown = store.n - lowerBound(windowStart);
    $("#download-csv").disabled = shown === 0;
    updateTiles();
    if (shown === 0) {
      setState("empty");
      showMessage(store.n === 0
        ? `No readings in the last ${rangeText(state.minutes)}. The service takes one every 30 s; ` +
          "the first appears here within a minute, or take one now."
        : `No readings in the last ${rangeText(state.minutes)}; the latest is older.`);
      return;
    }
    showMessage("");
    drawCharts();
    setState("ready");
  }

  function reportProblem(error, keepData) {
    const unreachable = !!error.unreachable;
    state.reachable = !unreachable;
    const what = unreachable
      ? `Can't reach the Ambrel service (${error.message}). Trying again every 30 s.`
      : `The service couldn't list the readings: ${error.message}`;
    if (keepData && store.n > 0) {
      setStatus(what, true);
      return;
    }
    setStatus(unreachable ? "Offline" : "Error", true);
    showMessage(what, true);
    setState(unreachable ? "unreachable" : "error");
  }

  function statusLine() {
    const when = new Date(state.lastOk);
    const shown = store.n - lowerBound(xRange()[0]);
    setStatus(`Last ${rangeText(state.minutes)} · ${shown} reading${shown === 1 ? "" : "s"} · ` +
      `updated ${pad(when.getHours())}:${pad(when.getMinutes())}:${pad(when.getSeconds())}`);
  }

  // Loads the whole window afresh (on start and when the range changes).
  async function loadWindow() {
    const generation = ++state.generation;
    const started = performance.now();
    const since = sinceOfDate(new Date(Date.now() - state.minutes * 60000));
    if (store.n === 0) setState("loading");
    state.loading = generation;
    try {
      const rows = await getJson(`data?since=${since}`, LOAD_TIMEOUT_MS);
      if (generation !== state.generation) return;
      const fetched = performance.now();
      document.body.dataset.fetchMs = String(Math.round(fetched - started));
      replaceAll(rows);
      state.lastOk = Date.now();
      state.reachable = true;
      showData();
      statusLine();
      document.body.dataset.loadMs = String(Math.round(performance.now() - started));
      document.body.dataset.drawMs = String(Math.round(performance.now() - fetched));
    } catch (error) {
      if (generation !== state.generation) return;
      store.n = 0;
      updateTiles();
      reportProblem(error, false);
    } finally {
      if (state.loading === generation) state.loading = null;
    }
  }

  // Asks only for what is newer than the newest reading shown. The bound lies one second
  // before it, so that a reading stored in the same second is not missed; ids weed out the
  // readings already shown.
  async function refresh() {
    if (state.loading) return;
    if (store.n === 0 || !state.reachable) return loadWindow();
    const generation = state.generation;
    try {
      const rows = await getJson(`data?since=${sinceOfNaive(store.x[store.n - 1] - 1)}`, LOAD_TIMEOUT_MS);
      if (generation !== state.generation) return;
      merge(rows);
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
        merge([r]);
        state.lastOk = Date.now();
        state.reachable = true;
        showData();
        statusLine();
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

  function csvField(value) {
    const text = String(value);
    return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  }

  function downloadCsv() {
    const first = lowerBound(xRange()[0]);
    const lines = ["id,time,temp,humidity,co2"];
    for (let i = first; i < store.n; i++) {
      lines.push(`${store.id[i]},${csvField(store.time[i])},${store.temp[i]},` +
        `${store.humidity[i]},${store.co2[i]}`);
    }
    const blob = new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    const from = first < store.n ? store.time[first].slice(0, 16).replace(" ", "T").replace(":", "") : "";
    link.download = `ambrel-${from}-${state.minutes}min.csv`;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  function minutesFromAddress() {
    const text = new URLSearchParams(location.search).get("show-minutes");
    if (text === null || !/^[+-]?\d+$/.test(text.trim())) return DEFAULT_MINUTES;
    const minutes = parseInt(text, 10);
    return minutes >= 1 ? Math.min(minutes, MAX_MINUTES) : DEFAULT_MINUTES;
  }

  function markRange() {
    for (const button of document.querySelectorAll("#ranges button")) {
      button.setAttribute("aria-pressed", String(+button.dataset.minutes === state.minutes));
    }
  }

  function chooseRange(minutes) {
    if (minutes === state.minutes) return;
    state.minutes = minutes;
    const url = new URL(location.href);
    url.searchParams.set("show-minutes", String(minutes));
    history.pushState(null, "", url);
    markRange();
    loadWindow();
  }

  function start() {
    if (typeof uPlot === "undefined") {
      showMessage("The chart library (static/vendor/uplot/) could not be loaded.", true);
      setState("error");
      return;
    }
    state.minutes = minutesFromAddress();
    markRange();
    buildCharts();
    for (const button of document.querySelectorAll("#ranges button")) {
      button.addEventListener("click", () => chooseRange(+button.dataset.minutes));
    }
    $("#take-reading").addEventListener("click", takeReading);
    $("#download-csv").addEventListener("click", downloadCsv);
    window.addEventListener("popstate", () => {
      state.minutes = minutesFromAddress();
      markRange();
      loadWindow();
    });
    const resize = () => {
      for (const chart of state.charts) chart.setSize(chartSize(chart.root.parentElement));
    };
    if (window.ResizeObserver) new ResizeObserver(resize).observe($("#charts"));
    else window.addEventListener("resize", resize);
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", buildCharts);
    setInterval(refresh, REFRESH_MS);
    setInterval(updateAges, 1000);
    loadWindow();
  }

  // Exposed for tests of the time texts.
  window.ambrelCharts = { parseNaive, formatNaive, sinceOfDate, sinceOfNaive, ageText };

  start();
})();
