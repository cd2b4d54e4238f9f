// The SIM explorer: a slider and a number box per input block (or per
// element, unfolded), a step policy per input, run settings, and charts of
// chosen blocks that follow every change. Every run is the server's
// (POST /api/run); the page only says what differs from the scenario.
"use strict";

const explorer = (() => {
  const E = 8;  // elements per block
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];

  let info = null;
  // What differs from the scenario.
  const changed = { run: {}, inputs: new Map(), policies: new Map() };
  let chartBlocks = [];
  const charts = new Map();     // block -> { plot, element, key }
  let baseline = null;          // { scenario, data: answer for the charted blocks or null }
  let inFlight = false, pending = false;
  const state = { runs: 0, busy: false, lastRequest: null, lastAnswer: null };

  const $ = (id) => document.getElementById(id);
  const fmt = (v) => (v === null || v === undefined) ? "" : String(Number(Number(v).toPrecision(6)));
  const num = (x) => typeof x === "number" ? x : (x === "inf" ? Infinity : x === "-inf" ? -Infinity : NaN);
  const finiteOrNull = (x) => { const v = num(x); return Number.isFinite(v) ? v : null; };

  // ---- The request -----------------------------------------------------------

  function currentScenario() {
    const scenario = {};
    if (Object.keys(changed.run).length) scenario.run = { ...changed.run };
    const inputs = {};
    for (const [block, v] of changed.inputs) inputs[String(block)] = v;
    for (const [block, p] of changed.policies) {
      const input = inputByBlock(block);
      const before = inputs[String(block)] !== undefined ? inputs[String(block)] : valuesOf(input);
      const start = info.scenario.run.start;
      // An unset pulse divisor is the time step.
      const first = Array.isArray(before) ? before : [before === null ? (changed.run.dt ?? info.scenario.run.dt) : before];
      const at = Math.max(p.time, start);
      inputs[String(block)] = at > start
        ? { time: [start, at], value: [first.length === 1 ? first[0] : first, p.value], interpolation: "step" }
        : { time: [start], value: [p.value], interpolation: "step" };
    }
    if (Object.keys(inputs).length) scenario.inputs = inputs;
    return scenario;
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

  async function post(path, body) {
    const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!res.ok) {
      let problem = { error: "HTTP " + res.status, field: "" };
      try { problem = await res.json(); } catch (e) { /* keep the status */ }
      const err = new Error(problem.error);
      err.field = problem.field || "";
      throw err;
    }
    return res;
  }

  // ---- Running ---------------------------------------------------------------

  function schedule() {
    if (inFlight) { pending = true; return; }
    runNow();
  }

  async function runNow() {
    inFlight = true;
    state.busy = true;
    pending = false;
    const request = { scenario: currentScenario(), columns: chartBlocks.slice() };
    clearErrors();
    const began = performance.now();
    try {
      if (!chartBlocks.length) { $("status").textContent = "No charts: add a block above."; return; }
      const answer = await (await post("/api/run", request)).json();
      let base = null;
      if (baseline) base = await baselineFor(request.columns);
      state.runs += 1;
      state.lastRequest = request;
      state.lastAnswer = answer;
      draw(answer, base);
      const ms = Math.round(performance.now() - began);
      $("status").textContent = `${answer.steps} steps, ${answer.time.length} rows, ${ms} ms` +
        (answer.warnings.length ? " · " + answer.warnings.join("; ") : "");
    } catch (e) {
      showError(e.field, e.message);
      $("status").textContent = "The run was refused: see the message.";
    } finally {
      inFlight = false;
      state.busy = pending;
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

  // ---- Errors next to their control -------------------------------------------

  function clearErrors() {
    for (const el of document.querySelectorAll(".error")) { el.textContent = ""; el.classList.remove("shown"); }
    for (const el of document.querySelectorAll(".invalid")) el.classList.remove("invalid");
  }

  function showError(field, message) {
    // The most specific error box whose field starts the error's field.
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
  }

  // ---- Charts ----------------------------------------------------------------

  function outputByBlock(block) { return info.outputs.find((o) => o.block === block); }

  function draw(answer, base) {
    const difference = $("difference").checked && base;
    const byBlock = new Map();
    answer.columns.forEach((c, i) => {
      if (!byBlock.has(c.block)) byBlock.set(c.block, []);
      byBlock.get(c.block).push(i);
    });
    const time = answer.time.map(num);
    for (const block of chartBlocks) {
      const cols = byBlock.get(block) || [];
      const data = [time];
      const series = [{ label: "time" }];
      cols.forEach((ci, k) => {
        const col = answer.columns[ci];
        const now = answer.values[ci].map(finiteOrNull);
        const then = base ? base.values[ci].map(finiteOrNull) : null;
        const color = palette[k % palette.length];
        const label = col.element === null ? col.name : `[${col.element}]`;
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
        chart.plot = new uPlot(plotOptions(chart.element, series), data, chart.element.querySelector(".plot"));
        chart.key = key;
      } else {
        chart.plot.setData(data);
      }
      chart.element.querySelector(".chart-note").textContent = difference ? "current − baseline" : base ? "dashed: baseline" : "";
    }
  }

  // Axis numbers in a few characters: 1.2M, 750k, 0.004.
  function shortNumber(v) {
    const a = Math.abs(v);
    if (a >= 1e9) return fmt(v / 1e9) + "G";
    if (a >= 1e6) return fmt(v / 1e6) + "M";
    if (a >= 1e4) return fmt(v / 1e3) + "k";
    return fmt(v);
  }

  function plotOptions(element, series) {
    const width = Math.max(320, element.clientWidth - 16);
    return {
      width, height: 240, series,
      scales: { x: { time: false } },
      axes: [{ label: "time", size: 36 }, { size: 58, values: (u, ticks) => ticks.map(shortNumber) }],
      legend: { live: false },
      cursor: { drag: { x: true, y: false } },
      hooks: {
        // The baseline's lines have no legend entries of their own: they
        // follow the element they belong to.
        init: [(u) => u.root.querySelectorAll(".u-legend .u-series").forEach((row) => {
          const label = row.querySelector(".u-label");
          if (label && label.textContent.endsWith(" baseline")) row.style.display = "none";
        })],
        setSeries: [(u, i) => {
          if (i === null || !u.series[i] || u.series[i].baseOf) return;
          u.series.forEach((s, j) => { if (s.baseOf === i && s.show !== u.series[i].show) u.setSeries(j, { show: u.series[i].show }); });
        }],
      },
    };
  }

  function makeChartBox(block) {
    const out = outputByBlock(block);
    const element = document.createElement("div");
    element.className = "chart";
    element.dataset.block = block;
    element.innerHTML = `<div class="chart-head"><h3></h3><span class="chart-note muted"></span>
      <button class="close" title="Remove this chart">×</button></div><div class="plot"></div>`;
    const role = out ? out.role[0].toUpperCase() + out.role.slice(1) : "Block";
    element.querySelector("h3").textContent = `${role} ${block}` + (out && out.name !== `V${block}` ? ` · ${out.name}` : "");
    element.querySelector(".close").addEventListener("click", () => removeChart(block));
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
    return { lo, hi, step: (hi - lo) / 200 };
  }

  function slider(range, value, onInput) {
    const row = document.createElement("div");
    row.className = "slider-row";
    const r = document.createElement("input");
    r.type = "range";
    r.min = range.lo; r.max = range.hi; r.step = range.step;
    const n = document.createElement("input");
    n.type = "number";
    n.step = "any";
    const set = (v, mixedText) => {
      if (v === null) { n.value = ""; n.placeholder = mixedText || ""; r.value = (range.lo + range.hi) / 2; return; }
      n.value = fmt(v); n.placeholder = "";
      if (v > +r.max) r.max = v;
      if (v < +r.min) r.min = v;
      r.value = v;
    };
    set(value);
    r.addEventListener("input", () => { const v = Number((+r.value).toPrecision(6)); n.value = fmt(v); onInput(v); });
    n.addEventListener("change", () => {
      if (n.value === "" || !Number.isFinite(+n.value)) return;
      const v = +n.value;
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

  function buildInput(input) {
    const box = document.createElement("div");
    box.className = "input";
    box.dataset.block = input.block;
    const range = rangeOf(input);
    const head = document.createElement("div");
    head.className = "input-head";
    head.innerHTML = `<span class="block"></span><span class="use muted"></span>`;
    head.querySelector(".block").textContent = input.label ? `${input.block} ${input.label}` : String(input.block);
    head.querySelector(".use").textContent = input.use;
    box.appendChild(head);

    const elementRows = [];
    const whole = slider(range, null, (v) => {
      changed.inputs.set(input.block, v);
      for (const e of elementRows) e.set(v);
      schedule();
    });
    whole.range.setAttribute("aria-label", `input ${input.block}`);
    whole.range.dataset.role = "block-slider";
    box.appendChild(whole.row);

    const elements = document.createElement("div");
    elements.className = "elements";
    elements.hidden = true;
    if (input.width > 1) {
      const unfold = document.createElement("button");
      unfold.className = "unfold";
      unfold.textContent = "▸ elements";
      unfold.title = "A slider for each of the eight elements";
      unfold.addEventListener("click", () => {
        elements.hidden = !elements.hidden;
        unfold.textContent = (elements.hidden ? "▸" : "▾") + " elements";
      });
      head.appendChild(unfold);
      for (let e = 0; e < input.width; ++e) {
        const s = slider(range, null, (v) => {
          const current = valuesOf(input);
          const values = Array.isArray(current) ? current.slice() : new Array(E).fill(current);
          values[e] = v;
          changed.inputs.set(input.block, values.every((x) => x === values[0]) ? values[0] : values);
          refreshWhole();
          schedule();
        });
        const label = document.createElement("span");
        label.className = "element-label muted";
        label.textContent = `[${e}]`;
        s.row.prepend(label);
        s.range.setAttribute("aria-label", `input ${input.block}[${e}]`);
        elements.appendChild(s.row);
        elementRows.push(s);
      }
      box.appendChild(elements);
    }

    // Step policy: from time T the input takes value V.
    const policy = document.createElement("details");
    policy.className = "policy";
    policy.innerHTML = `<summary>Step policy</summary>
      <div class="policy-row"><label>from time <input type="number" step="any" class="policy-time"></label>
      <label>value <input type="number" step="any" class="policy-value"></label>
      <label class="toggle"><input type="checkbox" class="policy-on"> on</label></div>`;
    const pTime = policy.querySelector(".policy-time"), pValue = policy.querySelector(".policy-value"),
      pOn = policy.querySelector(".policy-on");
    const updatePolicy = () => {
      if (pOn.checked && pTime.value !== "" && pValue.value !== "") {
        changed.policies.set(input.block, { time: +pTime.value, value: +pValue.value });
      } else {
        changed.policies.delete(input.block);
      }
      schedule();
    };
    for (const el of [pTime, pValue, pOn]) el.addEventListener("change", updatePolicy);
    box.appendChild(policy);

    const error = document.createElement("div");
    error.className = "error";
    error.dataset.field = `scenario.inputs.${input.block}`;
    box.appendChild(error);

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
    }
    box.refresh = refreshAll;
    refreshAll();
    return box;
  }

  // ---- Run settings, baseline, reset, downloads ----------------------------------

  function refreshRunSettings() {
    const r = info.scenario.run;
    $("run-stop").value = fmt(changed.run.stop ?? r.stop);
    $("run-dt").value = fmt(changed.run.dt ?? r.dt);
    $("run-method").value = changed.run.method ?? r.method;
  }

  function wireRunSettings() {
    for (const [id, key] of [["run-stop", "stop"], ["run-dt", "dt"]]) {
      $(id).addEventListener("change", () => {
        const v = $(id).value;
        if (v === "") delete changed.run[key];
        else changed.run[key] = +v;
        schedule();
      });
    }
    $("run-method").addEventListener("change", () => { changed.run.method = $("run-method").value; schedule(); });
  }

  function wireActions() {
    $("pin").addEventListener("click", () => {
      baseline = { scenario: currentScenario(), key: null, data: null };
      $("difference").disabled = false;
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
    $("download-toml").addEventListener("click", () => download("/api/scenario", { scenario: currentScenario() }, "explorer-scenario.toml"));
    $("download-csv").addEventListener("click", () =>
      download("/api/run", { scenario: currentScenario(), columns: chartBlocks, format: "csv" }, "explorer-run.csv"));
  }

  async function download(path, body, name) {
    clearErrors();
    try {
      const blob = await (await post(path, body)).blob();
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    } catch (e) {
      showError(e.field, e.message);
    }
  }

  // ---- Start -----------------------------------------------------------------

  async function start() {
    info = await (await fetch("/api/info")).json();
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
        if (chart.plot) chart.plot.setSize({ width: Math.max(320, chart.element.clientWidth - 16), height: 240 });
    });
  }

  const ready = start();
  return {
    ready, state,
    // For tests and the console: a chart's data as uPlot holds it.
    chartData: (block) => { const c = charts.get(block); return c && c.plot ? c.plot.data : null; },
  };
})();
window.explorer = explorer;
