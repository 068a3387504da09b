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
  startService,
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

// The ids in the CSV download of the shown range.
async function downloadedIds() {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-csv")]);
  const lines = fs.readFileSync(await download.path(), "utf8").split("\r\n");
  assert.equal(lines[0], "id,time,temp,humidity,co2");
  assert.equal(lines.at(-1), "");
  return lines.slice(1, -1).map((line) => +line.split(",")[0]);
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
    assert.deepEqual((await downloadedIds()).sort((a, b) => a - b), expected.map((r) => r.id));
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
    const dayIds = new Set(await downloadedIds());
    for (const id of [...dayOnly, ...hourIds]) assert.ok(dayIds.has(id), `reading ${id} missing in 24 h`);
    for (const id of older) assert.ok(!dayIds.has(id), `reading ${id} older than a day is shown`);
    await assertChartsDrawn();
    await page.screenshot({ path: path.join(outDir(), "charts.png"), fullPage: true });

    await page.click('#ranges button[data-minutes="60"]');
    await waitForState("ready", 60);
    assert.equal(addressMinutes(), "60");
    await assertRangePressed(60);
    assert.deepEqual(new Set(await downloadedIds()), new Set(expectedRows(60, (await pageData()).lastId).map((r) => r.id)));

    await page.goBack();
    await waitForState("ready", 1440);
    assert.equal(addressMinutes(), "1440");
    await assertRangePressed(1440);
    assert.equal((await pageData()).points, day.points);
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
    assert.deepEqual(phone.foreign, []);
    assert.deepEqual(phone.pageErrors, []);
    await phone.context.close();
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

  it("shows a firing alert in a banner and its threshold as a dashed line", async () => {
    // The test's sensor reads 1200 ppm and more.
    service = await startService(db, sensorDir, { AMBREL_ALERTS: "co2 > 1000; temp < 5" });
    let shown = false;
    for (let i = 0; i < 8 && !shown; i++) {
      await page.goto(`${ORIGIN}/?show-minutes=60`);
      await waitForState("ready", 60);
      shown = await eventually(() => page.locator("#alerts").isVisible(), 2000);
    }
    assert.ok(shown, "no alert banner");
    assert.match(await text("#alerts"), /^Alert: co2 > 1000 \(since \d\d:\d\d\)$/);
    // The temperature's line lies far below the readings, outside the drawn range.
    assert.deepEqual(await page.evaluate(() => window.ambrelCharts.thresholds()),
      [{ key: "co2", drawn: 1 }, { key: "temp", drawn: 0 }, { key: "humidity", drawn: 0 }]);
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
