// The explorer in a real browser: simrun serve on a free loopback port,
// Debian's Chromium headless, driven over the DevTools protocol. Opens the
// page, moves the slider of input block 282 and checks that the charts hold
// what the API gives for that value; pins a baseline and checks the
// difference view; leaves a screenshot in the build folder.
//
// node explorer_browser_test.cjs SIMRUN CHROMIUM SCREENSHOT.png
// (NODE_PATH names the node_modules that holds puppeteer-core.)
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const [simrun, chromium, screenshot] = process.argv.slice(2);
const blocks = [81, 33, 49, 25, 65];  // the page's charts at the start
let passed = 0, failed = 0;
let running = { server: null, browser: null };  // for the guard below

function check(ok, what) {
  if (ok) { passed += 1; console.log("ok   " + what); }
  else { failed += 1; console.log("FAIL " + what); }
}

function startServer(dir) {
  return new Promise((resolve, reject) => {
    const server = spawn(simrun, ["serve", "--port", "0"], { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    server.on("error", reject);
    server.on("exit", (code) => reject(new Error("simrun serve ended with status " + code + ": " + out)));
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (m) resolve({ server, url: m[0] });
    });
  });
}

async function api(url, body) {
  const res = await fetch(url + "api/run", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error("api/run: " + res.status + " " + (await res.text()));
  return res.json();
}

// The run's own lines of a chart that draws a baseline beside each.
const currentLines = (data) => data ? [data[0], ...data.slice(1).filter((_, i) => i % 2 === 0)] : null;

const value = (x) => (typeof x === "number" && Number.isFinite(x)) ? x : null;

// Whether a chart's data (time, then one line per element) is the answer's.
function sameAsAnswer(data, answer, block, transform = (v) => v) {
  const cols = answer.columns.map((c, i) => [c, i]).filter(([c]) => c.block === block).map(([, i]) => i);
  if (!data || data.length !== cols.length + 1) return false;
  if (data[0].length !== answer.time.length || data[0].some((t, r) => t !== answer.time[r])) return false;
  return cols.every((ci, k) => data[k + 1].every((v, r) => v === transform(value(answer.values[ci][r]), r, ci)));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "simrun-explorer-"));
  const { server, url } = await startServer(dir);
  running.server = server;
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + path.join(dir, "profile"),
    "--window-size=1440,1000"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, args, pipe: true, headless: false });
  running.browser = browser;
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.setViewport({ width: 1440, height: 1000 });
    await page.goto(url, { waitUntil: "load" });
    await page.evaluate(() => window.explorer.ready);
    await page.waitForFunction(() => window.explorer.state.runs >= 1 && !window.explorer.state.busy);
    const before = await page.evaluate(() => window.explorer.chartData(49));
    const start = await api(url, { columns: blocks });
    check(sameAsAnswer(before, start, 49), "chart 49 at the start holds the API's run of the scenario");

    // Move the slider as a user does: a click at 80% of its width.
    const slider = await page.$('.input[data-block="282"] input[data-role="block-slider"]');
    const box = await slider.boundingBox();
    const runs = await page.evaluate(() => window.explorer.state.runs);
    await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2);
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, runs);
    const shown = await page.$eval('.input[data-block="282"] input[type="number"]', (n) => +n.value);
    check(Number.isFinite(shown) && shown !== 0.25, `the number box of 282 follows the slider (${shown})`);
    const moved = await api(url, { scenario: { inputs: { 282: shown } }, columns: blocks });
    for (const block of blocks) {
      const data = await page.evaluate((b) => window.explorer.chartData(b), block);
      check(sameAsAnswer(data, moved, block), `chart ${block} holds the API's run with 282 = ${shown}`);
    }
    const after = await page.evaluate(() => window.explorer.chartData(49));
    check(JSON.stringify(after) !== JSON.stringify(before), "chart 49 changed when the slider moved");

    // Pin the run, move the slider again, and look at the difference.
    await page.click("#pin");
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, runs + 1);
    const pinnedRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, pinnedRuns);
    const lower = await page.$eval('.input[data-block="282"] input[type="number"]', (n) => +n.value);
    const now = await api(url, { scenario: { inputs: { 282: lower } }, columns: blocks });
    const withBase = await page.evaluate(() => window.explorer.chartData(33));
    check(withBase && withBase.length === 1 + 2 * 8, "chart 33 draws the baseline beside the run (16 lines)");
    const diffRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.click("#difference");
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, diffRuns);
    const diff = await page.evaluate(() => window.explorer.chartData(33));
    check(sameAsAnswer(diff, now, 33, (v, r, ci) => (v === null || value(moved.values[ci][r]) === null)
      ? null : v - value(moved.values[ci][r])), `chart 33 shows 282 = ${lower} less the pinned 282 = ${shown}`);
    await page.click("#difference");
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, diffRuns + 1);

    // A run setting that the server refuses is shown next to its control.
    const refusedRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.$eval("#run-dt", (el) => { el.value = "-1"; el.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => document.querySelector('#run-settings .error').textContent !== "");
    const message = await page.$eval("#run-settings .error", (el) => el.textContent);
    check(message.includes("[run] dt, the time step, must be a positive number, not -1"),
      "a negative dt is refused beside the run settings: " + message);
    await page.$eval("#run-dt", (el) => { el.value = "0.25"; el.dispatchEvent(new Event("change")); });
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, refusedRuns);

    // Back to the scenario, pinned as the baseline; then a step policy on
    // 282 from time 80, with its elements unfolded for the screenshot.
    const resetRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.click("#reset");
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, resetRuns);
    check(sameAsAnswer(currentLines(await page.evaluate(() => window.explorer.chartData(49))), start, 49),
      "Reset gives back the scenario's run (the baseline stays pinned)");
    const pinRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.click("#pin");
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, pinRuns);
    await page.click('.input[data-block="282"] .unfold');
    await page.click('.input[data-block="282"] .policy summary');
    await page.$eval('.input[data-block="282"] .policy-time', (el) => { el.value = "80"; el.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => !window.explorer.state.busy);
    const policyRuns = await page.evaluate(() => window.explorer.state.runs);
    await page.$eval('.input[data-block="282"] .policy-value', (el) => { el.value = "0.2"; el.dispatchEvent(new Event("change")); });
    await page.click('.input[data-block="282"] .policy-on');
    await page.waitForFunction((n) => window.explorer.state.runs > n && !window.explorer.state.busy, {}, policyRuns);
    const info = await (await fetch(url + "api/info")).json();
    const scenario282 = info.inputs.find((i) => i.block === 282).values;
    const policy = await api(url, { scenario: { inputs: { 282: { time: [0, 80], value: [scenario282, 0.2], interpolation: "step" } } },
      columns: blocks });
    const policyChart = await page.evaluate(() => window.explorer.chartData(33));
    check(sameAsAnswer(currentLines(policyChart), policy, 33), "chart 33 holds the API's run of 282 stepping to 0.2 at time 80");
    check(problems.length === 0, "the page raised no script error " + problems.join("; "));

    await page.evaluate(() => {
      const controls = document.getElementById("controls");
      controls.scrollTop = document.querySelector('.input[data-block="282"]').offsetTop - controls.offsetTop - 120;
    });
    console.log("     the page says: " + await page.$eval("#status", (el) => el.textContent));
    await page.screenshot({ path: screenshot });
    check(fs.statSync(screenshot).size > 10000, "the screenshot is in " + screenshot);
  } finally {
    await browser.close();
    server.removeAllListeners("exit");
    const stopped = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
    server.kill("SIGTERM");
    check((await stopped) === 0, "the server stopped cleanly on SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Bounded: a browser that hangs fails the test instead of the run.
const guard = setTimeout(() => {
  console.log("FAIL the browser test did not finish in 120 s");
  if (running.browser) running.browser.process()?.kill("SIGKILL");
  if (running.server) running.server.kill("SIGTERM");
  process.exit(1);
}, 120000);
main().then(() => {
  clearTimeout(guard);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}, (e) => {
  clearTimeout(guard);
  console.log("FAIL " + (e && e.stack || e));
  process.exit(1);
});
