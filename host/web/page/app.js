// The SIM explorer: a slider and a number box per input block (or per
// element, unfolded), a step policy per input, run settings, and charts of
// chosen blocks that follow every change. Every run is the server's
// (POST /api/run); the page only says what differs from the scenario.
"use strict";

const explorer = (() => {
  const E = 8;  // elements per block
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];
  // The time axis, with the unit the scenario's [units] time gives.
  const timeLabel = () => (info && info.scenario.time_unit ? `time (${info.scenario.time_unit})` : "time");

  let info = null;
  // What differs from the scenario.
  const changed = { run: {}, inputs: new Map(), policies: new Map() };
  let chartBlocks = [];
  const charts = new Map();     // block -> { plot, element, key }
  let baseline = null;          // { scenario, key, data: answer for the charted blocks or null }
  let inFlight = false, pending = false, retryTimer = null, busyTries = 0, offlineTries = 0;
  const state = { runs: 0, busy: false, offline: false, stale: false, lastRequest: null, lastAnswer: null };
  // Values typed that the page cannot send: control id -> { message, box }.
  const localErrors = new Map();
  const firstLocalError = () => localErrors.values().next().value.message;

  const $ = (id) => document.getElementById(id);
  const fmt = (v) => (v === null || v === undefined) ? "" : String(Number(Number(v).toPrecision(6)));
  const num = (x) => typeof x === "number" ? x : (x === "inf" ? Infinity : x === "-inf" ? -Infinity : NaN);
  const finiteOrNull = (x) => { const v = num(x); return Number.isFinite(v) ? v : null; };
  const runStart = () => info.scenario.run.start;

  // A number as typed: a decimal number, or why it is none.
  const decimal = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
  function parseNumber(text) {
    const t = text.trim();
    if (t === "") return { empty: true };
    if (!decimal.test(t)) return { error: `"${t}" is not a number` + (/^[+-]?\d*,\d+$/.test(t) ? " (write a decimal point, not a comma)" : "") };
    const v = Number(t);
    if (!Number.isFinite(v)) return { error: `${t} is out of range: numbers go up to about 1.8e308` };
    return { value: v };
  }

  // ---- The request -----------------------------------------------------------

  function currentScenario() {
    const scenario = {};
    if (Object.keys(changed.run).length) scenario.run = { ...changed.run };
    const inputs = {};
    for (const [block, v] of changed.inputs) inputs[String(block)] = v;
    for (const [block, p] of changed.policies) Object.assign(inputs, policyInputs(inputByBlock(block), p, inputs[String(block)]));
    if (Object.keys(inputs).length) scenario.inputs = inputs;
    return scenario;
  }

  // A step policy (from time T the value V) laid over what the input has:
  // the value set on the page, or the scenario's value or series, as they
  // are before T.
  function policyInputs(input, p, set) {
    const start = runStart(), at = Math.max(p.time, start);
    const block = input.block;
    const fromConstant = (c) => at > start
      ? { time: [start, at], value: [c, p.value], interpolation: "step" }
      : { time: [start], value: [p.value], interpolation: "step" };
    const series = set === undefined ? input.series : {};
    if (!Object.keys(series).length) {
      const before = set !== undefined ? set : valuesOf(input);
      // An unset pulse divisor is the time step.
      const first = before === null ? (changed.run.dt ?? info.scenario.run.dt) : before;
      return { [String(block)]: fromConstant(first) };
    }
    // The scenario gives some element a series: each element's own.
    const out = {};
    for (let e = 0; e < input.width; ++e) {
      const key = input.width > 1 ? `${block}[${e}]` : String(block);
      const s = series[String(e)];
      if (!s) { out[key] = fromConstant(num(input.values[e])); continue; }
      const time = [], value = [];
      s.time.forEach((t, i) => { if (num(t) < at) { time.push(num(t)); value.push(num(s.value[i])); } });
      if (!time.length) { out[key] = fromConstant(num(s.value[0])); continue; }
      out[key] = { time: [...time, at], value: [...value, p.value], interpolation: "step" };
    }
    return out;
  }

  // Why a policy cannot be laid over the input, or "".
  function policyRefusal(input) {
    if (changed.inputs.has(input.block)) return "";
    const linear = Object.values(input.series).some((s) => s.interpolation !== "step");
    return linear ? `the scenario changes ${input.block} linearly over time; a step policy can only be laid over values that step` : "";
  }

  function inputByBlock(block) { return info.inputs.find((i) => i.block === block); }

  // The values in force: the change, or the scenario's (one number when all
  // elements agree).
  function valuesOf(input) {
    const v = changed.inputs.get(input.block);
    if (v !== undefined) return v;
    const values = input.values.map((x) => x === null ? null : num(x));
    if (values.every((x) => x === values[0])) return values[0];
    return values;
  }

  // A failed request: what the server said (status, message, field), or
  // that it could not be reached (status 0).
  class RequestError extends Error {
    constructor(status, message, field) { super(message); this.status = status; this.field = field || ""; }
  }

  async function post(path, body) {
    let res;
    try {
      res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    } catch (e) {
      throw new RequestError(0, "cannot reach the server");
    }
    if (!res.ok) {
      let problem = { error: "the server answered HTTP " + res.status, field: "" };
      try { problem = await res.json(); } catch (e) { /* keep the status */ }
      throw new RequestError(res.status, problem.error, problem.field);
    }
    return res;
  }

  // ---- Running ---------------------------------------------------------------

  const setBusy = () => { state.busy = inFlight || pending || retryTimer !== null; };

  function schedule() {
    if (retryTimer !== null) { clearTimeout(retryTimer); retryTimer = null; }
    if (inFlight) { pending = true; setBusy(); return; }
    runNow();
  }

  function retryLater(ms) {
    retryTimer = setTimeout(() => { retryTimer = null; schedule(); }, ms);
    setBusy();
  }

  async function runNow() {
    inFlight = true;
    pending = false;
    setBusy();
    if (localErrors.size) {
      // A value that cannot be sent: the charts show the last run.
      inFlight = false;
      setStale(true);
      setStatus(`The charts show the last run until this is put right: ${firstLocalError()}`);
      setBusy();
      return;
    }
    const request = { scenario: currentScenario(), columns: chartBlocks.slice() };
    const began = performance.now();
    try {
      if (!chartBlocks.length) { clearErrors(); setStatus("No charts: add a block above."); return; }
      const answer = await (await post("/api/run", request)).json();
      let base = null;
      if (baseline) base = await baselineFor(request.columns);
      clearErrors();
      busyTries = 0;
      offlineTries = 0;
      state.offline = false;
      state.runs += 1;
      state.lastRequest = request;
      state.lastAnswer = answer;
      draw(answer, base);
      setStale(false);
      const ms = Math.round(performance.now() - began);
      showWarnings(answer.warnings);
      setStatus(`${answer.steps} steps, ${answer.time.length} rows, ${ms} ms` +
        (answer.warnings.length ? ` · ${answer.warnings.length === 1 ? "a warning" : answer.warnings.length + " warnings"}: the results are not all numbers to use` : ""));
    } catch (e) {
      if (!(e instanceof RequestError)) throw e;
      setStale(true);
      if (e.status === 0) {
        // Try again with the latest settings until the server answers.
        state.offline = true;
        offlineTries += 1;
        setStatus("Cannot reach the server: the charts show the last run and are out of date. Trying again…");
        if (!pending) retryLater(Math.min(5000, 1000 * offlineTries));
      } else if (e.status === 429) {
        busyTries += 1;
        setStatus("The server is busy with other runs: trying again…");
        if (!pending) retryLater(Math.min(2000, 100 * busyTries));
      } else {
        clearErrors();
        const where = showError(e.field, e.message);
        setStatus(`The run was refused${where ? ` (${where})` : ""}: ${e.message}. The charts show the last run.`);
      }
    } finally {
      inFlight = false;
      setBusy();
      if (pending) schedule();
    }
  }

  async function baselineFor(columns) {
    const key = columns.join(",");
    if (baseline.key !== key) {
      baseline.data = await (await post("/api/run", { scenario: baseline.scenario, columns })).json();
      baseline.key = key;
    }
    return baseline.data;
  }

  function setStatus(text) { $("status").textContent = text; }

  function setStale(stale) {
    state.stale = stale;
    for (const chart of charts.values()) {
      chart.element.classList.toggle("stale", stale);
      chart.element.querySelector(".stale-note").hidden = !stale;
    }
  }

  function showWarnings(warnings) {
    const box = $("warnings");
    box.innerHTML = "";
    for (const w of warnings) {
      const p = document.createElement("p");
      p.textContent = w;
      box.appendChild(p);
    }
    box.classList.toggle("shown", warnings.length > 0);
  }

  // ---- Errors next to their control -------------------------------------------

  function clearErrors() {
    for (const el of document.querySelectorAll(".error[data-field]")) {
      if (el.dataset.local) continue;
      el.textContent = ""; el.classList.remove("shown");
    }
    for (const el of document.querySelectorAll(".invalid")) if (!el.querySelector("[data-local]")) el.classList.remove("invalid");
    for (const el of document.querySelectorAll("[aria-invalid=true]")) if (!localErrors.has(el.id)) el.removeAttribute("aria-invalid");
  }

  // Shows the server's message beside the control its field names, brings
  // it into view and marks the control; gives the place in words ("" when
  // the message is about the whole request).
  function showError(field, message) {
    let target = $("message"), best = -1;
    for (const el of document.querySelectorAll(".error[data-field]")) {
      const f = el.dataset.field;
      if (f && (field === f || field.startsWith(f + ".") || field.startsWith(f + "[")) && f.length > best) {
        target = el; best = f.length;
      }
    }
    target.textContent = message;
    target.classList.add("shown");
    const box = target.closest(".input, .panel");
    if (box) box.classList.add("invalid");
    const control = controlOf(field);
    if (control) control.setAttribute("aria-invalid", "true");
    target.scrollIntoView({ block: "nearest" });
    if (field.startsWith("scenario.run.")) return "run settings, " + field.slice("scenario.run.".length);
    if (field.startsWith("scenario.inputs.")) return "input " + field.slice("scenario.inputs.".length);
    return "";
  }

  function controlOf(field) {
    let m = field.match(/^scenario\.run\.(\w+)/);
    if (m) return $("run-" + m[1]);
    m = field.match(/^scenario\.inputs\.(\d+)(?:\[(\d+)\])?/);
    if (m) return $(m[2] !== undefined ? `in-${m[1]}-${m[2]}-number` : `in-${m[1]}-number`);
    return null;
  }

  // A value typed into `control` that cannot be used: shown beside it until
  // it is put right; no run is sent meanwhile.
  function setLocalError(control, errorBox, message) {
    if (message) {
      localErrors.set(control.id, { message, box: errorBox });
      control.setAttribute("aria-invalid", "true");
      errorBox.textContent = message;
      errorBox.dataset.local = "1";
      errorBox.classList.add("shown");
      errorBox.scrollIntoView({ block: "nearest" });
    } else if (localErrors.has(control.id)) {
      localErrors.delete(control.id);
      control.removeAttribute("aria-invalid");
      // The box may still have another control's message to show.
      const other = [...localErrors.values()].find((x) => x.box === errorBox);
      errorBox.textContent = other ? other.message : "";
      if (!other) { delete errorBox.dataset.local; errorBox.classList.remove("shown"); }
    }
  }

  // ---- Charts ----------------------------------------------------------------

  function outputByBlock(block) { return info.outputs.find((o) => o.block === block); }

  // The rows of two time columns merged in time order: for each time, its
  // row in `a` and in `b` (-1 where that run has no such time).
  function mergeTimes(a, b) {
    const x = [], ia = [], ib = [];
    let i = 0, j = 0;
    while (i < a.length || j < b.length) {
      if (j >= b.length || (i < a.length && a[i] < b[j])) { x.push(a[i]); ia.push(i++); ib.push(-1); }
      else if (i >= a.length || b[j] < a[i]) { x.push(b[j]); ia.push(-1); ib.push(j++); }
      else { x.push(a[i]); ia.push(i++); ib.push(j++); }
    }
    return { x, ia, ib };
  }

  const sameTimes = (a, b) => a.length === b.length && a.every((t, r) => t === b[r]);

  function draw(answer, base) {
    const time = answer.time.map(num);
    const baseTime = base ? base.time.map(num) : null;
    // The baseline is drawn on its own times; a difference is taken only at
    // the times both runs have.
    const merged = base ? (sameTimes(time, baseTime) ? null : mergeTimes(time, baseTime)) : null;
    const shared = merged ? merged.x.filter((_, r) => merged.ia[r] >= 0 && merged.ib[r] >= 0).length : time.length;
    const box = $("difference");
    box.disabled = !base || shared === 0;
    $("difference-why").textContent = !base ? "" :
      shared === 0 ? "(the baseline and this run have no time in common)" :
      merged ? `(at the ${shared} times both runs have)` : "";
    const difference = box.checked && !box.disabled;
    const byBlock = new Map();
    answer.columns.forEach((c, i) => {
      if (!byBlock.has(c.block)) byBlock.set(c.block, []);
      byBlock.get(c.block).push(i);
    });
    let x = time, rowNow = null, rowBase = null;
    if (merged && difference) {
      const both = merged.x.map((_, r) => r).filter((r) => merged.ia[r] >= 0 && merged.ib[r] >= 0);
      x = both.map((r) => merged.x[r]); rowNow = both.map((r) => merged.ia[r]); rowBase = both.map((r) => merged.ib[r]);
    } else if (merged) {
      x = merged.x; rowNow = merged.ia; rowBase = merged.ib;
    }
    // A column's values on x: undefined where its run has no such time (the
    // line goes on across it), null where the value is not finite (a gap).
    const onX = (values, rows) => rows ? rows.map((r) => r < 0 ? undefined : finiteOrNull(values[r])) : values.map(finiteOrNull);
    for (const block of chartBlocks) {
      const cols = byBlock.get(block) || [];
      const data = [x];
      const series = [{ label: "time" }];
      let firstGap = -1;  // the first row where the run has a value that is not finite
      cols.forEach((ci, k) => {
        const col = answer.columns[ci];
        const now = onX(answer.values[ci], rowNow);
        const then = base ? onX(base.values[ci], rowBase) : null;
        const gap = now.indexOf(null);
        if (gap >= 0 && (firstGap < 0 || gap < firstGap)) firstGap = gap;
        const color = palette[k % palette.length];
        const label = elementName(col);
        if (difference) {
          data.push(now.map((v, r) => (v === null || then[r] === null) ? null : v - then[r]));
          series.push({ label: label + " Δ", stroke: color, width: 1.5 });
        } else {
          data.push(now);
          series.push({ label, stroke: color, width: 1.5 });
          if (then) {
            const of = series.length - 1;
            data.push(then);
            series.push({ label: label + " baseline", stroke: color, width: 1, dash: [4, 4], alpha: 0.7, baseOf: of });
          }
        }
      });
      const key = series.map((s) => s.label).join("|");
      let chart = charts.get(block);
      if (chart && chart.key !== key) { chart.plot.destroy(); chart.plot = null; }
      if (!chart) chart = makeChartBox(block);
      if (!chart.plot) {
        chart.plot = new uPlot(plotOptions(block, chart.element, series), data, chart.element.querySelector(".plot"));
        chart.key = key;
      } else {
        chart.plot.setData(data);
      }
      chart.element.querySelector(".chart-note").textContent =
        firstGap >= 0 ? `not a number from time ${fmt(x[firstGap])} on: see the warning above` :
        difference ? "current − baseline" + (merged ? ` at the ${shared} times both runs have` : "") :
        base ? "dashed: baseline" + (merged ? " (on its own times)" : "") : "";
    }
  }

  // An element's name from its column ("V49[3]" -> "3", "infected[0-9]" -> "0-9").
  function elementName(col) {
    if (col.element === null) return col.name;
    const m = col.name.match(/\[([^\]]*)\]$/);
    return m ? m[1] : String(col.element);
  }

  // Axis numbers in a few characters: 1.2M, 750k, 0.004.
  function shortNumber(v) {
    const a = Math.abs(v);
    if (a >= 1e9) return fmt(v / 1e9) + "G";
    if (a >= 1e6) return fmt(v / 1e6) + "M";
    if (a >= 1e4) return fmt(v / 1e3) + "k";
    return fmt(v);
  }

  const plotWidth = (element) => Math.max(200, element.clientWidth - 16);

  function plotOptions(block, element, series) {
    const out = outputByBlock(block);
    const valueLabel = (out ? out.name : `V${block}`) + (out && out.units ? ` (${out.units})` : "");
    return {
      width: plotWidth(element), height: 240, series,
      scales: { x: { time: false } },
      axes: [{ label: timeLabel(), size: 36, labelSize: 20 },
        { label: valueLabel, size: 58, labelSize: 20, values: (u, ticks) => ticks.map(shortNumber) }],
      legend: { live: false },
      cursor: { drag: { x: true, y: false } },
      hooks: {
        init: [(u) => legendForKeyboard(u, block)],
        setSeries: [(u, i) => {
          if (i === null || !u.series[i] || u.series[i].baseOf) return;
          u.series.forEach((s, j) => { if (s.baseOf === i && s.show !== u.series[i].show) u.setSeries(j, { show: u.series[i].show }); });
          const row = legendRows(u)[i];
          if (row) row.setAttribute("aria-pressed", String(u.series[i].show));
        }],
      },
    };
  }

  // The legend says that its lines are elements, and each entry is a
  // toggle that the keyboard reaches. The baseline's lines have no entries
  // of their own: they follow the element they belong to.
  // The legend's rows by series (the time has none in a legend that does
  // not follow the cursor).
  function legendRows(u) {
    const rows = [...u.root.querySelectorAll(".u-legend .u-series")];
    return [...new Array(u.series.length - rows.length).fill(null), ...rows];
  }

  function legendForKeyboard(u, block) {
    const legend = u.root.querySelector(".u-legend");
    if (!legend) return;
    const caption = legend.createCaption();
    caption.textContent = "elements";
    caption.className = "legend-title";
    legendRows(u).forEach((row, i) => {
      if (!row || i === 0) return;
      const s = u.series[i];
      if (s.baseOf) { row.style.display = "none"; return; }
      row.tabIndex = 0;
      row.setAttribute("role", "button");
      row.setAttribute("aria-pressed", String(s.show));
      row.setAttribute("aria-label", `element ${s.label} of block ${block}: show or hide its line`);
      row.addEventListener("keydown", (ev) => {
        if (ev.key !== "Enter" && ev.key !== " ") return;
        ev.preventDefault();
        u.setSeries(i, { show: !u.series[i].show });
      });
    });
  }

  function makeChartBox(block) {
    const out = outputByBlock(block);
    const element = document.createElement("section");
    element.className = "chart";
    element.dataset.block = block;
    element.innerHTML = `<div class="chart-head"><h3></h3><span class="chart-note muted"></span>
      <button type="button" class="close" title="Remove this chart"><span aria-hidden="true">×</span></button></div>
      <div class="stale-note" hidden>out of date: the last run the server gave</div><div class="plot"></div>`;
    const role = out ? out.role : "block";
    const title = `${role[0].toUpperCase() + role.slice(1)} ${block}` + (out && out.name !== `V${block}` ? ` · ${out.name}` : "");
    const heading = element.querySelector("h3");
    heading.textContent = title;
    heading.id = `chart-${block}-title`;
    element.setAttribute("aria-labelledby", heading.id);
    const close = element.querySelector(".close");
    close.setAttribute("aria-label", `Remove the chart of ${role} ${block}`);
    close.addEventListener("click", () => removeChart(block));
    element.querySelector(".stale-note").hidden = !state.stale;
    element.classList.toggle("stale", state.stale);
    $("charts").appendChild(element);
    const chart = { plot: null, element, key: "" };
    charts.set(block, chart);
    return chart;
  }

  function addChart(block) {
    if (chartBlocks.includes(block)) return;
    chartBlocks.push(block);
    fillChartPicker();
    schedule();
  }

  function removeChart(block) {
    chartBlocks = chartBlocks.filter((b) => b !== block);
    const chart = charts.get(block);
    if (chart) { if (chart.plot) chart.plot.destroy(); chart.element.remove(); charts.delete(block); }
    fillChartPicker();
    $("add-chart").focus();
    schedule();
  }

  function fillChartPicker() {
    const select = $("add-chart");
    select.length = 1;
    for (const role of ["level", "auxiliary"]) {
      const group = document.createElement("optgroup");
      group.label = role === "level" ? "Levels" : "Auxiliaries";
      for (const o of info.outputs.filter((o) => o.role === role && !chartBlocks.includes(o.block))) {
        const option = new Option(`${o.name} (${role} ${o.block})`, String(o.block));
        option.title = o.use;
        group.appendChild(option);
      }
      select.appendChild(group);
    }
  }

  // ---- Inputs ----------------------------------------------------------------

  // Groups of the input blocks, by the kind of each (what the model does with it).
  const groupOfKind = {
    switch: "Switches",
    alternative: "Alternatives that a switch selects",
    time_constant: "Time constants",
    pulse_time: "Pulse",
  };
  function groupOf(input) {
    return groupOfKind[input.kind] || "Factors and rates";
  }
  const groupOrder = ["Factors and rates", "Time constants", "Pulse", "Switches", "Alternatives that a switch selects"];

  // Inputs that the model divides by: 0 makes their results infinite or
  // NaN, so their sliders start a step above it.
  const dividesBy = (input) => input.kind === "divisor" || input.kind === "time_constant";

  // A slider range around the scenario's values.
  function rangeOf(input) {
    const values = input.values.filter((v) => v !== null).map(num);
    if (input.kind === "switch") return { lo: 0, hi: 1, step: 1 };
    if (input.kind === "pulse_time") {
      const r = info.scenario.run;
      return { lo: r.start, hi: r.stop, step: r.dt };
    }
    if (!values.length) values.push(info.scenario.run.dt);  // 508: by default the time step
    const max = Math.max(...values), min = Math.min(...values);
    let lo = Math.min(0, 2 * min), hi = Math.max(0, 2 * max);
    if (lo === hi) { lo = 0; hi = 1; }
    const step = (hi - lo) / 200;
    if (dividesBy(input) && lo === 0) lo = step;
    return { lo, hi, step };
  }

  // A slider and its number box; `name` says what they set, for the
  // accessibility tree ("input 282, factor of ...").
  function slider(range, value, name, id, errorBox, onInput) {
    const row = document.createElement("div");
    row.className = "slider-row";
    const r = document.createElement("input");
    r.type = "range";
    r.min = range.lo; r.max = range.hi; r.step = range.step;
    r.setAttribute("aria-label", name);
    const n = document.createElement("input");
    n.type = "text";
    n.inputMode = "decimal";
    n.autocomplete = "off";
    n.id = id;
    n.setAttribute("aria-label", name + ", exact value");
    n.setAttribute("aria-describedby", errorBox.id);
    const set = (v, mixedText) => {
      setLocalError(n, errorBox, "");
      if (v === null) { n.value = ""; n.placeholder = mixedText || ""; r.value = (range.lo + range.hi) / 2; return; }
      n.value = fmt(v); n.placeholder = "";
      if (v > +r.max) r.max = v;
      if (v < +r.min) r.min = v;
      r.value = v;
    };
    set(value);
    r.addEventListener("input", () => {
      const v = Number((+r.value).toPrecision(6));
      setLocalError(n, errorBox, "");
      n.value = fmt(v);
      onInput(v);
    });
    n.addEventListener("change", () => {
      const p = parseNumber(n.value);
      if (p.empty) { setLocalError(n, errorBox, ""); return; }
      setLocalError(n, errorBox, p.error ? `${name}: ${p.error}` : "");
      if (p.error) { schedule(); return; }
      const v = p.value;
      if (v > +r.max) r.max = v;
      if (v < +r.min) r.min = v;
      r.value = v;
      onInput(v);
    });
    row.append(r, n);
    return { row, range: r, number: n, set };
  }

  function buildInputs() {
    const container = $("inputs");
    container.innerHTML = "";
    const groups = new Map(groupOrder.map((g) => [g, []]));
    for (const input of info.inputs) groups.get(groupOf(input)).push(input);
    for (const [title, inputs] of groups) {
      if (!inputs.length) continue;
      const section = document.createElement("section");
      section.className = "panel group";
      section.innerHTML = `<h2></h2>`;
      section.querySelector("h2").textContent = title;
      for (const input of inputs) section.appendChild(buildInput(input));
      container.appendChild(section);
    }
  }

  // What the scenario's series of an input say, in brief: "from 0: 0.25–0.6;
  // from 60: 0.125–0.3 (step)".
  function seriesText(input) {
    const all = Object.entries(input.series);
    if (!all.length) return "";
    const byTime = new Map();
    for (const [, s] of all) s.time.forEach((t, i) => {
      const key = num(t);
      if (!byTime.has(key)) byTime.set(key, []);
      byTime.get(key).push(num(s.value[i]));
    });
    const parts = [...byTime.keys()].sort((a, b) => a - b).map((t) => {
      const vs = byTime.get(t), lo = Math.min(...vs), hi = Math.max(...vs);
      return `from ${fmt(t)}: ${lo === hi ? fmt(lo) : fmt(lo) + "–" + fmt(hi)}`;
    });
    const which = all.length === input.width ? "" : ` (elements ${all.map(([e]) => e).join(", ")})`;
    const modes = [...new Set(all.map(([, s]) => s.interpolation))].join(", ");
    return `Changes over time in the scenario${which}: ${parts.join("; ")} (${modes}).`;
  }

  function buildInput(input) {
    const block = input.block;
    const box = document.createElement("div");
    box.className = "input";
    box.dataset.block = block;
    box.setAttribute("role", "group");
    const range = rangeOf(input);
    const head = document.createElement("div");
    head.className = "input-head";
    head.innerHTML = `<span class="block"></span><span class="use muted"></span><span class="badge" hidden></span>`;
    head.querySelector(".block").textContent = input.label ? `${block} ${input.label}` : String(block);
    head.querySelector(".use").textContent = input.use;
    head.querySelector(".use").id = `in-${block}-use`;
    const badge = head.querySelector(".badge");
    box.setAttribute("aria-label", `input ${block}`);
    box.setAttribute("aria-describedby", `in-${block}-use`);
    box.appendChild(head);
    const name = `input ${block}${input.label ? " " + input.label : ""}, ${input.use}`;

    const error = document.createElement("div");
    error.className = "error";
    error.id = `in-${block}-error`;
    error.dataset.field = `scenario.inputs.${block}`;

    const note = document.createElement("div");
    note.className = "series-note";
    const seriesAbout = seriesText(input);
    note.hidden = !seriesAbout;
    box.appendChild(note);

    const elementRows = [];
    const whole = slider(range, null, name, `in-${block}-number`, error, (v) => {
      changed.inputs.set(block, v);
      for (const e of elementRows) e.set(v);
      refreshNote();
      schedule();
    });
    whole.range.dataset.role = "block-slider";
    box.appendChild(whole.row);

    const elements = document.createElement("div");
    elements.className = "elements";
    elements.id = `in-${block}-elements`;
    elements.hidden = true;
    if (input.width > 1) {
      const unfold = document.createElement("button");
      unfold.type = "button";
      unfold.className = "unfold";
      unfold.textContent = "▸ elements";
      unfold.title = "A slider for each of the eight elements";
      unfold.setAttribute("aria-label", `elements of input ${block}`);
      unfold.setAttribute("aria-expanded", "false");
      unfold.setAttribute("aria-controls", elements.id);
      unfold.addEventListener("click", () => {
        elements.hidden = !elements.hidden;
        unfold.textContent = (elements.hidden ? "▸" : "▾") + " elements";
        unfold.setAttribute("aria-expanded", String(!elements.hidden));
      });
      head.appendChild(unfold);
      for (let e = 0; e < input.width; ++e) {
        const s = slider(range, null, `input ${block} element ${e}`, `in-${block}-${e}-number`, error, (v) => {
          const current = valuesOf(input);
          const values = Array.isArray(current) ? current.slice() : new Array(E).fill(current);
          values[e] = v;
          changed.inputs.set(block, values.every((x) => x === values[0]) ? values[0] : values);
          refreshWhole();
          refreshNote();
          schedule();
        });
        const label = document.createElement("span");
        label.className = "element-label muted";
        label.setAttribute("aria-hidden", "true");
        label.textContent = `[${e}]`;
        s.row.prepend(label);
        elements.appendChild(s.row);
        elementRows.push(s);
      }
      box.appendChild(elements);
    }

    // Step policy: from time T the input takes value V.
    const policy = document.createElement("details");
    policy.className = "policy";
    policy.innerHTML = `<summary>Step policy<span class="visually-hidden"> of input ${block}</span></summary>
      <div class="policy-row"><label>from time <input type="text" inputmode="decimal" autocomplete="off" class="policy-time"></label>
      <label>value <input type="text" inputmode="decimal" autocomplete="off" class="policy-value"></label>
      <label class="toggle"><input type="checkbox" class="policy-on"> on</label></div>`;
    const pTime = policy.querySelector(".policy-time"), pValue = policy.querySelector(".policy-value"),
      pOn = policy.querySelector(".policy-on");
    pTime.id = `in-${block}-policy-time`; pValue.id = `in-${block}-policy-value`;
    pTime.setAttribute("aria-label", `step policy of input ${block}: from time`);
    pValue.setAttribute("aria-label", `step policy of input ${block}: value`);
    pOn.setAttribute("aria-label", `step policy of input ${block}: on`);
    for (const el of [pTime, pValue]) el.setAttribute("aria-describedby", error.id);
    const updatePolicy = () => {
      const t = parseNumber(pTime.value), v = parseNumber(pValue.value);
      setLocalError(pTime, error, t.error ? `the policy's time: ${t.error}` : "");
      setLocalError(pValue, error, v.error ? `the policy's value: ${v.error}` : "");
      const refusal = pOn.checked ? policyRefusal(input) : "";
      setLocalError(pOn, error, refusal);
      if (pOn.checked && !refusal && t.value !== undefined && v.value !== undefined) {
        changed.policies.set(block, { time: t.value, value: v.value });
      } else {
        changed.policies.delete(block);
      }
      refreshBadge();
      schedule();
    };
    for (const el of [pTime, pValue, pOn]) el.addEventListener("change", updatePolicy);
    box.appendChild(policy);
    box.appendChild(error);

    // The policy in force, seen with its fold closed: "0.2 from 80".
    function refreshBadge() {
      const p = changed.policies.get(block);
      badge.hidden = !p;
      badge.textContent = p ? `${fmt(p.value)} from ${fmt(p.time)}` : "";
      badge.title = p ? `A step policy: ${fmt(p.value)} from time ${fmt(p.time)}` : "";
    }
    function refreshNote() {
      note.textContent = changed.inputs.has(block) && seriesAbout
        ? seriesAbout.replace(/\.$/, "") + ": the value set here replaces it for the whole run."
        : seriesAbout;
    }
    function refreshWhole() {
      const v = valuesOf(input);
      if (Array.isArray(v)) {
        const known = v.filter((x) => x !== null);
        whole.set(null, `${fmt(Math.min(...known))}–${fmt(Math.max(...known))}`);
      } else {
        whole.set(v, v === null ? `dt (${fmt(info.scenario.run.dt)})` : "");
      }
    }
    function refreshAll() {
      refreshWhole();
      const v = valuesOf(input);
      elementRows.forEach((s, e) => s.set(Array.isArray(v) ? v[e] : v));
      pOn.checked = false;
      pTime.value = fmt((info.scenario.run.start + info.scenario.run.stop) / 2);
      pValue.value = "";
      for (const el of [pTime, pValue, pOn]) setLocalError(el, error, "");
      refreshBadge();
      refreshNote();
    }
    pOn.id = `in-${block}-policy-on`;
    box.refresh = refreshAll;
    refreshAll();
    return box;
  }

  // ---- Run settings, baseline, reset, downloads ----------------------------------

  function refreshRunSettings() {
    const r = info.scenario.run;
    for (const key of ["stop", "dt"]) {
      setLocalError($("run-" + key), $("run-error"), "");
      $("run-" + key).value = fmt(changed.run[key] ?? r[key]);
    }
    $("run-method").value = changed.run.method ?? r.method;
  }

  function wireRunSettings() {
    for (const [id, key] of [["run-stop", "stop"], ["run-dt", "dt"]]) {
      $(id).addEventListener("change", () => {
        const p = parseNumber($(id).value);
        setLocalError($(id), $("run-error"), p.error ? `${key}: ${p.error}` : "");
        if (p.empty) delete changed.run[key];
        else if (!p.error) changed.run[key] = p.value;
        schedule();
      });
    }
    $("run-method").addEventListener("change", () => { changed.run.method = $("run-method").value; schedule(); });
  }

  function wireActions() {
    $("pin").addEventListener("click", () => {
      baseline = { scenario: currentScenario(), key: null, data: null };
      $("pin").textContent = "Pin again";
      schedule();
    });
    $("difference").addEventListener("change", schedule);
    $("reset").addEventListener("click", () => {
      changed.run = {};
      changed.inputs.clear();
      changed.policies.clear();
      for (const box of document.querySelectorAll(".input")) box.refresh();
      refreshRunSettings();
      schedule();
    });
    $("add-chart").addEventListener("change", () => {
      const v = $("add-chart").value;
      if (v) addChart(+v);
    });
    $("download-toml").addEventListener("click", async () => {
      if (await download("/api/scenario", { scenario: currentScenario() }, "explorer-scenario.toml")) {
        // The file holds the settings; the charted blocks go on the command line.
        const columns = chartBlocks.length ? ` --columns ${chartBlocks.join(",")}` : "";
        showRerun(`simrun --scenario explorer-scenario.toml${columns} --output explorer-run.csv`);
      }
    });
    $("download-csv").addEventListener("click", () => {
      if (!chartBlocks.length) {
        clearErrors();
        showError("", "There is nothing to download: the CSV holds the charted blocks, and no block is charted. Add a chart first.");
        return;
      }
      download("/api/run", { scenario: currentScenario(), columns: chartBlocks, format: "csv" }, "explorer-run.csv");
    });
  }

  function showRerun(command) {
    const box = $("rerun");
    box.innerHTML = `<span>Rerun it with simrun: </span><code></code>`;
    box.querySelector("code").textContent = command;
    box.classList.add("shown");
  }

  async function download(path, body, name) {
    if (localErrors.size) { setStatus(`Nothing downloaded until this is put right: ${firstLocalError()}`); return false; }
    clearErrors();
    try {
      const res = await post(path, body);
      const warned = res.headers.get("X-Simrun-Warnings");
      if (warned) showWarnings(JSON.parse(warned));
      const blob = await res.blob();
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
      return true;
    } catch (e) {
      if (!(e instanceof RequestError)) throw e;
      showError(e.status === 0 ? "" : e.field, e.status === 0 ? `${name} was not downloaded: cannot reach the server.` : e.message);
      return false;
    }
  }

  // ---- Start -----------------------------------------------------------------

  // The server's description of the model, asked for until it answers.
  async function fetchInfo() {
    for (let tries = 1; ; ++tries) {
      try {
        const res = await fetch("/api/info");
        if (res.ok) return await res.json();
      } catch (e) { /* not reachable yet */ }
      setStatus("Cannot reach the server: trying again…");
      await new Promise((resolve) => setTimeout(resolve, Math.min(5000, 1000 * tries)));
    }
  }

  async function start() {
    info = await fetchInfo();
    $("scenario-title").textContent = info.scenario.title;
    chartBlocks = info.default_columns.slice();
    buildInputs();
    refreshRunSettings();
    wireRunSettings();
    wireActions();
    fillChartPicker();
    await runNow();
    window.addEventListener("resize", () => {
      for (const chart of charts.values())
        if (chart.plot) chart.plot.setSize({ width: plotWidth(chart.element), height: 240 });
    });
  }

  const ready = start();
  return {
    ready, state,
    // For tests and the console: a chart's data as uPlot holds it.
    chartData: (block) => { const c = charts.get(block); return c && c.plot ? c.plot.data : null; },
    chartAxes: (block) => { const c = charts.get(block); return c && c.plot ? c.plot.axes.map((a) => a.label) : null; },
  };
})();
window.explorer = explorer;
