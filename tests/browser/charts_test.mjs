// The chart page in Debian's chromium against the real service and a database of its own:
// empty history, failing and working readings on demand, the tiles and charts of seeded
// readings, the range buttons, a phone in the dark, a service that went away, and no request
// to anywhere but the service. Screenshots go to build/browser/.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import {
  Database, ORIGIN, cleanUp, eventually, guardedContext, launchBrowser, localClock, outDir,
  startService, startTcpProxy,
} from "./harness.mjs";

const MINUTE = 60000;

let db;
let service;
let sensorDir;
let browser;
let guard;
let page;
let seededAt;
let spikeAt;

const body = () => page.locator("body");
const text = async (selector) => (await page.locator(selector).textContent()).trim();

async function waitForState(state, minutes) {
  const selector = `body[data-state="${state}"]` + (minutes ? `[data-minutes="${minutes}"]` : "");
  await page.waitForSelector(selector, { timeout: 20000 }).catch(async (error) => {
    const actual = await body().evaluate((b) => JSON.stringify(b.dataset));
    throw new Error(`${error.message}\nbody data: ${actual}`);
  });
}

async function pageData() {
  return body().evaluate((b) => ({
    points: +b.dataset.points, lastId: +b.dataset.lastId, minutes: +b.dataset.minutes,
  }));
}

// The rows a page that shows the last `minutes` must hold, given the newest id it has.
function expectedRows(minutes, lastId) {
  const since = localClock(new Date(Date.now() - minutes * MINUTE));
  return db.readings().filter((r) => r.time >= since && r.id <= lastId);
}

const rowText = (r) => [r.time, ...[r.temp, r.humidity, r.co2].map((v) => Math.fround(+v))].join(",");

// The CSV download of the shown window, which the service makes: its rows must be the stored
// readings of the window that its link names, oldest first; returns the ids of those readings.
async function downloadedIds() {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-csv")]);
  const url = new URL(download.url());
  assert.equal(`${url.origin}${url.pathname}`, new URL("data/csv", page.url()).href);
  assert.match(download.suggestedFilename(), /^ambrel-\d{4}-\d\d-\d\dT\d{6}-\d{4}-\d\d-\d\dT\d{6}\.csv$/);
  const clock = (name) => url.searchParams.get(name).slice(0, 19).replace("T", " ");
  const [since, until] = [clock("since"), clock("until")];
  const lines = fs.readFileSync(await download.path(), "utf8").split("\r\n");
  assert.equal(lines[0], "time,temp,humidity,co2");
  assert.equal(lines.at(-1), "");
  const stored = db.readings().filter((r) => r.time >= since && r.time < until)
    .sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : a.id - b.id));
  assert.deepEqual(lines.slice(1, -1).map((line) => rowText(Object.fromEntries(
    line.split(",").map((v, i) => [["time", "temp", "humidity", "co2"][i], v])))), stored.map(rowText));
  return stored.map((r) => r.id);
}

// The ids that the download holds, which must include every reading of `shown`.
async function assertDownloadHolds(shown) {
  const ids = new Set(await downloadedIds());
  for (const r of shown) assert.ok(ids.has(r.id), `reading ${r.id} of ${r.time} is not in the CSV`);
  return ids;
}

// Pixels of a chart's canvas within a small distance of the colour in CSS variable `name`.
async function pixelsOfColour(chartId, name) {
  return page.evaluate(([id, variable]) => {
    const canvas = document.querySelector(`#${id} canvas`);
    if (!canvas || canvas.width === 0 || canvas.height === 0) return -1;
    const probe = document.createElement("canvas").getContext("2d");
    probe.fillStyle = getComputedStyle(document.documentElement).getPropertyValue(variable).trim();
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      const distance = Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b);
      if (distance < 30 && data[i + 3] > 200) count++;
    }
    return count;
  }, [chartId, name]);
}

// A line is hundreds of pixels of its colour; a single reading's dot a few dozen.
async function assertChartsDrawn(atLeast = 300) {
  for (const [id, colour] of [["chart-co2", "--co2"], ["chart-temp", "--temp"],
    ["chart-humidity", "--humidity"]]) {
    const pixels = await eventually(async () => {
      const n = await pixelsOfColour(id, colour);
      return n >= atLeast ? n : 0;
    }, 5000);
    assert.ok(pixels >= atLeast, `#${id}: the readings are not drawn ` +
      `(${await pixelsOfColour(id, colour)} pixels of ${colour})`);
  }
}

async function assertRangePressed(minutes) {
  const pressed = await page.$$eval("#ranges button", (buttons) =>
    buttons.map((b) => [+b.dataset.minutes, b.getAttribute("aria-pressed")]));
  for (const [value, state] of pressed) {
    assert.equal(state, String(value === minutes), `aria-pressed of the ${value} min button`);
  }
}

// The summary bucket of the CO₂ chart that holds the spike, its neighbour ten buckets on,
// and whether the chart's pixels at 1,450 ppm differ between the two.
async function spikeOnScreen() {
  return page.evaluate((at) => {
    const charts = window.ambrelCharts;
    const u = charts.chart("co2");
    const b = charts.view().buckets;
    const x = charts.parseNaive(at);
    let i = 0;
    while (i < b.n - 1 && b.end[i] <= x) i++;
    const j = i + 10 < b.n ? i + 10 : i - 10;
    const pixel = (seconds) => {
      const data = u.ctx.getImageData(Math.round(u.valToPos(seconds, "x", true)),
        Math.round(u.valToPos(1450, "y", true)), 1, 1).data;
      return Array.from(data).join(",");
    };
    const middle = (k) => (b.start[k] + b.end[k]) / 2;
    return {
      max: b.co2.max[i], neighbourMax: b.co2.max[j], scaleMax: u.scales.y.max,
      differs: pixel(middle(i)) !== pixel(middle(j)),
    };
  }, spikeAt);
}

// Drags across the CO₂ chart from naive time `from` to `to` and waits for the zoomed view.
async function dragOver(from, to) {
  const before = await body().evaluate((b) => b.dataset.to);
  const [left, right, y] = await page.evaluate(([a, z]) => {
    const u = window.ambrelCharts.chart("co2");
    const box = u.over.getBoundingClientRect();
    return [box.left + u.valToPos(a, "x"), box.left + u.valToPos(z, "x"), box.top + box.height / 2];
  }, [from, to]);
  await page.mouse.move(left, y);
  await page.mouse.down();
  await page.mouse.move((left + right) / 2, y, { steps: 4 });
  await page.mouse.move(right, y, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction((end) => document.body.dataset.zoomed === "true" &&
    document.body.dataset.busy === "false" && document.body.dataset.to !== end, before,
  { timeout: 20000 });
  await waitForState("ready");
}

async function zoomOutByDoubleClick() {
  const before = await body().evaluate((b) => b.dataset.from);
  await page.locator("#chart-co2 .u-over").dblclick();
  await page.waitForFunction((from) => document.body.dataset.busy === "false" &&
    document.body.dataset.from !== from, before, { timeout: 20000 });
  await waitForState("ready");
}

function addressMinutes() {
  return new URL(page.url()).searchParams.get("show-minutes");
}

// Seeded history: every 2 min in the last hour, every 10 min back to 23 h 50 min, and three
// rows older than a day. No row lies within minutes of a range's edge.
function seedHistory(now) {
  const at = (minutesAgo) => new Date(now.getTime() - minutesAgo * MINUTE);
  const rows = [];
  const reading = (minutesAgo) => {
    const hours = minutesAgo / 60;
    return {
      time: at(minutesAgo),
      temp: (21.4 + 0.8 * Math.sin(hours / 3)).toFixed(1),
      humidity: (47 + 5 * Math.cos(hours / 4)).toFixed(0),
      co2: Math.round(900 + 550 * Math.sin(hours / 2.5) + 40 * Math.sin(minutesAgo / 7)),
    };
  };
  for (let m = 1430; m >= 70; m -= 10) rows.push(reading(m));
  for (let m = 58; m >= 4; m -= 2) rows.push(reading(m));
  rows.unshift(reading(8 * 1440), reading(30 * 60), reading(25 * 60));
  return rows;
}

describe("chart page", () => {
  before(async () => {
    sensorDir = fs.mkdtempSync(path.join(os.tmpdir(), "ambrel-sensor-"));
    fs.writeFileSync(path.join(sensorDir, "fail"), "");
    db = new Database("browser");
    service = await startService(db, sensorDir);
    browser = await launchBrowser();
    guard = await guardedContext(browser, { viewport: { width: 1280, height: 900 } });
    page = await guard.context.newPage();
  });

  after(async () => {
    await cleanUp();
    fs.rmSync(sensorDir, { recursive: true, force: true });
  });

  it("shows an empty history and a failed reading as messages, then a reading taken", async () => {
    await page.goto(`${ORIGIN}/`);
    await waitForState("empty", 1440);
    assert.match(await text("#message"), /^No readings in the last 24 hours\./);
    assert.equal(await page.locator("#message").isVisible(), true);
    assert.equal(await text("#tile-co2 .number"), "–");
    assert.equal(await page.locator("#download-csv").isDisabled(), true);

    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="error"]');
    assert.match(await text("#reading-result"),
      /^Couldn't take a reading\. The service answered:\s+Internal Server Error!.*couldn't create a snapshot/s);
    assert.deepEqual(db.readings(), []);

    fs.rmSync(path.join(sensorDir, "fail"));
    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="done"]');
    await waitForState("ready", 1440);
    const [stored] = db.readings();
    assert.ok(stored, "the reading is not in the database");
    assert.deepEqual(await pageData(), { points: 1, lastId: stored.id, minutes: 1440 });
    assert.equal(await text("#reading-result"),
      `New reading at ${stored.time}: ${stored.co2} ppm CO₂, 22.5 °C, 41 % humidity.`);
    assert.equal(await text("#tile-co2 .number"), String(stored.co2));
    assert.match(await text("#status"), /^Last 24 hours · 1 reading · updated /);
    await assertChartsDrawn(12);
    await page.screenshot({ path: path.join(outDir(), "charts-first-reading.png") });
  });

  it("shows the latest reading in the tiles and draws the hour's readings", async () => {
    seededAt = new Date();
    db.insert(seedHistory(seededAt));
    await page.goto(`${ORIGIN}/?show-minutes=60`);
    await waitForState("ready", 60);
    const { points, lastId } = await pageData();
    const rows = db.readings();
    const latest = rows.reduce((a, b) => (b.time > a.time || (b.time === a.time && b.id > a.id) ? b : a));
    assert.equal(lastId, Math.max(...rows.map((r) => r.id)));
    const expected = expectedRows(60, lastId);
    assert.equal(points, expected.length);
    assert.ok(points >= 29, `only ${points} readings in the last hour`);

    assert.equal(await text("#tile-co2 .number"), String(Math.round(latest.co2)));
    assert.equal(await text("#tile-co2 .band"), "Poor");
    assert.equal(await text("#tile-temp .number"), latest.temp.toFixed(1));
    assert.equal(await text("#tile-humidity .number"), latest.humidity.toFixed(0));
    assert.match(await text("#tile-co2 .age"), /^(just now|\d+ s ago)$/);
    // The seeded readings of a quarter of an hour ago are all well below the sensor's.
    assert.match(await text("#tile-co2 .trend"), /^↑ \+\d+ ppm in 1[0-5] min$/);
    assert.equal(await page.locator("#ventilate").isVisible(), true);
    assert.match(await text("#ventilate"), new RegExp(`^CO₂ is ${Math.round(latest.co2)} ppm, above 1000 ppm`));
    assert.match(await text("#status"), new RegExp(`^Last hour · ${points} readings · updated `));
    await assertRangePressed(60);
    await assertChartsDrawn();
    // The legend shows values under the cursor only, none before.
    const legendValue = page.locator("#chart-co2 .u-legend .u-series:nth-child(2) .u-value");
    assert.equal(await legendValue.isVisible(), false);
    const box = await page.locator("#chart-co2 .u-over").boundingBox();
    await page.mouse.move(box.x + box.width * 0.9, box.y + box.height / 2);
    await eventually(() => legendValue.isVisible(), 5000);
    assert.match(await legendValue.textContent(), /^\d+ ppm$/);
    await page.mouse.move(0, 0);
    // The CO₂ axis has a tick on every band edge in view.
    const co2Axis = await page.evaluate(() => {
      const u = window.ambrelCharts.chart("co2");
      return { min: u.scales.y.min, max: u.scales.y.max, ticks: u.axes[1]._splits };
    });
    for (const edge of [800, 1000, 1400].filter((v) => v > co2Axis.min && v < co2Axis.max)) {
      assert.ok(co2Axis.ticks.includes(edge), `no tick at ${edge} ppm: ${co2Axis.ticks}`);
    }
    await assertDownloadHolds(expected);
  });

  it("changes the address and the readings with the range buttons", async () => {
    const hour = await pageData();
    const hourIds = expectedRows(60, hour.lastId).map((r) => r.id);
    // Readings between 1 h and 24 h old, and one older than a day.
    const since = (minutes) => localClock(new Date(seededAt.getTime() - minutes * MINUTE));
    const all = db.readings();
    const dayOnly = all.filter((r) => r.time < since(65) && r.time > since(1435)).map((r) => r.id);
    const older = all.filter((r) => r.time < since(1445)).map((r) => r.id);
    assert.equal(dayOnly.length, 137);
    assert.equal(older.length, 3);

    await page.click('#ranges button[data-minutes="1440"]');
    await waitForState("ready", 1440);
    assert.equal(addressMinutes(), "1440");
    await assertRangePressed(1440);
    const day = await pageData();
    assert.equal(day.points, expectedRows(1440, day.lastId).length);
    const dayIds = await assertDownloadHolds(expectedRows(1440, day.lastId));
    for (const id of [...dayOnly, ...hourIds]) assert.ok(dayIds.has(id), `reading ${id} missing in 24 h`);
    for (const id of older) assert.ok(!dayIds.has(id), `reading ${id} older than a day is shown`);
    await assertChartsDrawn();
    await page.screenshot({ path: path.join(outDir(), "charts.png"), fullPage: true });

    await page.click('#ranges button[data-minutes="60"]');
    await waitForState("ready", 60);
    assert.equal(addressMinutes(), "60");
    await assertRangePressed(60);
    await assertDownloadHolds(expectedRows(60, (await pageData()).lastId));

    await page.goBack();
    await waitForState("ready", 1440);
    assert.equal(addressMinutes(), "1440");
    await assertRangePressed(1440);
    assert.equal((await pageData()).points, day.points);

    // A bad value lands on the page at the redirect target, which loads and lists there.
    await page.goto(`${ORIGIN}/?show-minutes=abc`);
    await waitForState("ready", 1440);
    assert.equal(new URL(page.url()).pathname, "/ambrel/");
    assert.equal((await pageData()).points, day.points);
    await assertChartsDrawn();
    assert.match(await page.locator("#download-csv").getAttribute("href"), /^data\/csv\?since=/);
    assert.ok((await downloadedIds()).length >= day.points);
    await page.goto(`${ORIGIN}/?show-minutes=1440`);
    await waitForState("ready", 1440);
  });

  it("adds the reading taken on demand to the shown ones", async () => {
    const shown = await pageData();
    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="done"]');
    await eventually(async () => (await pageData()).lastId > shown.lastId, 5000);
    const now = await pageData();
    assert.ok(now.lastId > shown.lastId, `data-last-id stayed ${now.lastId}`);
    const taken = db.readings().find((r) => r.id === now.lastId);
    assert.ok(taken, `no reading ${now.lastId} in the database`);
    assert.equal(now.points, expectedRows(1440, now.lastId).length);
    assert.ok(now.points > shown.points);
    assert.equal(await text("#reading-result"),
      `New reading at ${taken.time}: ${taken.co2} ppm CO₂, 22.5 °C, 41 % humidity.`);
    assert.equal(await text("#tile-co2 .number"), String(taken.co2));
  });

  it("shows a year in summaries, with a short spike at its height", async () => {
    // A year of 420 ppm every 5 minutes, ending two days ago, and one reading of 1,500 ppm
    // between two of them.
    spikeAt = db.sql("SELECT NOW() - INTERVAL 100 DAY + INTERVAL 150 SECOND;")[0][0];
    db.sql("INSERT INTO snapshots (time, temp, humidity, co2) SELECT NOW() - INTERVAL 2 DAY - " +
      "INTERVAL seq * 5 MINUTE, 21, 45, 420 FROM seq_0_to_104832;" +
      `INSERT INTO snapshots (time, temp, humidity, co2) VALUES ('${spikeAt}', 21, 45, 1500);`);
    await page.click('#ranges button[data-minutes="525600"]');
    await waitForState("ready", 525600);
    assert.equal(addressMinutes(), "525600");
    const shown = await body().evaluate((b) => ({ ...b.dataset }));
    assert.equal(shown.view, "summary");
    assert.equal(shown.step, "86400");
    assert.ok(+shown.readings > 100000, `only ${shown.readings} readings in the year`);
    assert.ok(+shown.points <= 400, `${shown.points} buckets`);
    await assertChartsDrawn();
    const spike = await spikeOnScreen();
    assert.equal(spike.max, 1500);
    assert.equal(spike.neighbourMax, 420);
    assert.ok(spike.scaleMax >= 1500, `the CO₂ axis ends at ${spike.scaleMax}`);
    assert.ok(spike.differs, "the spike's band is not drawn above the line");
    await page.screenshot({ path: path.join(outDir(), "charts-year.png") });

    // A reading on demand joins the last bucket and the tiles.
    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="done"]');
    await eventually(async () => +(await body().evaluate((b) => b.dataset.readings)) > +shown.readings, 5000);
    const after = await body().evaluate((b) => ({ ...b.dataset }));
    assert.equal(+after.readings, +shown.readings + 1);
    assert.ok(+after.lastId > +shown.lastId);
    const taken = db.readings().find((r) => r.id === +after.lastId);
    assert.equal(await text("#tile-co2 .number"), String(taken.co2));
  });

  it("zooms into a drag's stretch down to the readings and out again by double-clicks", async () => {
    const spikeX = await page.evaluate((t) => window.ambrelCharts.parseNaive(t), spikeAt);
    await dragOver(spikeX - 3 * 86400, spikeX + 3 * 86400);
    const week = await body().evaluate((b) => ({ ...b.dataset }));
    assert.ok(+week.step < 86400 && +week.step >= 300, `step ${week.step} after the first zoom`);
    assert.equal((await spikeOnScreen()).max, 1500);
    const address = new URL(page.url()).searchParams;
    assert.equal(address.get("show-minutes"), "525600");
    assert.equal(address.get("from").replace("T", " "), week.from);
    assert.equal(address.get("to").replace("T", " "), week.to);
    assert.match(await text("#status"), /double-click to zoom out$/);

    // Six hours of readings 5 min apart, in one-second buckets: more than get dots, and no two
    // buckets touch, yet the charts draw lines as for the readings themselves.
    await dragOver(spikeX - 3 * 3600, spikeX + 3 * 3600);
    const sixHours = await body().evaluate((b) => ({ ...b.dataset }));
    assert.equal(sixHours.step, "1");
    assert.ok(+sixHours.readings >= 70, `${sixHours.readings} readings in six hours`);
    await assertChartsDrawn();
    await page.screenshot({ path: path.join(outDir(), "charts-zoomed.png") });
    await zoomOutByDoubleClick();
    assert.deepEqual(await body().evaluate((b) => [b.dataset.from, b.dataset.to]), [week.from, week.to]);

    await dragOver(spikeX - 3600, spikeX + 3600);
    const hours = await body().evaluate((b) => ({ ...b.dataset }));
    assert.equal(hours.step, "1", "a short zoom shows every reading to the second");
    const readings = await page.evaluate(() => {
      const b = window.ambrelCharts.view().buckets;
      return b.start.map((start, i) => [start, b.count[i], b.co2.max[i]]);
    });
    const expected = db.readings().filter((r) => r.time >= hours.from && r.time < hours.to);
    assert.equal(readings.length, expected.length);
    assert.ok(readings.some(([start, count, co2]) => start === spikeX && count === 1 && co2 === 1500),
      "the spike is not among the readings");
    assert.deepEqual((await downloadedIds()).sort((a, b) => a - b), expected.map((r) => r.id));

    // A reload shows the same view.
    await page.reload();
    await page.waitForSelector('body[data-state="ready"][data-zoomed="true"][data-busy="false"]');
    const reloaded = await body().evaluate((b) => ({ ...b.dataset }));
    assert.deepEqual([reloaded.from, reloaded.to, reloaded.step], [hours.from, hours.to, "1"]);

    await zoomOutByDoubleClick();
    const back = await body().evaluate((b) => ({ ...b.dataset }));
    assert.deepEqual([back.from, back.to, back.zoomed], [week.from, week.to, "true"]);
    await zoomOutByDoubleClick();
    assert.equal((await body().evaluate((b) => b.dataset.zoomed)), "false");
    assert.equal(new URL(page.url()).searchParams.get("from"), null);
    await waitForState("ready", 525600);
  });

  it("shows all readings from the first on", async () => {
    await page.click('#ranges button[data-range="all"]');
    await waitForState("ready", "all");
    assert.equal(new URL(page.url()).searchParams.get("show"), "all");
    const all = await body().evaluate((b) => ({ ...b.dataset }));
    const first = db.sql("SELECT MIN(time) FROM snapshots;")[0][0];
    assert.ok(all.from <= first, `All begins at ${all.from}, after the first reading ${first}`);
    assert.equal(+all.readings, db.readings().length);
    await assertChartsDrawn();
    await page.click('#ranges button[data-minutes="1440"]');
    await waitForState("ready", 1440);
  });

  it("fits a phone's width in the dark theme", async () => {
    const phone = await guardedContext(browser, {
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, colorScheme: "dark", isMobile: true,
      hasTouch: true,
    });
    const small = await phone.context.newPage();
    await small.goto(`${ORIGIN}/?show-minutes=360`);
    await small.waitForSelector('body[data-state="ready"][data-minutes="360"]', { timeout: 20000 });
    const widths = await small.evaluate(() => ({
      page: document.documentElement.scrollWidth, window: window.innerWidth,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.ok(widths.page <= widths.window, `the page is ${widths.page} px wide on a ${widths.window} px phone`);
    assert.equal(widths.background, "rgb(20, 24, 29)");
    await small.screenshot({ path: path.join(outDir(), "charts-phone-dark.png"), fullPage: true });

    // A finger dragged sideways zooms in, a double tap zooms out; the legend says so.
    assert.match(await small.locator("#zoom-hint").textContent(), /^Drag a finger sideways across a chart to zoom in, double-tap/);
    const touch = await phone.context.newCDPSession(small);
    const chart = await small.locator("#chart-co2 .u-over").boundingBox();
    const y = chart.y + chart.height / 2;
    const finger = (type, x) => touch.send("Input.dispatchTouchEvent",
      { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }] });
    const from = chart.x + chart.width * 0.3;
    const to = chart.x + chart.width * 0.6;
    await finger("touchStart", from);
    for (let i = 1; i <= 8; i++) await finger("touchMove", from + ((to - from) * i) / 8);
    await finger("touchEnd", to);
    await small.waitForSelector('body[data-zoomed="true"][data-busy="false"][data-state="ready"]', { timeout: 20000 });
    const zoomed = await small.evaluate(() => ({ ...document.body.dataset }));
    const shownMinutes = (Date.parse(zoomed.to.replace(" ", "T")) -
      Date.parse(zoomed.from.replace(" ", "T"))) / MINUTE;
    assert.ok(shownMinutes > 60 && shownMinutes < 150, `the zoom shows ${shownMinutes} min of 360`);
    assert.match(await small.locator("#status").textContent(), /double-tap to zoom out$/);
    for (let tap = 0; tap < 2; tap++) {
      await finger("touchStart", from);
      await finger("touchEnd", from);
    }
    await small.waitForSelector('body[data-zoomed="false"][data-busy="false"][data-state="ready"]', { timeout: 20000 });
    assert.deepEqual(phone.foreign, []);
    assert.deepEqual(phone.pageErrors, []);
    await phone.context.close();
  });

  it("says in one line that the database does not answer, with the service's text a click away", async () => {
    await service.stop();
    const proxy = await startTcpProxy(db.host, +db.port);
    service = await startService(db, sensorDir, { AMBREL_DB_HOST: "127.0.0.1", AMBREL_DB_PORT: String(proxy.port) });
    await page.goto(`${ORIGIN}/?show-minutes=60`);
    await waitForState("ready", 60);
    const line = "The database does not answer; retrying every 30 s.";

    // Drawn charts stay when a refresh fails.
    await proxy.stop();
    await page.evaluate(() => window.ambrelCharts.refresh());
    await eventually(async () => (await text("#status")) === line, 20000);
    assert.equal(await text("#status"), line);
    assert.equal(await body().evaluate((b) => b.dataset.state), "ready");
    await assertChartsDrawn();
    const said = page.locator("#message details pre");
    assert.equal(await said.isVisible(), false);
    await page.click("#message details summary");
    assert.match(await said.textContent(),
      /^Internal Server Error! Happened during GET request for pattern '\/data\?since=.*: couldn't get snapshots from db: /);

    // A fresh page shows the line as its message, not the service's text.
    await page.reload();
    await waitForState("error", 60);
    assert.equal((await page.locator("#message").evaluate((m) => m.firstChild.textContent)).trim(), line);
    assert.equal(await said.isVisible(), false);
    await page.click("#message details summary");
    assert.match(await said.textContent(), /^Internal Server Error! .*from db: /);
    await page.screenshot({ path: path.join(outDir(), "charts-database-down.png") });

    // Back again, the next try draws the charts and drops the message.
    await proxy.start();
    await page.evaluate(() => window.ambrelCharts.refresh());
    await waitForState("ready", 60);
    assert.equal(await page.locator("#message").isVisible(), false);
    await assertChartsDrawn();
  });

  it("shows the exposure of the range by day and night, a year as a calendar, and an airing", async () => {
    await page.goto(`${ORIGIN}/?show-minutes=10080`);
    await waitForState("ready", 10080);
    await page.waitForSelector('#exposure[data-state="ready"]', { timeout: 20000 });
    // The year's last five days at 420 ppm and the seeded day of up to 1,450 ppm.
    const days = +(await page.locator("#exposure").getAttribute("data-days"));
    assert.ok(days >= 7 && days <= 8, `${days} days in 7 days`);
    assert.match(await text("#exposure-summary"), /^\d+\.\d h above 1000 ppm over [78] days · /);
    for (const band of ["fair", "poor", "bad"]) {
      assert.ok(await page.locator(`#exposure-bars rect.bar.${band}`).count() > 0, `no ${band} bar`);
    }
    assert.ok(await page.locator("#exposure-bars rect.bar.night").count() > 0, "no night bar");
    assert.equal(await page.locator("#exposure-calendar").isVisible(), false);
    await page.locator("#exposure").screenshot({ path: path.join(outDir(), "exposure-week.png") });

    await page.click('#ranges button[data-minutes="525600"]');
    await waitForState("ready", 525600);
    await eventually(async () => +(await page.locator("#exposure").getAttribute("data-days")) > 300, 20000);
    await page.waitForSelector('#exposure[data-state="ready"]');
    const links = page.locator("#exposure-calendar a.day");
    assert.equal(await links.count(), +(await page.locator("#exposure").getAttribute("data-days")));
    assert.ok(await page.locator("#exposure-calendar a.day.good").count() > 300);
    assert.ok(await page.locator("#exposure-calendar a.day.bad, #exposure-calendar a.day.poor").count() >= 1);
    await page.locator("#exposure").screenshot({ path: path.join(outDir(), "exposure-year.png") });
    // On a phone in the dark: the year's calendar scrolls within its box, the page keeps its width.
    const phone = await guardedContext(browser, {
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, colorScheme: "dark", isMobile: true,
    });
    const small = await phone.context.newPage();
    await small.goto(`${ORIGIN}/?show-minutes=525600`);
    await small.waitForSelector('#exposure[data-state="ready"]', { timeout: 20000 });
    const widths = await small.evaluate(() => ({
      page: document.documentElement.scrollWidth, window: window.innerWidth,
      bars: document.querySelector("#exposure-bars svg").getBoundingClientRect().width,
    }));
    assert.ok(widths.page <= widths.window, `the page is ${widths.page} px wide on a ${widths.window} px phone`);
    assert.ok(widths.bars > 300 && widths.bars <= widths.window, `bars ${widths.bars} px wide`);
    await small.locator("#exposure").screenshot({ path: path.join(outDir(), "exposure-phone-dark.png") });
    assert.deepEqual(phone.foreign, []);
    assert.deepEqual(phone.pageErrors, []);
    await phone.context.close();
    const last = links.last();
    const href = await last.getAttribute("href");
    assert.match(href, /^\?show-minutes=1440&from=\d{4}-\d\d-\d\dT00:00:00&to=\d{4}-\d\d-\d\dT00:00:00$/);
    await last.click();
    await page.waitForSelector('body[data-state="ready"][data-zoomed="true"]', { timeout: 20000 });
    await page.waitForSelector('#exposure[data-state="ready"][data-days="1"]', { timeout: 20000 });

    // The tile's line from what the service says of an airing.
    assert.equal(await page.locator("#tile-co2 .airing").isVisible(), false);
    await page.route("**/data/ventilation", (route) => route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ falling: true, since: "2026-12-20T10:00:00+01:00", co2: 950,
        outdoor: 420, ach: 3.14, quality: 0.99, target: 800, minutes: 11.6 }),
    }));
    await page.goto(`${ORIGIN}/?show-minutes=60`);
    await waitForState("ready", 60);
    await page.waitForSelector("#tile-co2 .airing:not([hidden])");
    assert.equal(await text("#tile-co2 .airing"),
      "airing out: about 12 min to 800 ppm (≈ 3.1 air changes per hour)");
    await page.unroute("**/data/ventilation");

    // The same day a week before, 420 ppm every 5 minutes, as a faint line under the day's.
    await page.goto(`${ORIGIN}/?show-minutes=1440`);
    await waitForState("ready", 1440);
    assert.equal(await page.locator("#compare-controls").getAttribute("data-state"), "off");
    // A few pixels of other lines' edges come near the colour.
    const unrelated = await pixelsOfColour("chart-co2", "--compare");
    assert.ok(unrelated < 50, `${unrelated} pixels of the compare colour before`);
    await page.selectOption("#compare", "7");
    await page.waitForSelector('#compare-controls[data-state="ready"]', { timeout: 20000 });
    const points = +(await page.locator("#compare-controls").getAttribute("data-points"));
    assert.ok(points > 200, `${points} points a week before`);
    await eventually(async () => (await pixelsOfColour("chart-co2", "--compare")) > unrelated + 200, 5000);
    assert.ok(await pixelsOfColour("chart-co2", "--compare") > unrelated + 200, "no compare line drawn");
    await page.locator("#chart-co2").screenshot({ path: path.join(outDir(), "compare-week.png") });
    await page.selectOption("#compare", "0");
    await eventually(async () => (await pixelsOfColour("chart-co2", "--compare")) < 50, 5000);
    assert.ok(await pixelsOfColour("chart-co2", "--compare") < 50, "the compare line stays");
  });

  it("says so when the service can no longer be reached", async () => {
    await service.stop();
    await page.click('#ranges button[data-minutes="360"]');
    await waitForState("unreachable", 360);
    assert.equal(await page.locator("#message").isVisible(), true);
    assert.match(await text("#message"), /^Can't reach the Ambrel service \(no connection\)\./);
  });

  it("asks once for the write token of a service that guards readings, and keeps it", async () => {
    const stored = db.readings().length;
    service = await startService(db, sensorDir, { AMBREL_WRITE_TOKEN: "page-token-7" });
    // The sampler's reading at the start lands first; the next is 30 s away.
    assert.ok(await eventually(() => db.readings().length === stored + 1, 10000));
    const prompts = [];
    const answer = (dialog) => {
      prompts.push(dialog.message());
      return dialog.accept(prompts.length === 1 ? "wrong" : "page-token-7");
    };
    page.on("dialog", answer);
    await page.goto(`${ORIGIN}/?show-minutes=60`);
    await waitForState("ready", 60);
    const before = db.readings().length;

    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="error"]');
    assert.match(await text("#reading-result"), /The service answered:\s+401 Unauthorized/);
    assert.equal(await page.evaluate(() => localStorage.getItem("ambrel-write-token")), null);
    assert.equal(db.readings().length, before);

    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="done"]');
    assert.equal(db.readings().length, before + 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("ambrel-write-token")), "page-token-7");
    assert.equal(prompts.length, 2);
    assert.match(prompts[0], /write token/);

    await page.click("#take-reading");
    await page.waitForSelector('#reading-result[data-state="done"]');
    await eventually(() => db.readings().length === before + 2, 5000);
    assert.equal(db.readings().length, before + 2);
    assert.equal(prompts.length, 2, "the kept token is sent without asking");
    page.off("dialog", answer);
    await service.stop();
  });

  it("sent every request to the service and raised no script error", async () => {
    assert.deepEqual(guard.foreign, []);
    assert.deepEqual(guard.pageErrors, []);
    // The guard itself: a request to another origin is caught.
    await page.evaluate(() => fetch("http://localhost:9/elsewhere").catch(() => null));
    assert.deepEqual(guard.foreign, ["http://localhost:9/elsewhere"]);
  });
});
