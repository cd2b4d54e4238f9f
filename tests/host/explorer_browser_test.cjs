// The explorer in a real browser: simrun serve on a free loopback port,
// Debian's Chromium headless, driven over the DevTools protocol. Uses the
// page as a modeller does (the mouse, the keyboard, a phone's width) and
// checks that every chart holds what the API gives for the settings the
// page shows: a slider moved, a pinned baseline on another time grid, a
// step policy over the scenario's own series, a run that turns NaN, the
// server busy, stopped and started again; then the accessibility tree.
// Leaves a screenshot of each state at three window sizes in the output
// folder.
//
// node explorer_browser_test.cjs SIMRUN CHROMIUM OUTPUT_FOLDER
// (NODE_PATH names the node_modules that holds puppeteer-core.)
"use strict";

const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const [simrun, chromium, shots] = process.argv.slice(2);
const blocks = [81, 33, 49, 25, 65];  // the page's charts at the start
const sizes = [[1440, 900], [1024, 768], [390, 844]];
let passed = 0, failed = 0;
const running = { servers: new Set(), browser: null };  // for the guard below

function check(ok, what) {
  if (ok) { passed += 1; console.log("ok   " + what); }
  else { failed += 1; console.log("FAIL " + what); }
}

function startServer(dir, args = []) {
  return new Promise((resolve, reject) => {
    const server = spawn(simrun, ["serve", ...args], { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    server.on("error", reject);
    server.on("exit", (code) => reject(new Error("simrun serve ended with status " + code + ": " + out)));
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { running.servers.add(server); resolve({ server, url: m[0], port: m[1] }); }
    });
  });
}

async function stopServer(server) {
  server.removeAllListeners("exit");
  const stopped = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
  server.kill("SIGTERM");
  const code = await stopped;
  running.servers.delete(server);
  return code;
}

async function api(url, body) {
  const res = await fetch(url + "api/run", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error("api/run: " + res.status + " " + (await res.text()));
  return res.json();
}

// The run's own lines of a chart that draws a baseline beside each.
const currentLines = (data) => data ? [data[0], ...data.slice(1).filter((_, i) => i % 2 === 0)] : null;
const baselineLines = (data) => data ? [data[0], ...data.slice(1).filter((_, i) => i % 2 === 1)] : null;

const value = (x) => (typeof x === "number" && Number.isFinite(x)) ? x : null;
const columnsOf = (answer, block) => answer.columns.map((c, i) => [c, i]).filter(([c]) => c.block === block).map(([, i]) => i);

// Whether a chart's data (time, then one line per element) is the answer's.
function sameAsAnswer(data, answer, block, transform = (v) => v) {
  const cols = columnsOf(answer, block);
  if (!data || data.length !== cols.length + 1) return false;
  if (data[0].length !== answer.time.length || data[0].some((t, r) => t !== answer.time[r])) return false;
  return cols.every((ci, k) => data[k + 1].every((v, r) => v === transform(value(answer.values[ci][r]), r, ci)));
}

// Whether the lines of a chart, on its own time axis, are the answer's at
// each of the answer's times (and hold no value at any other time).
function onItsOwnTimes(data, answer, block) {
  const cols = columnsOf(answer, block);
  if (!data || data.length !== cols.length + 1) return false;
  const row = new Map(answer.time.map((t, r) => [t, r]));
  if (answer.time.some((t) => !data[0].includes(t))) return false;
  return cols.every((ci, k) => data[0].every((t, i) => {
    const r = row.get(t);
    return r === undefined ? data[k + 1][i] === null : data[k + 1][i] === value(answer.values[ci][r]);
  }));
}

const runsNow = (page) => page.evaluate(() => window.explorer.state.runs);
const settled = (page, n) => page.waitForFunction((k) => window.explorer.state.runs > k && !window.explorer.state.busy, {}, n);

// Sets a text box as a user does: types the value and leaves the box.
async function typeInto(page, selector, text) {
  await page.$eval(selector, (el) => { el.value = ""; el.focus(); });
  await page.keyboard.type(text);
  await page.keyboard.press("Tab");
}

async function typeAndRun(page, selector, text) {
  const n = await runsNow(page);
  await typeInto(page, selector, text);
  await settled(page, n);
}

// The page at each window size, into the output folder as STATE-WxH.png,
// scrolled to show `what` (a selector) where the state is about a control.
async function screenshots(page, state, what = null) {
  for (const [width, height] of sizes) {
    await page.setViewport({ width, height });
    await page.evaluate((sel) => new Promise((r) => requestAnimationFrame(() => {
      window.scrollTo(0, 0);
      if (sel) document.querySelector(sel).scrollIntoView({ block: "nearest" });
      requestAnimationFrame(r);
    })), what);
    await page.screenshot({ path: path.join(shots, `${state}-${width}x${height}.png`) });
  }
  await page.setViewport({ width: 1440, height: 900 });
}

async function openPage(browser, url, problems) {
  const page = await browser.newPage();
  page.on("pageerror", (e) => problems.push(e.message));
  // The browser's own line for each failed request: the refusals, the busy
  // server and the stopped one are provoked below; anything else (a 404)
  // is a fault.
  page.on("console", (m) => {
    const text = m.text();
    if (m.type() === "error" && !/^Failed to load resource: (net::ERR_CONNECTION_REFUSED|the server responded with a status of (400|429))/.test(text))
      problems.push(text);
  });
  await page.setViewport({ width: 1440, height: 900 });
  await page.goto(url, { waitUntil: "load" });
  await page.evaluate(() => window.explorer.ready);
  await page.waitForFunction(() => window.explorer.state.runs >= 1 && !window.explorer.state.busy);
  return page;
}

// Every control in the accessibility tree, as a screen reader lists them.
function controls(node, out = []) {
  const roles = ["button", "checkbox", "slider", "textbox", "combobox", "link", "spinbutton", "switch", "DisclosureTriangle"];
  if (roles.includes(node.role)) out.push(node);
  for (const child of node.children || []) controls(child, out);
  return out;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "simrun-explorer-"));
  fs.mkdirSync(shots, { recursive: true });
  // A scenario whose inputs 282 and 97 change over time (in steps and
  // linearly), and a unit for level 49.
  fs.writeFileSync(path.join(dir, "series.toml"), 'title = "282 steps down at day 60"\n[inputs]\n' +
    '282 = { time = [0, 60], value = [0.4, 0.2] }\n97 = { time = [0, 100], value = [1.5, 1.2], interpolation = "linear" }\n' +
    '[units]\ntime = "days"\n49 = "people"\n');
  let { server, url, port } = await startServer(dir, ["--port", "0"]);
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + path.join(dir, "profile"),
    "--window-size=1440,900"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, args, pipe: true, headless: false });
  running.browser = browser;
  try {
    const problems = [];
    const page = await openPage(browser, url, problems);

    await screenshots(page, "start");
    // The first tab stop skips to the charts.
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement.textContent) === "Skip to the charts", "the first tab stop is the skip link");
    await page.keyboard.press("Enter");
    check(await page.evaluate(() => document.activeElement.id) === "results", "the skip link moves the focus to the charts");

    const before = await page.evaluate(() => window.explorer.chartData(49));
    const start = await api(url, { columns: blocks });
    check(sameAsAnswer(before, start, 49), "chart 49 at the start holds the API's run of the scenario");
    check((await page.evaluate(() => window.explorer.chartAxes(49)))[0] === "time",
      "with no [units] time in the scenario the time axis is plain time");

    // Move the slider as a user does: a click at 80% of its width.
    const slider = await page.$('.input[data-block="282"] input[data-role="block-slider"]');
    await slider.scrollIntoView();
    let box = await slider.boundingBox();
    let runs = await runsNow(page);
    await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2);
    await settled(page, runs);
    const shown = await page.$eval("#in-282-number", (n) => +n.value);
    check(Number.isFinite(shown) && shown !== 0.25, `the number box of 282 follows the slider (${shown})`);
    const moved = await api(url, { scenario: { inputs: { 282: shown } }, columns: blocks });
    for (const block of blocks) {
      const data = await page.evaluate((b) => window.explorer.chartData(b), block);
      check(sameAsAnswer(data, moved, block), `chart ${block} holds the API's run with 282 = ${shown}`);
    }
    const after = await page.evaluate(() => window.explorer.chartData(49));
    check(JSON.stringify(after) !== JSON.stringify(before), "chart 49 changed when the slider moved");

    // Pin the run, move the slider again, and look at the difference.
    runs = await runsNow(page);
    await page.click("#pin");
    await settled(page, runs);
    runs = await runsNow(page);
    box = await slider.boundingBox();
    await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
    await settled(page, runs);
    const lower = await page.$eval("#in-282-number", (n) => +n.value);
    const now = await api(url, { scenario: { inputs: { 282: lower } }, columns: blocks });
    const withBase = await page.evaluate(() => window.explorer.chartData(33));
    check(withBase && withBase.length === 1 + 2 * 8, "chart 33 draws the baseline beside the run (16 lines)");
    runs = await runsNow(page);
    await page.click("#difference");
    await settled(page, runs);
    const diff = await page.evaluate(() => window.explorer.chartData(33));
    check(sameAsAnswer(diff, now, 33, (v, r, ci) => (v === null || value(moved.values[ci][r]) === null)
      ? null : v - value(moved.values[ci][r])), `chart 33 shows 282 = ${lower} less the pinned 282 = ${shown}`);
    await screenshots(page, "difference");

    // A baseline on another time grid: pinned at dt 0.25, the run at dt 1.
    // The baseline stays on its own times; the difference is taken at the
    // times both runs have.
    await typeAndRun(page, "#run-dt", "1");
    const coarse = await api(url, { scenario: { run: { dt: 1 }, inputs: { 282: lower } }, columns: blocks });
    const fine = moved;
    const shared = coarse.time.filter((t) => fine.time.includes(t));
    const diffCoarse = await page.evaluate(() => window.explorer.chartData(49));
    const wanted = columnsOf(coarse, 49).map((ci) => shared.map((t) =>
      value(coarse.values[ci][coarse.time.indexOf(t)]) - value(fine.values[ci][fine.time.indexOf(t)])));
    check(diffCoarse && JSON.stringify(diffCoarse[0]) === JSON.stringify(shared) &&
      wanted.every((line, k) => line.every((v, r) => diffCoarse[k + 1][r] === v)),
      `with dt 1 against the baseline's dt 0.25, chart 49 is their difference at the ${shared.length} times both have`);
    check((await page.$eval("#difference-why", (el) => el.textContent)).includes(`${shared.length} times`),
      "the page says the difference is taken at the times both runs have");
    await screenshots(page, "difference-other-grid");
    runs = await runsNow(page);
    await page.click("#difference");
    await settled(page, runs);
    const overlay = await page.evaluate(() => window.explorer.chartData(49));
    check(onItsOwnTimes(currentLines(overlay), coarse, 49) && onItsOwnTimes(baselineLines(overlay), fine, 49),
      "with dt 1 against dt 0.25, the run and the baseline are each drawn on their own times");
    await typeAndRun(page, "#run-dt", "0.25");

    // A run setting that the server refuses is shown next to its control.
    await page.$eval("#run-dt", (el) => { el.value = "-1"; el.dispatchEvent(new Event("change")); });
    await page.waitForFunction(() => document.querySelector("#run-error").textContent !== "");
    const message = await page.$eval("#run-error", (el) => el.textContent);
    check(message.includes("[run] dt, the time step, must be a positive number, not -1"),
      "a negative dt is refused beside the run settings: " + message);
    check(await page.$eval("#run-dt", (el) => el.getAttribute("aria-invalid")) === "true" &&
      (await page.$eval("#status", (el) => el.textContent)).includes("must be a positive number"),
      "the refused dt is marked invalid and the status says why");
    await screenshots(page, "refused-dt", "#run-error");
    await typeAndRun(page, "#run-dt", "0.25");

    // A number out of range is said to be so, and nothing is sent.
    runs = await runsNow(page);
    await typeInto(page, "#in-97-number", "1e400");
    await page.waitForFunction(() => document.querySelector("#in-97-error").textContent !== "");
    const range = await page.$eval("#in-97-error", (el) => el.textContent);
    check(range.includes("1e400 is out of range") && await page.$eval("#in-97-number", (el) => el.getAttribute("aria-invalid")) === "true",
      "1e400 in the box of 97 is out of range, beside the box: " + range);
    check(await runsNow(page) === runs && await page.evaluate(() => window.explorer.state.stale), "with 1e400 no run is sent and the charts are out of date");
    await screenshots(page, "out-of-range", "#in-97-error");
    await typeAndRun(page, "#in-97-number", "1.5");

    // A divisor at 0: every value NaN from the second row, and the page
    // says which block became NaN and when. Its slider starts above 0.
    check(await page.$eval('.input[data-block="258"] input[type="range"]', (el) => +el.min > 0),
      "the slider of the divisor 258 starts above 0");
    await typeAndRun(page, "#in-258-number", "0");
    const warning = await page.$eval("#warnings", (el) => el.textContent);
    check(warning.includes("became NaN at time 0.25"), "a run that turns NaN shows the server's warning: " + warning);
    check((await page.$eval('.chart[data-block="33"] .chart-note', (el) => el.textContent)).includes("not a number from time 0.25"),
      "chart 33 says its values are not numbers from time 0.25");
    await screenshots(page, "nan-run");
    await typeAndRun(page, "#in-258-number", "5");
    check(await page.$eval("#warnings", (el) => el.textContent) === "", "the warning goes with the run that had it");

    // The server busy (429, once): the page tries again and ends on the run
    // of what it shows.
    await page.setRequestInterception(true);
    let refused = 0;
    const busy = (req) => {
      if (refused === 0 && req.url().endsWith("/api/run")) {
        refused += 1;
        req.respond({ status: 429, contentType: "application/json",
          body: JSON.stringify({ error: "the server is running 4 runs already; send the request again when one has finished", field: "" }) });
      } else req.continue();
    };
    page.on("request", busy);
    await typeAndRun(page, "#in-282-number", "0.45");
    page.off("request", busy);
    await page.setRequestInterception(false);
    const busyRun = await api(url, { scenario: { inputs: { 282: 0.45 } }, columns: blocks });
    check(refused === 1 && sameAsAnswer(currentLines(await page.evaluate(() => window.explorer.chartData(33))), busyRun, 33),
      "after a 429 the page tries again and chart 33 holds the run of 282 = 0.45");

    // Back to the scenario, pinned as the baseline; then a step policy on
    // 282 from time 80, with its elements unfolded.
    runs = await runsNow(page);
    await page.click("#reset");
    await settled(page, runs);
    check(sameAsAnswer(currentLines(await page.evaluate(() => window.explorer.chartData(49))), start, 49),
      "Reset gives back the scenario's run (the baseline stays pinned)");
    runs = await runsNow(page);
    await page.click("#pin");
    await settled(page, runs);
    await page.click('.input[data-block="282"] .unfold');
    await page.click('.input[data-block="282"] .policy summary');
    await typeInto(page, "#in-282-policy-time", "80");
    await page.waitForFunction(() => !window.explorer.state.busy);
    await typeInto(page, "#in-282-policy-value", "0.2");
    await page.waitForFunction(() => !window.explorer.state.busy);
    runs = await runsNow(page);
    await page.click("#in-282-policy-on");
    await settled(page, runs);
    const info = await (await fetch(url + "api/info")).json();
    const scenario282 = info.inputs.find((i) => i.block === 282).values;
    const policy = await api(url, { scenario: { inputs: { 282: { time: [0, 80], value: [scenario282, 0.2], interpolation: "step" } } },
      columns: blocks });
    check(sameAsAnswer(currentLines(await page.evaluate(() => window.explorer.chartData(33))), policy, 33),
      "chart 33 holds the API's run of 282 stepping to 0.2 at time 80");
    await screenshots(page, "policy", '.input[data-block="282"] .policy');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(shots, "explorer.png") });
    await page.click('.input[data-block="282"] .policy summary');
    check(await page.$eval('.input[data-block="282"] .badge', (el) => !el.hidden && el.textContent === "0.2 from 80"),
      "with its fold closed, the policy shows as a badge: 0.2 from 80");

    // The legend from the keyboard: Enter hides an element's line (and its
    // baseline's), Enter again shows it.
    const legendNames = await page.$$eval('.chart[data-block="49"] .u-legend .u-series',
      (rows) => rows.filter((r) => r.style.display !== "none").map((r) => r.textContent.trim()));
    check(JSON.stringify(legendNames) === JSON.stringify(["0", "1", "2", "3", "4", "5", "6", "7"]),
      "the legend of chart 49 beside its baseline names the eight elements once each: " + legendNames.join(", "));
    const legendRow = '.chart[data-block="49"] .u-legend .u-series[tabindex="0"]';
    await page.focus(legendRow);
    await page.keyboard.press("Enter");
    const hidden = await page.$eval(legendRow, (el) => el.getAttribute("aria-pressed") === "false" && el.classList.contains("u-off"));
    await page.keyboard.press("Enter");
    check(hidden && await page.$eval(legendRow, (el) => el.getAttribute("aria-pressed") === "true"),
      "a legend entry of chart 49 is reached and toggled from the keyboard");

    // The accessibility tree: every control has a name, and no two share one.
    const tree = await page.accessibility.snapshot({ interestingOnly: true });
    const all = controls(tree);
    const nameless = all.filter((n) => !n.name || !n.name.trim());
    check(all.length > 0 && nameless.length === 0, "every control in the accessibility tree has a name" +
      (nameless.length ? ": " + nameless.slice(0, 5).map((n) => n.role).join(", ") : ""));
    const seen = new Map();
    for (const n of all) seen.set(`${n.role}:${n.name}`, (seen.get(`${n.role}:${n.name}`) || 0) + 1);
    const twice = [...seen].filter(([, k]) => k > 1).map(([name]) => name);
    check(twice.length === 0, "no two controls share a name" + (twice.length ? ": " + twice.slice(0, 5).join("; ") : ""));
    const slider282 = all.find((n) => n.role === "slider" && n.name.startsWith("input 282,"));
    check(slider282 && slider282.name.includes("factor of the flow 193"), "the slider of 282 says what the input does: " + (slider282 && slider282.name));

    // A phone: one column, charts first, nothing wider than the screen.
    await page.setViewport({ width: 390, height: 844 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const phone = await page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      chart: document.querySelector(".chart").getBoundingClientRect().toJSON(),
    }));
    check(phone.width <= 390, `at 390 px the page is ${phone.width} px wide`);
    check(phone.chart.top < 844 && phone.chart.right <= 390, `at 390 px the first chart starts on screen (top ${Math.round(phone.chart.top)} px)`);
    await page.setViewport({ width: 1440, height: 900 });

    // The server stopped mid-session: the page says so and marks the
    // charts; started again on the same port, it runs the latest settings.
    check(await stopServer(server) === 0, "the server stopped cleanly on SIGTERM");
    await typeInto(page, "#in-282-number", "0.5");
    await page.waitForFunction(() => window.explorer.state.offline);
    check((await page.$eval("#status", (el) => el.textContent)).includes("Cannot reach the server") &&
      await page.$$eval(".chart", (els) => els.every((el) => el.classList.contains("stale"))),
      "with the server stopped, the status says it cannot be reached and the charts are out of date");
    await typeInto(page, "#in-282-number", "0.55");
    await screenshots(page, "server-unreachable");
    ({ server } = await startServer(dir, ["--port", port]));
    await page.waitForFunction(() => !window.explorer.state.offline && !window.explorer.state.busy, { timeout: 20000 });
    const latest = await api(url, { scenario: { inputs: { 282: { time: [0, 80], value: [0.55, 0.2] } } }, columns: blocks });
    check(sameAsAnswer(currentLines(await page.evaluate(() => window.explorer.chartData(33))), latest, 33) &&
      !await page.evaluate(() => window.explorer.state.stale), "started again, the server runs the latest settings (282 = 0.55, the policy 0.2 from 80 over it)");

    // The settings as a scenario file, and the command line that reruns
    // them to the page's CSV byte for byte.
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
    await page.click("#download-toml");
    await page.waitForFunction(() => document.querySelector("#rerun").textContent.includes("simrun"));
    const command = await page.$eval("#rerun code", (el) => el.textContent);
    check(command === "simrun --scenario explorer-scenario.toml --columns 81,33,49,25,65 --output explorer-run.csv",
      "the page gives the command that reruns the scenario: " + command);
    const wait = async (file) => { for (let i = 0; i < 400 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50)); };
    await wait(path.join(dir, "explorer-scenario.toml"));
    const csv = await (await fetch(url + "api/run", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ...await page.evaluate(() => window.explorer.state.lastRequest), format: "csv" }) })).text();
    const rerun = spawnSync(simrun, command.split(" ").slice(1).map((a) => a === "explorer-run.csv" ? "rerun.csv" : a), { cwd: dir });
    check(rerun.status === 0 && fs.readFileSync(path.join(dir, "rerun.csv"), "utf8") === csv,
      "the downloaded scenario rerun with that command writes the page's CSV byte for byte");

    // A CSV with no charts is refused in the page's words.
    for (const b of blocks) await page.click(`.chart[data-block="${b}"] .close`);
    // Closing a chart reruns the scenario, and a run that ends clears the
    // messages: the runs the closes started end first (on a loaded machine a
    // run can still be under way when the click comes).
    await page.waitForFunction(() => !window.explorer.state.busy, { timeout: 20000 });
    await page.click("#download-csv");
    // (The message comes once the page has handled the click: waited for, on a loaded machine too.)
    await page.waitForFunction(() => document.querySelector("#message").textContent.includes("Add a chart first"),
      { timeout: 15000 }).catch(() => {});
    check((await page.$eval("#message", (el) => el.textContent)).includes("Add a chart first"),
      "a CSV with no charts says to add a chart first");
    check(problems.length === 0, "the page raised no script or console error " + problems.join("; "));
    await page.close();

    // A policy laid over the scenario's own series: 282 is 0.4, 0.2 from
    // day 60 (series.toml), and the page's step policy sets 0.1 from 200.
    const b = await startServer(dir, ["--port", "0", "--scenario", "series.toml"]);
    const problemsB = [];
    const pageB = await openPage(browser, b.url, problemsB);
    const note = await pageB.$eval('.input[data-block="282"] .series-note', (el) => el.textContent);
    check(note.includes("from 0: 0.4; from 60: 0.2"), "the page shows that 282 changes over time: " + note);
    await pageB.click('.input[data-block="282"] .policy summary');
    await typeInto(pageB, "#in-282-policy-time", "200");
    await typeInto(pageB, "#in-282-policy-value", "0.1");
    await pageB.waitForFunction(() => !window.explorer.state.busy);
    runs = await runsNow(pageB);
    await pageB.click("#in-282-policy-on");
    await settled(pageB, runs);
    const over = await api(b.url, { scenario: { inputs: { 282: { time: [0, 60, 200], value: [0.4, 0.2, 0.1] } } }, columns: blocks });
    for (const block of [33, 49])
      check(sameAsAnswer(await pageB.evaluate((k) => window.explorer.chartData(k), block), over, block),
        `chart ${block} keeps the scenario's step at 60 under the policy 0.1 from 200`);
    // A step policy cannot be laid over a linear series: said beside it,
    // and nothing is run until it is off.
    await pageB.click('.input[data-block="97"] .policy summary');
    await typeAndRun(pageB, "#in-97-policy-value", "1");
    runs = await runsNow(pageB);
    await pageB.click("#in-97-policy-on");
    await pageB.waitForFunction(() => document.querySelector("#in-97-error").textContent !== "");
    check((await pageB.$eval("#in-97-error", (el) => el.textContent)).includes("changes 97 linearly over time") &&
      await runsNow(pageB) === runs && (await pageB.$eval("#status", (el) => el.textContent)).includes("linearly"),
      "a step policy over the scenario's linear series of 97 is refused beside it, and nothing runs");
    await pageB.click("#in-97-policy-on");
    await settled(pageB, runs);
    check(sameAsAnswer(await pageB.evaluate(() => window.explorer.chartData(33)), over, 33) &&
      await pageB.$eval("#in-97-error", (el) => el.textContent) === "", "with that policy off again, the run is the scenario's with 282's policy");
    const axes = await pageB.evaluate(() => window.explorer.chartAxes(49));
    check(JSON.stringify(axes) === JSON.stringify(["time (days)", "V49 (people)"]),
      "chart 49's axes are the time in days and V49 in the scenario's unit: " + JSON.stringify(axes));
    await screenshots(pageB, "policy-over-series", '.input[data-block="282"] .policy');
    check(problemsB.length === 0, "the second page raised no script or console error " + problemsB.join("; "));
    await pageB.close();
    check(await stopServer(b.server) === 0, "the second server stopped cleanly on SIGTERM");
  } finally {
    await browser.close();
    for (const s of [...running.servers]) await stopServer(s);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Bounded: a browser that hangs fails the test instead of the run.
const guard = setTimeout(() => {
  console.log("FAIL the browser test did not finish in 150 s");
  if (running.browser) running.browser.process()?.kill("SIGKILL");
  for (const s of running.servers) s.kill("SIGTERM");
  process.exit(1);
}, 150000);
main().then(() => {
  clearTimeout(guard);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}, (e) => {
  clearTimeout(guard);
  console.log("FAIL " + (e && e.stack || e));
  process.exit(1);
});
