// How long the chart page takes with a year of 30-second readings (1,051,200 rows), for the
// ranges 30 days and 1 year: from the navigation to the drawn charts, the parts the page
// records itself (data-fetch-ms: the requests; data-draw-ms: tiles and charts), and the bytes
// transferred for the page, its files and its data, with chromium at full speed and slowed
// down 4 times (a phone or a small board's browser). Beside them the raw listing of the same
// windows, which the page loaded before it drew summaries. Also a range change and a zoom.
// Prints a table; asserts nothing about times.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  Database, ORIGIN, cleanUp, eventually, launchBrowser, localClock, startService,
} from "../tests/browser/harness.mjs";

const DAYS = 365;
const STEP_S = 30;
const RUNS = 5;
const RANGES = [43200, 525600];

// A year of readings up to now, made inside the database.
function seed(db) {
  const rows = (DAYS * 86400) / STEP_S;
  db.sql(`INSERT INTO snapshots (time, temp, humidity, co2) SELECT NOW() - INTERVAL seq * ${STEP_S} ` +
    `SECOND, ROUND(21.5 + 1.2 * SIN(seq / 456) + 0.3 * SIN(seq / 17), 2), ` +
    `ROUND(46 + 6 * COS(seq / 1320), 1), ROUND(850 + 450 * SIN(seq / 324) + 30 * SIN(seq / 9)) ` +
    `FROM seq_1_to_${rows};`);
  return { rows, highest: +db.sql("SELECT MAX(id) FROM snapshots;")[0][0] };
}

function listing(minutes) {
  const start = new Date(Date.now() - minutes * 60000);
  const offset = -start.getTimezoneOffset();
  const zone = `${offset < 0 ? "-" : "%2B"}${String(Math.floor(Math.abs(offset) / 60)).padStart(2, "0")}:` +
    String(Math.abs(offset) % 60).padStart(2, "0");
  const since = localClock(start).replace(" ", "T") + zone;
  return new Promise((resolve, reject) => {
    const started = performance.now();
    http.get(`${ORIGIN}/data?since=${since}`, (response) => {
      let bytes = 0;
      response.on("data", (chunk) => (bytes += chunk.length));
      response.on("end", () => resolve({ bytes, ms: performance.now() - started }));
    }).on("error", reject);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function readyAfter(page, action, minutes) {
  const started = Date.now();
  await action();
  await page.waitForSelector(`body[data-state="ready"][data-minutes="${minutes}"][data-busy="false"]`,
    { timeout: 120000 });
  const marks = await page.locator("body").evaluate((b) => {
    const entries = [...performance.getEntriesByType("navigation"),
      ...performance.getEntriesByType("resource")];
    const data = entries.filter((e) => /\/data(\/summary)?\?/.test(e.name));
    return {
      fetch: +b.dataset.fetchMs, load: +b.dataset.loadMs, draw: +b.dataset.drawMs,
      points: +b.dataset.points, step: +b.dataset.step || 0, readings: +b.dataset.readings,
      bytes: entries.reduce((sum, e) => sum + e.transferSize, 0),
      dataBytes: data.reduce((sum, e) => sum + e.transferSize, 0),
      asked: Math.round(Math.min(...data.map((e) => e.startTime))),
    };
  });
  return { total: Date.now() - started, ...marks };
}

async function measure(browser, minutes, slowdown) {
  const runs = [];
  let extra = {};
  for (let run = 0; run < RUNS; run++) {
    // Requests are watched, not intercepted: interception would add its own delay to each.
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const foreign = [];
    context.on("request", (request) => {
      if (new URL(request.url()).origin !== ORIGIN) foreign.push(request.url());
    });
    const page = await context.newPage();
    if (slowdown > 1) {
      const cdp = await context.newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    }
    runs.push(await readyAfter(page, () => page.goto(`${ORIGIN}/?show-minutes=${minutes}`), minutes));
    if (run === 0 && minutes === 525600) {
      const month = await readyAfter(page, () => page.click('#ranges button[data-minutes="43200"]'), 43200);
      const year = await readyAfter(page, () => page.click('#ranges button[data-minutes="525600"]'), 525600);
      const started = Date.now();
      await page.evaluate(() => {
        const end = window.ambrelCharts.parseNaive(document.body.dataset.to);
        window.ambrelCharts.zoomTo(end - 40 * 86400, end - 33 * 86400);
      });
      await page.waitForSelector('body[data-state="ready"][data-zoomed="true"][data-busy="false"]',
        { timeout: 120000 });
      extra = { month: month.total, year: year.total, zoom: Date.now() - started };
      if (slowdown === 1) {
        await page.screenshot({ path: path.join(process.env.AMBREL_BROWSER_OUT, "charts-zoom.png") });
      }
    }
    if (run === 0 && slowdown === 1) {
      await page.screenshot({
        path: path.join(process.env.AMBREL_BROWSER_OUT, `charts-${minutes === 43200 ? "30d" : "1y"}.png`),
      });
    }
    if (foreign.length > 0) throw new Error(`requests outside the service: ${foreign.join(", ")}`);
    await context.close();
  }
  return { runs, extra };
}

try {
  const db = new Database("bench");
  const { rows, highest } = seed(db);
  const sensorDir = fs.mkdtempSync(path.join(os.tmpdir(), "ambrel-sensor-"));
  await startService(db, sensorDir);
  // The service adds the rows to its rollup a minute after it first saw them, 400,000 a round.
  const started = Date.now();
  const caughtUp = await eventually(() =>
    +db.sql("SELECT count FROM snapshot_rollup WHERE step = 0;")[0][0] >= highest, 600000, 1000);
  if (!caughtUp) throw new Error("the rollup did not catch up within 10 minutes");
  console.log(`${rows} readings seeded over ${DAYS} days; the rollup caught up in ` +
    `${Math.round((Date.now() - started) / 1000)} s`);
  const browser = await launchBrowser();
  for (const minutes of RANGES) {
    const size = await listing(minutes);
    console.log(`GET /data for ${minutes / 1440} days (the raw listing): ` +
      `${(size.bytes / 1e6).toFixed(1)} MB in ${Math.round(size.ms)} ms (Node client)`);
  }
  console.log(`chromium, ${os.cpus().length} cores; median (min–max) of ${RUNS} fresh page loads, ms`);
  for (const slowdown of [1, 4]) {
    for (const minutes of RANGES) {
      const { runs, extra } = await measure(browser, minutes, slowdown);
      const column = (key) => {
        const values = runs.map((r) => r[key]);
        return `${median(values)} (${Math.min(...values)}–${Math.max(...values)})`;
      };
      const kb = (key) => `${(median(runs.map((r) => r[key])) / 1024).toFixed(0)} KB`;
      console.log(`CPU ${slowdown}x, ${minutes / 1440} d: ${runs[0].points} buckets of ` +
        `${runs[0].step} s for ${runs[0].readings} readings; navigation to ready ` +
        `${column("total")}; data asked for at ${column("asked")}; fetch ${column("fetch")}; ` +
        `draw ${column("draw")}; load ${column("load")}; transferred ${kb("bytes")} ` +
        `(data ${kb("dataBytes")})`);
      if (extra.month) {
        console.log(`CPU ${slowdown}x: 1 y → 30 d ${extra.month}; 30 d → 1 y ${extra.year}; ` +
          `zoom into a week of the year ${extra.zoom}`);
      }
    }
  }
  fs.rmSync(sensorDir, { recursive: true, force: true });
} finally {
  await cleanUp();
}
