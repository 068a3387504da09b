// The exposure view beside the charts and the airing line of the CO₂ tile.
//
// Exposure: for the range the page shows (the address's show-minutes, show=all, from and to),
// GET data/exposure by hour gives per day the hours above 800, 1000 and 1400 ppm, drawn as two
// stacked bars per day, the day (07:00–22:00) and the night hours of that date (00:00–07:00
// and 22:00–24:00), in the band colours; ranges of four weeks and more also get a calendar of
// days coloured by the hours above 1000 ppm, each day a link to that day's chart. Ranges of
// more than 400 days are asked by day, without the day and night apart.
//
// Compare: with "the day before" or "the same day a week before" chosen, the CO₂ chart shows
// the means of that earlier stretch (GET data/summary, shifted by one or seven days) as a faint
// line under its own, for whatever stretch the chart shows. #compare-controls carries
// data-state "off", "loading", "ready" or "error" and data-points, the points of that line.
//
// Airing: GET data/ventilation every 30 s; while the CO₂ falls as a room airs out, the tile
// says how long until 800 ppm at the fitted rate.
//
// For tests: #exposure carries data-state "loading", "ready", "empty" or "error" and
// data-days, the number of days drawn.
"use strict";

(function () {
  const ABOVE = [800, 1000, 1400];
  const BAND_OF_SLICE = ["fair", "poor", "bad"]; // 800–1000, 1000–1400, above 1400
  const DAY_STARTS = 7;
  const NIGHT_STARTS = 22;
  const HOURLY_DAYS = 400; // longer ranges by day: the service answers at most 10,000 periods
  const CALENDAR_DAYS = 28;
  const REFRESH_MS = 30000;
  const TIMEOUT_MS = 60000;
  const DEFAULT_MINUTES = 1440;

  const $ = (selector) => document.querySelector(selector);
  const pad = (v, w = 2) => String(v).padStart(w, "0");
  const SVG = "http://www.w3.org/2000/svg";

  // The stored clock (the local clock read as UTC) in seconds, and its texts.
  const nowNaive = () => {
    const now = new Date();
    return now.getTime() / 1000 - now.getTimezoneOffset() * 60;
  };
  function clockText(seconds) {
    const d = new Date(Math.floor(seconds) * 1000);
    return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T` +
      `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  }
  const naiveOf = (text) => Date.parse(`${text.slice(0, 19)}Z`) / 1000;

  // The window the page shows, as charts.js keeps it in the address.
  function shownWindow() {
    const params = new URLSearchParams(location.search);
    const from = params.get("from");
    const to = params.get("to");
    if (from && to && naiveOf(from) < naiveOf(to)) return [naiveOf(from), naiveOf(to)];
    const now = Math.ceil(nowNaive());
    if (params.get("show") === "all") return [now - 10 * 366 * 86400, now];
    const text = params.get("show-minutes");
    const minutes = text && /^\d+$/.test(text) && +text >= 1 ? Math.min(+text, 366 * 1440) : DEFAULT_MINUTES;
    return [now - minutes * 60, now];
  }

  async function getJson(path) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      const response = await fetch(path, {
        cache: "no-store", signal: controller.signal, headers: { Accept: "application/json" },
      });
      const text = await response.text();
      if (!response.ok) throw new Error(text.trim() || `the service answered ${response.status}`);
      return JSON.parse(text);
    } finally {
      clearTimeout(timer);
    }
  }

  // Per day (its clock text): seconds above each threshold in the day and in the night.
  function daysOf(payload, hourly) {
    const days = new Map();
    for (const period of payload.periods) {
      const start = naiveOf(period.start);
      const hour = new Date(start * 1000).getUTCHours();
      const dayStart = start - (start % 86400);
      const key = clockText(dayStart).slice(0, 10);
      if (!days.has(key)) {
        days.set(key, { start: dayStart, day: ABOVE.map(() => 0), night: ABOVE.map(() => 0) });
      }
      const night = hourly && (hour < DAY_STARTS || hour >= NIGHT_STARTS);
      const into = days.get(key)[night ? "night" : "day"];
      period.seconds_above.forEach((s, k) => { into[k] += s; });
    }
    return [...days.values()].sort((a, b) => a.start - b.start);
  }

  // Hours in each band: 800–1000, 1000–1400, above 1400.
  const slices = (seconds) => seconds.map((s, k) => (s - (seconds[k + 1] || 0)) / 3600);

  function svgElement(name, attributes) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    return element;
  }

  function drawBars(days, hourly) {
    const figure = $("#exposure-bars");
    figure.replaceChildren();
    const width = Math.max(280, figure.clientWidth || 600);
    const height = width < 600 ? 120 : 160;
    const most = Math.max(1, ...days.map((d) => (d.day[0] + d.night[0]) / 3600));
    const scale = (height - 20) / Math.ceil(most);
    const slot = width / Math.max(days.length, 1);
    const svg = svgElement("svg", { viewBox: `0 0 ${width} ${height}`, role: "img",
      "aria-label": "Hours above 800, 1000 and 1400 ppm per day" });
    days.forEach((d, i) => {
      const parts = hourly ? [["day", d.day], ["night", d.night]] : [["day", d.day]];
      const barWidth = Math.max(1, (slot * 0.8) / parts.length);
      parts.forEach(([name, seconds], j) => {
        let y = height - 16;
        const x = i * slot + slot * 0.1 + j * barWidth;
        slices(seconds).forEach((hours, k) => {
          if (!(hours > 0)) return;
          const h = hours * scale;
          y -= h;
          const rect = svgElement("rect", { x: x.toFixed(1), y: y.toFixed(1),
            width: barWidth.toFixed(1), height: h.toFixed(1),
            class: `bar ${BAND_OF_SLICE[k]} ${name}` });
          const title = svgElement("title", {});
          title.textContent = `${clockText(d.start).slice(0, 10)} ${name}: ` +
            `${hours.toFixed(1)} h ${k < 2 ? `${ABOVE[k]}–${ABOVE[k + 1]}` : `above ${ABOVE[k]}`} ppm`;
          rect.append(title);
          svg.append(rect);
        });
      });
    });
    const axis = svgElement("text", { x: 2, y: 12, class: "axis" });
    axis.textContent = `${Math.ceil(most)} h`;
    svg.append(axis);
    figure.append(svg);
  }

  function calendarClass(hours) {
    if (!(hours > 0)) return "good";
    if (hours < 1) return "fair";
    if (hours < 3) return "poor";
    return "bad";
  }

  function drawCalendar(days) {
    const calendar = $("#exposure-calendar");
    calendar.replaceChildren();
    calendar.hidden = days.length < CALENDAR_DAYS;
    if (calendar.hidden) return;
    const weekday = (start) => (new Date(start * 1000).getUTCDay() + 6) % 7; // Monday 0
    for (let i = 0; i < weekday(days[0].start); i++) calendar.append(document.createElement("span"));
    const byStart = new Map(days.map((d) => [d.start, d]));
    for (let at = days[0].start; at <= days.at(-1).start; at += 86400) {
      const d = byStart.get(at);
      if (!d) {
        // A day without readings keeps its place in the week.
        const gap = document.createElement("span");
        gap.className = "day none";
        calendar.append(gap);
        continue;
      }
      const hours = (d.day[1] + d.night[1]) / 3600;
      const link = document.createElement("a");
      const day = clockText(d.start).slice(0, 10);
      link.href = `?show-minutes=1440&from=${day}T00:00:00&to=${clockText(d.start + 86400).slice(0, 10)}T00:00:00`;
      link.className = `day ${calendarClass(hours)}`;
      link.title = `${day}: ${hours.toFixed(1)} h above 1000 ppm`;
      link.setAttribute("aria-label", link.title);
      calendar.append(link);
    }
  }

  let generation = 0;
  async function loadExposure() {
    const section = $("#exposure");
    const mine = ++generation;
    section.dataset.state = "loading";
    const [from, to] = shownWindow();
    const hourly = to - from <= HOURLY_DAYS * 86400;
    try {
      const payload = await getJson(`data/exposure?since=${clockText(from)}Z&until=` +
        `${clockText(to)}Z&by=${hourly ? "hour" : "day"}&above=${ABOVE.join(",")}`);
      if (mine !== generation) return;
      const days = daysOf(payload, hourly);
      section.dataset.days = String(days.length);
      const total = days.reduce((sum, d) => sum + d.day[1] + d.night[1], 0) / 3600;
      $("#exposure-summary").textContent = days.length === 0
        ? "No readings in this range."
        : `${total.toFixed(1)} h above 1000 ppm over ${days.length} day${days.length === 1 ? "" : "s"}` +
          (hourly ? " · each day: left bar 07:00–22:00, right bar the night hours" : "");
      drawBars(days, hourly);
      drawCalendar(days);
      // The newest days in view where the calendar scrolls (a phone).
      $("#exposure-calendar").scrollLeft = $("#exposure-calendar").scrollWidth;
      section.dataset.state = days.length === 0 ? "empty" : "ready";
    } catch (error) {
      if (mine !== generation) return;
      $("#exposure-summary").textContent = `Couldn't load the exposure: ${error.message}`;
      section.dataset.state = "error";
    }
  }

  async function loadAiring() {
    const line = $("#tile-co2 .airing");
    try {
      const airing = await getJson("data/ventilation");
      line.hidden = !airing.falling;
      if (airing.falling) {
        const minutes = airing.minutes == null ? null : Math.max(0, Math.round(airing.minutes));
        line.textContent = (minutes == null ? "airing out" : minutes === 0
          ? `airing out: below ${airing.target} ppm`
          : `airing out: about ${minutes} min to ${airing.target} ppm`) +
          ` (≈ ${airing.ach.toFixed(1)} air changes per hour)`;
      }
    } catch (error) {
      line.hidden = true;
    }
  }

  const compare = { days: 0, from: NaN, to: NaN, x: [], y: [], chart: null, loading: false };

  function drawCompare(u) {
    if (u !== compare.chart || compare.days === 0 || compare.x.length === 0) return;
    const { ctx, bbox } = u;
    ctx.save();
    ctx.beginPath();
    ctx.rect(bbox.left, bbox.top, bbox.width, bbox.height);
    ctx.clip();
    ctx.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue("--compare").trim();
    ctx.lineWidth = 1.5 * devicePixelRatio;
    ctx.beginPath();
    compare.x.forEach((x, i) => {
      const px = u.valToPos(x, "x", true);
      const py = u.valToPos(compare.y[i], "y", true);
      if (i === 0) ctx.moveTo(px, py);
      else ctx.lineTo(px, py);
    });
    ctx.stroke();
    ctx.restore();
  }

  // Keeps the line on the CO₂ chart (charts.js builds it anew on a change of theme) and for
  // the stretch it shows.
  async function keepCompare() {
    const charts = window.ambrelCharts;
    const chart = charts && charts.chart("co2");
    const controls = $("#compare-controls");
    if (!chart) return;
    if (chart !== compare.chart) {
      chart.hooks.drawClear = (chart.hooks.drawClear || []).concat(drawCompare);
      compare.chart = chart;
      compare.from = NaN;
    }
    if (compare.days === 0) {
      controls.dataset.state = "off";
      return;
    }
    const from = chart.scales.x.min;
    const to = chart.scales.x.max;
    if (!(to > from) || compare.loading ||
        (Math.abs(from - compare.from) + Math.abs(to - compare.to) < (to - from) / 100)) return;
    const days = compare.days;
    const shift = days * 86400;
    compare.loading = true;
    controls.dataset.state = "loading";
    try {
      const points = Math.max(10, Math.min(2000, Math.round(chart.bbox.width / devicePixelRatio / 2)));
      const payload = await getJson(`data/summary?since=${clockText(from - shift)}Z&until=` +
        `${clockText(to - shift)}Z&points=${points}`);
      if (days !== compare.days) return;
      compare.x = payload.buckets.map((b) => naiveOf(b.time.replace(" ", "T")) + shift + payload.step / 2);
      compare.y = payload.buckets.map((b) => b.co2[1]);
      compare.from = from;
      compare.to = to;
      controls.dataset.points = String(compare.x.length);
      controls.dataset.state = "ready";
      chart.redraw(false);
    } catch (error) {
      controls.dataset.state = "error";
    } finally {
      compare.loading = false;
    }
  }

  function start() {
    $("#compare").addEventListener("change", (event) => {
      compare.days = +event.target.value;
      compare.from = NaN;
      compare.x = [];
      compare.y = [];
      if (compare.chart) compare.chart.redraw(false);
      keepCompare();
    });
    setInterval(keepCompare, 1000);
    // charts.js writes the address first on a range button or a zoom; this runs after it.
    const later = () => setTimeout(loadExposure, 0);
    for (const button of document.querySelectorAll("#ranges button")) {
      button.addEventListener("click", later);
    }
    window.addEventListener("popstate", later);
    for (const event of ["mouseup", "dblclick"]) $("#charts").addEventListener(event, later);
    loadExposure();
    loadAiring();
    setInterval(loadAiring, REFRESH_MS);
  }

  start();
})();
