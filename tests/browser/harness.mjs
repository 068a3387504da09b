// What the browser scripts share: a database of their own on the server that ./test started,
// the real service on port 8001 with the fixture sensor on PATH, and Debian's chromium with
// every request outside the service's origin refused and recorded. Node 18 or later.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const PORT = 8001;
export const ORIGIN = `http://127.0.0.1:${PORT}`;

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run this through ./test (tests/browser/run sets the ` +
      "browser's settings, ./test the AMBREL_DB_* ones)");
  }
  return value;
}

export const sourceDir = () => requiredEnv("AMBREL_SOURCE_DIR");
export const outDir = () => requiredEnv("AMBREL_BROWSER_OUT");

// Processes and databases to clean up however the script ends.
const cleanups = [];
export function atExit(action) {
  cleanups.push(action);
}
export async function cleanUp() {
  while (cleanups.length > 0) {
    try {
      await cleanups.pop()();
    } catch (error) {
      console.error(`cleanup: ${error.message}`);
    }
  }
}
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => cleanUp().finally(() => process.exit(130)));
}

const pad = (v, w = 2) => String(v).padStart(w, "0");

// A moment as the sensor writes it: the local clock, "YYYY-MM-DD HH:MM:SS".
export function localClock(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// A fresh database on the shared server, holding the table of db/schema.sql; dropped at exit.
// Statements go through the mariadb client, its password in an option file only we can read.
export class Database {
  constructor(label) {
    this.name = `ambrel_${label}_${process.pid}`;
    this.user = requiredEnv("AMBREL_DB_USER");
    this.password = requiredEnv("AMBREL_DB_PASSWORD");
    this.host = requiredEnv("AMBREL_DB_HOST");
    this.port = requiredEnv("AMBREL_DB_PORT");
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "ambrel-browser-"));
    this.options = path.join(this.dir, "client.cnf");
    fs.writeFileSync(this.options,
      `[client]\nuser=${this.user}\npassword="${this.password}"\nhost=${this.host}\n` +
      `port=${this.port}\nprotocol=tcp\n`, { mode: 0o600 });
    this.sql(`DROP DATABASE IF EXISTS \`${this.name}\`; CREATE DATABASE \`${this.name}\`;`, "");
    this.sql(fs.readFileSync(path.join(sourceDir(), "db/schema.sql"), "utf8"));
    atExit(() => this.drop());
  }

  // Runs statements; the rows of the last result as arrays of column texts.
  sql(text, database = this.name) {
    const args = [`--defaults-extra-file=${this.options}`, "--batch", "--skip-column-names"];
    if (database) args.push(database);
    const result = spawnSync("mariadb", args, { input: text, encoding: "utf8", maxBuffer: 1 << 28 });
    if (result.error) throw new Error(`cannot run the mariadb client: ${result.error.message}`);
    if (result.status !== 0) {
      throw new Error(`SQL failed (${result.stderr.trim()}): ${text.slice(0, 300)}`);
    }
    return result.stdout.split("\n").filter((line) => line !== "").map((line) => line.split("\t"));
  }

  // Stores readings {time: Date, temp, humidity, co2}, in batches.
  insert(readings) {
    for (let i = 0; i < readings.length; i += 5000) {
      const values = readings.slice(i, i + 5000).map((r) =>
        `('${localClock(r.time)}',${+r.temp},${+r.humidity},${+r.co2})`);
      this.sql(`INSERT INTO snapshots (time, temp, humidity, co2) VALUES ${values.join(",")};`);
    }
  }

  // Every row, oldest id first, as {id, time, temp, humidity, co2} with numbers.
  readings() {
    return this.sql("SELECT id, time, temp, humidity, co2 FROM snapshots ORDER BY id;")
      .map(([id, time, temp, humidity, co2]) => ({ id: +id, time, temp: +temp, humidity: +humidity, co2: +co2 }));
  }

  drop() {
    try {
      this.sql(`DROP DATABASE IF EXISTS \`${this.name}\`;`, "");
    } finally {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

function portAnswers() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port: PORT });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `condition` until it returns a true value or `timeoutMs` passes; its last value.
export async function eventually(condition, timeoutMs, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value || Date.now() > deadline) return value;
    await sleep(everyMs);
  }
}

// Starts the real binary in www/ on `db`, with the fixture sensor (tests/browser/sensor) on
// PATH keeping its state in `sensorDir` and the settings of `extraEnv`, and waits until port
// 8001 answers.
export async function startService(db, sensorDir, extraEnv = {}) {
  if (await portAnswers()) {
    throw new Error(`port ${PORT} is taken by another program: run the tests in a network ` +
      "namespace of their own");
  }
  const log = path.join(outDir(), "service.log");
  const out = fs.openSync(log, "w");
  const env = {
    ...process.env,
    PATH: `${path.join(sourceDir(), "tests/browser/sensor")}:${process.env.PATH}`,
    AMBREL_DB_USER: db.user, AMBREL_DB_PASSWORD: db.password, AMBREL_DB_HOST: db.host,
    AMBREL_DB_PORT: db.port, AMBREL_DB_NAME: db.name, AMBREL_FIXTURE_DIR: sensorDir,
    ...extraEnv,
  };
  delete env.AMBREL_DB_PASSWORD_FILE;
  const child = spawn(requiredEnv("AMBREL_BINARY"), [], {
    cwd: path.join(sourceDir(), "www"), env, stdio: ["ignore", out, out], detached: true,
  });
  fs.closeSync(out);
  let exited = null;
  const done = new Promise((resolve) => child.once("exit", (code, signal) => {
    exited = signal ? `signal ${signal}` : `status ${code}`;
    resolve();
  }));
  const service = {
    child,
    log,
    // Kills the service and the sensor script it may be running (its process group).
    async stop() {
      if (exited === null) {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch (error) {
          if (error.code !== "ESRCH") throw error;
        }
        await done;
      }
    },
  };
  atExit(() => service.stop());
  const up = await eventually(async () => exited !== null || (await portAnswers()), 20000);
  if (exited !== null || !up) {
    throw new Error(`the service ${exited ? `ended with ${exited}` : "did not listen within 20 s"}:\n` +
      fs.readFileSync(log, "utf8"));
  }
  return service;
}

// A TCP proxy on a loopback port of its own in front of `host`:`port`: stop() ends every
// connection and refuses new ones, as a stopped database does; start() listens again on the
// same port.
export async function startTcpProxy(host, port) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect({ host, port });
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
      socket.on("error", () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on("close", () => upstream.destroy());
    upstream.on("close", () => client.destroy());
  });
  const listen = (at) => new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(at, "127.0.0.1", () => resolve(server.address().port));
  });
  const proxy = {
    port: await listen(0),
    async start() {
      await listen(proxy.port);
    },
    async stop() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets) socket.destroy();
      await closed;
    },
  };
  atExit(() => (server.listening ? proxy.stop() : null));
  return proxy;
}

// Debian's chromium, headless. Playwright adds --no-sandbox itself where it must.
export async function launchBrowser() {
  const dir = requiredEnv("AMBREL_BROWSER_MODULES");
  const { chromium } = createRequire(path.join(dir, "package.json"))("playwright-core");
  const browser = await chromium.launch({
    executablePath: requiredEnv("AMBREL_CHROMIUM"),
    headless: true,
  });
  atExit(() => browser.close());
  return browser;
}

// A browser context whose requests may go to the service only: any other is aborted and
// recorded in `foreign`. Uncaught errors of the page's scripts go to `pageErrors`.
export async function guardedContext(browser, options = {}) {
  const context = await browser.newContext(options);
  const foreign = [];
  const pageErrors = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (new URL(url).origin === ORIGIN) return route.continue();
    foreign.push(url);
    return route.abort("blockedbyclient");
  });
  context.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(error.message)));
  return { context, foreign, pageErrors };
}
