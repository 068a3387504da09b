// How long the chart page takes with 30 days of 30-second readings (86,400 rows): from the
// navigation to the drawn charts, and the parts the page records itself (data-fetch-ms: the
// request and the JSON; data-draw-ms: columns, tiles and charts), with chromium at full speed
// and slowed down 4 times (a phone or a small board's browser). Also a range change to 7 days
// and back, a reading on demand with every point drawn, and the listing's size. Prints a
// table; asserts nothing about times.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  Database, ORIGIN, cleanUp, launchBrowser, localClock, startService,
} from "../tests/browser/harness.mjs";

const DAYS = 30;
const STEP_S = 30;
const RUNS = 5;

function seed(db) {
  const now = Date.now();
  const rows = [];
  for (let i = (DAYS * 86400) / STEP_S; i >= 1; i--) {
    const hours = (i * STEP_S) / 3600;
    rows.push({
      time: new Date(now - i * STEP_S * 1000),
      temp: (21.5 + 1.2 * Math.sin(hours / 3.8) + 0.3 * Math.sin(hours * 7)).toFixed(2),
      humidity: (46 + 6 * Math.cos(hours / 11)).toFixed(1),
      co2: Math.round(850 + 450 * Math.sin(hours / 2.7) + 30 * Math.sin(hours * 13)),
    });
  }
  db.insert(rows);
  return rows.length;
}

function listingSize(minutes) {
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
  await page.waitForSelector(`body[data-state="ready"][data-minutes="${minutes}"]`, {
    timeout: 120000,
  });
  const marks = await page.locator("body").evaluate((b) => {
    const data = performance.getEntriesByType("resource").filter((e) => e.name.includes("/data?"));
    const last = data[data.length - 1];
    return {
      fetch: +b.dataset.fetchMs, load: +b.dataset.loadMs, draw: +b.dataset.drawMs,
      points: +b.dataset.points, asked: Math.round(last.startTime),
      answer: Math.round(last.responseStart - last.requestStart),
      transfer: Math.round(last.responseEnd - last.responseStart),
    };
  });
  return { total: Date.now() - started, ...marks };
}

async function measure(browser, slowdown) {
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
    runs.push(await readyAfter(page, () => page.goto(`${ORIGIN}/?show-minutes=43200`), 43200));
    if (run === 0) {
      const week = await readyAfter(page, () => page.click('#ranges button[data-minutes="10080"]'), 10080);
      const month = await readyAfter(page, () => page.click('#ranges button[data-minutes="43200"]'), 43200);
      const started = Date.now();
      await page.click("#take-reading");
      await page.waitForSelector('#reading-result[data-state="done"]', { timeout: 120000 });
      extra = { week: week.total, month: month.total, reading: Date.now() - started };
      if (slowdown === 1) {
        await page.screenshot({ path: path.join(process.env.AMBREL_BROWSER_OUT, "charts-30d.png") });
      }
    }
    if (foreign.length > 0) throw new Error(`requests outside the service: ${foreign.join(", ")}`);
    await context.close();
  }
  return { runs, extra };
}

try {
  const db = new Database("bench");
  const rows = seed(db);
  const sensorDir = fs.mkdtempSync(path.join(os.tmpdir(), "ambrel-sensor-"));
  await startService(db, sensorDir);
  const browser = await launchBrowser();
  const size = await listingSize(DAYS * 1440);
  console.log(`${rows} readings seeded over ${DAYS} days; GET /data for 30 days: ` +
    `${(size.bytes / 1e6).toFixed(1)} MB in ${Math.round(size.ms)} ms (Node client)`);
  console.log(`chromium, ${os.cpus().length} cores; median (min–max) of ${RUNS} fresh page loads, ms`);
  for (const slowdown of [1, 4]) {
    const { runs, extra } = await measure(browser, slowdown);
    const column = (key) => {
      const values = runs.map((r) => r[key]);
      return `${median(values)} (${Math.min(...values)}–${Math.max(...values)})`;
    };
    console.log(`CPU ${slowdown}x: points ${runs[0].points}; navigation to ready ${column("total")}; ` +
      `data asked for at ${column("asked")}; fetch ${column("fetch")} (first byte ` +
      `${column("answer")}, transfer ${column("transfer")}); draw ${column("draw")}; ` +
      `load ${column("load")}`);
    console.log(`CPU ${slowdown}x: 30 d → 7 d ${extra.week}; 7 d → 30 d ${extra.month}; ` +
      `take a reading with 30 days shown ${extra.reading}`);
  }
  fs.rmSync(sensorDir, { recursive: true, force: true });
} finally {
  await cleanUp();
}
