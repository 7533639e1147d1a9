// wfm view: the page. Talks only to the server's API, with the token the
// page was opened with. Text from files is only ever set as textContent or
// drawn on a canvas, never parsed as markup.
"use strict";

const TOKEN = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
const S = {
  caps: [], edit: false, cap: null, view: { start: 0, count: 1 }, ov: null, sg: null,
  anns: [], sel: -1, range: null, drag: null, pending: 0, ovTimer: 0,
};
window.wfmView = S; // for scripts and tests: the page's state

// -- the API ------------------------------------------------------------------

async function api(path, opts = {}) {
  const headers = { Authorization: "Bearer " + TOKEN };
  if (opts.body !== undefined) headers["Content-Type"] = "application/json";
  const r = await fetch(path, { method: opts.method || "GET", headers,
    body: opts.body === undefined ? undefined : JSON.stringify(opts.body) });
  const data = await r.json().catch(() => ({ error: r.statusText }));
  if (!r.ok) throw Object.assign(new Error(data.error || r.statusText), { status: r.status, data });
  return data;
}

function say(text) { $("msg").textContent = text || ""; }

function f32(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Float32Array(bytes.buffer);
}

function decode(d) {
  for (const k of ["max_db", "mean_db", "peak_db", "i", "q", "i_min", "i_max", "q_min", "q_max", "mag_max"])
    if (typeof d[k] === "string") d[k] = f32(d[k]);
  return d;
}

// -- axes: samples, seconds, hertz -------------------------------------------------

function fmtNum(v, unit) {
  const a = Math.abs(v);
  const p = [[1e9, "G"], [1e6, "M"], [1e3, "k"], [1, ""], [1e-3, "m"], [1e-6, "µ"], [1e-9, "n"]];
  for (const [s, n] of p) if (a >= s) return (v / s).toPrecision(6).replace(/\.?0+$/, "") + " " + n + unit;
  return v === 0 ? "0 " + unit : v.toExponential(3) + " " + unit;
}
function timeText(sample) {
  const c = S.cap;
  return c.fs ? fmtNum(sample / c.fs, "s") : sample + " samples";
}
function freqOf(frac) { // frac 0..1 of the band, bottom to top
  const c = S.cap;
  return c.fs ? (c.fc || 0) + (frac - 0.5) * c.fs : frac - 0.5;
}
function fracOf(hz) { const c = S.cap; return (hz - (c.fc || 0)) / c.fs + 0.5; }

// -- colours ------------------------------------------------------------------

const STOPS = [[0, 0, 4], [40, 11, 84], [101, 21, 110], [159, 42, 99], [212, 72, 66], [245, 125, 21], [250, 193, 39], [252, 255, 164]];
const LUT = (() => {
  const lut = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const x = (i / 255) * (STOPS.length - 1), j = Math.min(Math.floor(x), STOPS.length - 2), t = x - j;
    for (let c = 0; c < 3; c++) lut[i * 3 + c] = STOPS[j][c] + t * (STOPS[j + 1][c] - STOPS[j][c]);
  }
  return lut;
})();

function range(values) {
  const v = [];
  const step = Math.max(1, Math.floor(values.length / 20000));
  for (let i = 0; i < values.length; i += step) if (Number.isFinite(values[i])) v.push(values[i]);
  if (!v.length) return [0, 1];
  v.sort((a, b) => a - b);
  let hi = v[v.length - 1], lo = Math.max(v[Math.floor(v.length * 0.05)], hi - 100);
  if (hi - lo < 1) lo = hi - 1;
  return [lo, hi];
}

// An offscreen image of a spectrogram: one column per row, high frequency on top.
function image(d) {
  const vals = $("stat").value === "mean" ? d.mean_db : d.max_db;
  const [lo, hi] = range(vals);
  const off = document.createElement("canvas");
  off.width = d.rows; off.height = d.nfft;
  const ctx = off.getContext("2d");
  const img = ctx.createImageData(d.rows, d.nfft);
  for (let r = 0; r < d.rows; r++) {
    for (let b = 0; b < d.nfft; b++) {
      const v = vals[r * d.nfft + b];
      const o = ((d.nfft - 1 - b) * d.rows + r) * 4;
      if (!Number.isFinite(v)) { img.data[o + 3] = 0; continue; }
      const k = Math.max(0, Math.min(255, Math.round(((v - lo) / (hi - lo)) * 255))) * 3;
      img.data[o] = LUT[k]; img.data[o + 1] = LUT[k + 1]; img.data[o + 2] = LUT[k + 2]; img.data[o + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  return off;
}

function fit(canvas) {
  const w = Math.max(100, Math.floor(canvas.clientWidth));
  if (canvas.width !== w) canvas.width = w;
}

// Draw spectrogram rows at their samples: x = (sample - start) / count * width.
function drawRows(ctx, d, img, start, count, W, H) {
  ctx.imageSmoothingEnabled = false;
  for (let r = 0; r < d.rows; r++) {
    const x0 = ((d.bounds[r] - start) / count) * W, x1 = ((d.bounds[r + 1] - start) / count) * W;
    if (x1 < 0 || x0 > W) continue;
    ctx.drawImage(img, r, 0, 1, d.nfft, x0, 0, Math.max(1, x1 - x0), H);
  }
}

// -- the overview ------------------------------------------------------------------

function drawOverview() {
  const c = $("overview"); fit(c);
  const ctx = c.getContext("2d"), W = c.width, H = c.height, n = S.cap.samples;
  ctx.clearRect(0, 0, W, H);
  if (S.ov) {
    if (!S.ov.img) S.ov.img = image(S.ov);
    drawRows(ctx, S.ov, S.ov.img, 0, n, W, H);
  }
  ctx.fillStyle = "#f0f"; // capture segments (retunes, gaps): a tick at each start after the first
  for (const seg of S.cap.segments || []) {
    const s = seg["core:sample_start"];
    if (typeof s === "number" && s > 0) ctx.fillRect((s / n) * W - 1, 0, 2, 8);
  }
  ctx.fillStyle = "rgba(255,255,255,0.5)";
  for (const a of S.anns) ctx.fillRect((a["core:sample_start"] / n) * W, H - 4, Math.max(1, ((a["core:sample_count"] || 0) / n) * W), 4);
  const x0 = (S.view.start / n) * W, x1 = ((S.view.start + S.view.count) / n) * W;
  ctx.strokeStyle = "#0ff"; ctx.lineWidth = 2;
  ctx.strokeRect(x0, 1, Math.max(2, x1 - x0), H - 2);
  document.body.dataset.overview = S.ov ? (S.ov.complete ? "complete" : "partial") : "none";
}

async function loadOverview() {
  clearTimeout(S.ovTimer);
  const id = S.cap.id;
  try {
    const d = decode(await api(`/api/captures/${id}/overview`));
    if (S.cap.id !== id) return;
    S.ov = d;
    drawOverview();
    if (!d.complete) S.ovTimer = setTimeout(loadOverview, 700);
    else if (S.sg && S.sg.source === "overview") fetchView();
  } catch (e) { say(e.message); }
}

// -- the view ---------------------------------------------------------------------

function drawView() {
  const c = $("view"); fit(c);
  const ctx = c.getContext("2d"), W = c.width, H = c.height;
  ctx.fillStyle = "#000"; ctx.fillRect(0, 0, W, H);
  if (S.sg) {
    if (!S.sg.img) S.sg.img = image(S.sg);
    drawRows(ctx, S.sg, S.sg.img, S.view.start, S.view.count, W, H);
  }
  ctx.fillStyle = "#ddd"; ctx.font = "11px sans-serif";
  for (let k = 0; k <= 4; k++) {
    const y = H - (k / 4) * H;
    ctx.fillText(fmtNum(freqOf(k / 4), S.cap.fs ? "Hz" : "cyc/sample"), 4, Math.min(H - 16, Math.max(12, y)));
  }
  for (let k = 0; k <= 5; k++) {
    const x = (k / 5) * W;
    ctx.fillText(timeText(Math.round(S.view.start + (k / 5) * S.view.count)), Math.min(W - 90, x + 2), H - 4);
  }
  drawBoxes();
  $("where").textContent = `${timeText(S.view.start)} + ${timeText(S.view.count)} (${S.view.count} samples)`
    + (S.sg ? `, FFT ${S.sg.nfft}` + (S.sg.source === "overview" ? " (overview rows)" : "") : "")
    + (S.cap.t0 != null && S.cap.fs ? `, from ${new Date((S.cap.t0 + S.view.start / S.cap.fs) * 1000).toISOString()}` : "");
  document.body.dataset.view = S.sg ? "drawn" : "none";
}

function boxOf(a, W, H) {
  const x0 = ((a["core:sample_start"] - S.view.start) / S.view.count) * W;
  const x1 = ((a["core:sample_start"] + (a["core:sample_count"] || 0) - S.view.start) / S.view.count) * W;
  let y0 = 0, y1 = H;
  const lo = a["core:freq_lower_edge"], hi = a["core:freq_upper_edge"];
  if (S.cap.fs && typeof lo === "number" && typeof hi === "number") {
    y0 = (1 - fracOf(hi)) * H; y1 = (1 - fracOf(lo)) * H;
  }
  return { x0, x1: Math.max(x1, x0 + 2), y0, y1 };
}

function drawBoxes() {
  const c = $("boxes"), v = $("view");
  c.width = v.width; c.height = v.height;
  const ctx = c.getContext("2d"), W = c.width, H = c.height;
  ctx.clearRect(0, 0, W, H);
  ctx.setLineDash([4, 4]); ctx.strokeStyle = "#f0f";
  for (const seg of S.cap.segments || []) {
    const s = seg["core:sample_start"];
    if (typeof s !== "number" || s === 0) continue;
    const x = ((s - S.view.start) / S.view.count) * W;
    if (x >= 0 && x <= W) { ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, H); ctx.stroke(); }
  }
  ctx.setLineDash([]);
  ctx.font = "12px sans-serif";
  S.anns.forEach((a, i) => {
    const b = boxOf(a, W, H);
    if (b.x1 < 0 || b.x0 > W) return;
    ctx.lineWidth = i === S.sel ? 3 : 1.5;
    ctx.strokeStyle = i === S.sel ? "#ff0" : "#0f0";
    ctx.strokeRect(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    ctx.fillStyle = ctx.strokeStyle;
    ctx.fillText(a["core:label"] || "", Math.max(2, b.x0 + 2), Math.max(12, b.y0 + 12));
  });
  if (S.range) {
    const x0 = ((S.range.start - S.view.start) / S.view.count) * W, x1 = ((S.range.start + S.range.count - S.view.start) / S.view.count) * W;
    const band = S.range.flo != null ? boxOf({ "core:sample_start": 0, "core:freq_lower_edge": S.range.flo,
      "core:freq_upper_edge": S.range.fhi }, W, H) : { y0: 0, y1: H };
    ctx.fillStyle = "rgba(0,200,255,0.15)"; ctx.fillRect(x0, band.y0, x1 - x0, band.y1 - band.y0);
  }
  if (S.drag && S.drag.kind === "draw") {
    const d = S.drag;
    ctx.strokeStyle = "#fff"; ctx.strokeRect(d.x0, d.y0, d.x - d.x0, d.y - d.y0);
  }
}

let viewTimer = 0;
function fetchView() {
  clearTimeout(viewTimer);
  viewTimer = setTimeout(async () => {
    const id = S.cap.id, v = { ...S.view }, rows = Math.max(1, Math.min($("view").width, v.count));
    const q = `start=${v.start}&count=${v.count}&rows=${rows}&nfft=${$("nfft").value}&window=${$("window").value}`;
    const seq = ++S.pending;
    try {
      const d = decode(await api(`/api/captures/${id}/spectrogram?${q}`));
      if (seq !== S.pending || S.cap.id !== id) return;
      S.sg = d; drawView(); drawOverview();
    } catch (e) { say(e.message); }
  }, 40);
}

function setView(start, count) {
  const n = S.cap.samples;
  count = Math.round(Math.max(Math.min(16, n), Math.min(n, count)));
  start = Math.round(Math.max(0, Math.min(n - count, start)));
  S.view = { start, count };
  drawView(); drawOverview(); fetchView();
}

function zoom(factor, at) { // at: 0..1 across the view
  const s = S.view.start + at * S.view.count, c = S.view.count * factor;
  setView(s - at * c, c);
}

// -- annotations -------------------------------------------------------------------

function annText(a) {
  return (a["core:label"] || "(no label)") + " @ " + timeText(a["core:sample_start"]);
}

function visible() {
  const f = $("ann-filter").value.toLowerCase();
  return S.anns.map((a, i) => i).filter((i) => !f || (S.anns[i]["core:label"] || "").toLowerCase().includes(f));
}

function listAnnotations() {
  const ul = $("ann-list");
  ul.replaceChildren();
  for (const i of visible()) {
    const li = document.createElement("li");
    li.textContent = annText(S.anns[i]);
    li.dataset.index = i;
    if (i === S.sel) li.classList.add("selected");
    li.addEventListener("click", () => select(i, true));
    ul.appendChild(li);
  }
  $("ann-count").textContent = `(${S.anns.length})`;
}

function select(i, bring) {
  S.sel = i;
  const a = S.anns[i];
  const form = $("ann-form");
  form.hidden = !(a && S.edit && S.cap.editable);
  if (a) {
    $("ann-label").value = a["core:label"] || "";
    $("ann-comment").value = a["core:comment"] || "";
    $("ann-start").value = a["core:sample_start"];
    $("ann-samples").value = a["core:sample_count"] ?? "";
    $("ann-flo").value = a["core:freq_lower_edge"] ?? "";
    $("ann-fhi").value = a["core:freq_upper_edge"] ?? "";
    if (bring) {
      const len = Math.max(a["core:sample_count"] || 0, 64);
      setView(a["core:sample_start"] - len / 2, len * 2);
    }
  }
  listAnnotations(); drawBoxes();
  if (a) plotRange(a["core:sample_start"], Math.max(1, a["core:sample_count"] || 1));
}

async function loadAnnotations() {
  S.anns = await api(`/api/captures/${S.cap.id}/annotations`);
  if (S.sel >= S.anns.length) S.sel = -1;
  listAnnotations(); drawBoxes(); drawOverview();
}

async function change(what, fn) {
  try {
    const r = await fn();
    say(what);
    await loadAnnotations();
    if (r && typeof r.index === "number") select(r.index, false); else select(-1, false);
  } catch (e) {
    say(e.message);
    if (e.data && e.data.conflict) say(e.message + " — reload the page to see the file as it is now.");
  }
}

function formAnnotation() {
  const a = { ...S.anns[S.sel] };
  const num = (id) => ($(id).value === "" ? null : Number($(id).value));
  a["core:label"] = $("ann-label").value;
  a["core:comment"] = $("ann-comment").value;
  a["core:sample_start"] = num("ann-start");
  a["core:sample_count"] = num("ann-samples");
  a["core:freq_lower_edge"] = num("ann-flo");
  a["core:freq_upper_edge"] = num("ann-fhi");
  for (const k of ["core:comment", "core:label"]) if (a[k] === "" && !(k in S.anns[S.sel])) delete a[k];
  for (const k of Object.keys(a)) if (a[k] === null) delete a[k];
  return a;
}

function put(i, a) {
  return change("saved", () => api(`/api/captures/${S.cap.id}/annotations/${i}`, { method: "PUT", body: a }));
}

// -- mouse on the view ---------------------------------------------------------------

function pos(ev) {
  const c = $("boxes"), r = c.getBoundingClientRect();
  return { x: ((ev.clientX - r.left) / r.width) * c.width, y: ((ev.clientY - r.top) / r.height) * c.height, W: c.width, H: c.height };
}
const sampleAt = (x, W) => Math.round(S.view.start + (x / W) * S.view.count);

function hit(p) {
  for (let i = S.anns.length - 1; i >= 0; i--) {
    const b = boxOf(S.anns[i], p.W, p.H);
    if (p.x >= b.x0 - 3 && p.x <= b.x1 + 3 && p.y >= b.y0 - 3 && p.y <= b.y1 + 3) return { i, b };
  }
  return null;
}

function edgeOf(p, b) {
  const near = (u, v) => Math.abs(u - v) <= 6;
  if (near(p.x, b.x0)) return "left";
  if (near(p.x, b.x1)) return "right";
  if (b.y0 > 0 && near(p.y, b.y0)) return "top";
  if (b.y1 < p.H && near(p.y, b.y1)) return "bottom";
  return "move";
}

function onDown(ev) {
  const p = pos(ev);
  if (ev.shiftKey) { S.drag = { kind: "range", s0: sampleAt(p.x, p.W), y0: p.y }; return; }
  if ($("draw").checked) { S.drag = { kind: "draw", x0: p.x, y0: p.y, x: p.x, y: p.y }; return; }
  const h = hit(p);
  if (h && h.i === S.sel && S.edit && S.cap.editable) {
    S.drag = { kind: "edit", edge: edgeOf(p, h.b), x0: p.x, y0: p.y, a: { ...S.anns[h.i] }, moved: false };
    return;
  }
  S.drag = { kind: "pan", x0: p.x, start0: S.view.start, moved: false, hit: h };
}

function onMove(ev) {
  const d = S.drag; if (!d) return;
  const p = pos(ev);
  if (d.kind === "pan") {
    if (Math.abs(p.x - d.x0) > 3) d.moved = true;
    if (d.moved) setView(d.start0 - ((p.x - d.x0) / p.W) * S.view.count, S.view.count);
  } else if (d.kind === "draw") { d.x = p.x; d.y = p.y; drawBoxes(); }
  else if (d.kind === "range") {
    const s = sampleAt(p.x, p.W);
    S.range = { start: Math.max(0, Math.min(d.s0, s)), count: Math.max(1, Math.abs(s - d.s0)) };
    const ya = Math.max(0, Math.min(d.y0, p.y)), yb = Math.min(p.H, Math.max(d.y0, p.y));
    if (S.cap.fs && yb - ya > 2 && yb - ya < 0.98 * p.H) { // a band too, for export
      S.range.flo = freqOf(1 - yb / p.H); S.range.fhi = freqOf(1 - ya / p.H);
    }
    drawBoxes();
  } else if (d.kind === "edit") {
    d.moved = true;
    const a = { ...d.a }, ds = Math.round(((p.x - d.x0) / p.W) * S.view.count);
    const dy = S.cap.fs ? -((p.y - d.y0) / p.H) * S.cap.fs : 0, n = a["core:sample_count"] || 0;
    const lo = a["core:freq_lower_edge"], hi = a["core:freq_upper_edge"], edges = typeof lo === "number";
    if (d.edge === "move") { a["core:sample_start"] += ds; if (edges) { a["core:freq_lower_edge"] = lo + dy; a["core:freq_upper_edge"] = hi + dy; } }
    else if (d.edge === "left") { const s = Math.min(a["core:sample_start"] + ds, a["core:sample_start"] + n); a["core:sample_count"] = n - (s - a["core:sample_start"]); a["core:sample_start"] = s; }
    else if (d.edge === "right") a["core:sample_count"] = Math.max(0, n + ds);
    else if (d.edge === "top" && edges) a["core:freq_upper_edge"] = Math.max(lo, hi + dy);
    else if (d.edge === "bottom" && edges) a["core:freq_lower_edge"] = Math.min(hi, lo + dy);
    a["core:sample_start"] = Math.max(0, Math.min(S.cap.samples, a["core:sample_start"]));
    S.anns[S.sel] = a; drawBoxes();
  }
}

function onUp(ev) {
  const d = S.drag; S.drag = null; if (!d) return;
  const p = pos(ev);
  if (d.kind === "pan" && !d.moved) { select(d.hit ? d.hit.i : -1, false); return; }
  if (d.kind === "range" && S.range) { plotRange(S.range.start, S.range.count); return; }
  if (d.kind === "edit" && d.moved) { put(S.sel, S.anns[S.sel]); return; }
  if (d.kind === "draw") {
    const s0 = sampleAt(Math.min(d.x0, p.x), p.W), s1 = sampleAt(Math.max(d.x0, p.x), p.W);
    const a = { "core:sample_start": Math.max(0, s0), "core:sample_count": Math.max(1, s1 - s0), "core:label": "" };
    const ya = Math.min(d.y0, p.y), yb = Math.max(d.y0, p.y);
    if (S.cap.fs && (yb - ya) < 0.98 * p.H) {
      a["core:freq_lower_edge"] = freqOf(1 - yb / p.H); a["core:freq_upper_edge"] = freqOf(1 - ya / p.H);
    }
    $("draw").checked = false; document.body.classList.remove("drawing");
    change("annotation added", () => api(`/api/captures/${S.cap.id}/annotations`, { method: "POST", body: a }))
      .then(() => $("ann-label").focus());
  }
}

// -- time, IQ and PSD of a range ---------------------------------------------------------

let plotSeq = 0;
async function plotRange(start, count) {
  if (!window.Plotly) return;
  const id = S.cap.id, seq = ++plotSeq, q = `start=${start}&count=${count}`;
  try {
    const [t, iq, ps] = await Promise.all([
      api(`/api/captures/${id}/samples?${q}&points=2000`), api(`/api/captures/${id}/iq?${q}&points=4096`),
      api(`/api/captures/${id}/psd?${q}&window=${$("window").value}`)]);
    if (seq !== plotSeq) return;
    decode(t); decode(iq); decode(ps);
    const fs = S.cap.fs, unit = fs ? "s" : "samples";
    const lay = (title, x, y) => ({ title: { text: title, font: { size: 12 } }, margin: { l: 50, r: 10, t: 28, b: 36 },
      xaxis: { title: { text: x } }, yaxis: { title: { text: y } }, showlegend: false });
    let traces;
    if (t.i) {
      const x = Array.from(t.i, (_, k) => (start + k) / (fs || 1));
      const mag = Array.from(t.i, (v, k) => Math.hypot(v, t.q[k]));
      traces = [{ x, y: Array.from(t.i), name: "I" }, { x, y: Array.from(t.q), name: "Q" }, { x, y: mag, name: "|x|" }];
    } else {
      const m = t.i_min.length, x = Array.from({ length: m }, (_, k) => (start + (k * count) / m) / (fs || 1));
      traces = [{ x, y: Array.from(t.i_max), name: "I max" }, { x, y: Array.from(t.i_min), name: "I min" },
        { x, y: Array.from(t.mag_max), name: "|x| max" }];
    }
    Plotly.react("time-plot", traces.map((tr) => ({ ...tr, type: "scatter", mode: "lines", line: { width: 1 } })),
      lay("time: I, Q, |x|", unit, "unit scale"), { displayModeBar: false, responsive: true });
    Plotly.react("iq-plot", [{ x: Array.from(iq.i), y: Array.from(iq.q), type: "scatter", mode: "markers", marker: { size: 2 } }],
      { ...lay("IQ", "I", "Q"), yaxis: { scaleanchor: "x" } }, { displayModeBar: false, responsive: true });
    const nf = ps.nfft, fx = Array.from({ length: nf }, (_, k) => freqOf((k + 0.5) / nf));
    Plotly.react("psd-plot", [{ x: fx, y: Array.from(ps.mean_db), name: "mean" }, { x: fx, y: Array.from(ps.max_db), name: "max-hold" }]
      .map((tr) => ({ ...tr, type: "scatter", mode: "lines", line: { width: 1 } })),
      lay(`PSD (${ps.frames} frames of ${nf})`, fs ? "Hz" : "cycles/sample", "dB"), { displayModeBar: false, responsive: true });
    S.plotted = { start, count };
  } catch (e) { say(e.message); }
}

// -- capture choice, metadata, notices ----------------------------------------------------

function showCapture() {
  const c = S.cap;
  $("summary").textContent = `${c.container} ${c.sample_type}, ${c.samples} samples` + (c.fs ? ` at ${fmtNum(c.fs, "Hz")}` : "")
    + (c.fc ? `, centre ${fmtNum(c.fc, "Hz")}` : "") + (c.datetime ? `, start ${c.datetime}` : "");
  const meta = { global: c.global, segments: c.segments };
  if (c.keywords.length) meta.keywords = c.keywords;
  $("meta").textContent = JSON.stringify(meta, null, 2);
  const reason = !c.editable ? c.read_only_reason : !S.edit ? "read only: start wfm view with --edit to label" : "";
  $("notice").hidden = !reason;
  $("notice-text").textContent = reason || "";
  $("save-sigmf").hidden = !(S.edit && !c.editable);
  $("draw-label").hidden = !(S.edit && c.editable);
  $("export").hidden = $("export-bb-label").hidden = !S.edit;
}

async function choose(id) {
  S.cap = S.caps.find((c) => c.id === id);
  S.ov = null; S.sg = null; S.sel = -1; S.range = null;
  showCapture();
  S.view = { start: 0, count: Math.max(1, S.cap.samples) };
  await loadAnnotations();
  if (S.cap.samples) { loadOverview(); fetchView(); plotRange(0, Math.min(S.cap.samples, 1 << 16)); }
}

async function start() {
  try {
    const d = await api("/api/captures");
    S.caps = d.captures; S.edit = d.edit;
    const sel = $("capture");
    for (const c of S.caps) { const o = document.createElement("option"); o.value = c.id; o.textContent = c.name; sel.appendChild(o); }
    sel.addEventListener("change", () => choose(Number(sel.value)));
    await choose(S.caps[0].id);
  } catch (e) { say(e.message); }
}

function wire() {
  const b = $("boxes");
  b.addEventListener("mousedown", onDown);
  window.addEventListener("mousemove", onMove);
  window.addEventListener("mouseup", onUp);
  b.addEventListener("wheel", (ev) => { ev.preventDefault(); const p = pos(ev); zoom(ev.deltaY > 0 ? 1.25 : 0.8, p.x / p.W); }, { passive: false });
  b.addEventListener("dblclick", (ev) => { const p = pos(ev); zoom(0.5, p.x / p.W); });
  const ov = $("overview");
  const jump = (ev) => { const r = ov.getBoundingClientRect(); setView(((ev.clientX - r.left) / r.width) * S.cap.samples - S.view.count / 2, S.view.count); };
  ov.addEventListener("mousedown", (ev) => { jump(ev); S.drag = null; });
  $("zoom-in").addEventListener("click", () => zoom(0.5, 0.5));
  $("zoom-out").addEventListener("click", () => zoom(2, 0.5));
  $("zoom-all").addEventListener("click", () => setView(0, S.cap.samples));
  $("nfft").addEventListener("change", fetchView);
  $("window").addEventListener("change", () => { fetchView(); if (S.plotted) plotRange(S.plotted.start, S.plotted.count); });
  $("stat").addEventListener("change", () => { if (S.ov) S.ov.img = null; if (S.sg) S.sg.img = null; drawOverview(); drawView(); });
  $("draw").addEventListener("change", () => document.body.classList.toggle("drawing", $("draw").checked));
  $("ann-filter").addEventListener("input", listAnnotations);
  const step = (k) => { const v = visible(); if (!v.length) return; const j = v.indexOf(S.sel);
    select(v[j < 0 ? (k > 0 ? 0 : v.length - 1) : (j + k + v.length) % v.length], true); };
  $("ann-prev").addEventListener("click", () => step(-1));
  $("ann-next").addEventListener("click", () => step(1));
  $("ann-form").addEventListener("submit", (ev) => { ev.preventDefault(); put(S.sel, formAnnotation()); });
  $("ann-delete").addEventListener("click", () =>
    change("deleted", () => api(`/api/captures/${S.cap.id}/annotations/${S.sel}`, { method: "DELETE" })));
  $("save-sigmf").addEventListener("click", async () => {
    try {
      const r = await api(`/api/captures/${S.cap.id}/save-as-sigmf`, { method: "POST" });
      const i = S.caps.findIndex((c) => c.id === S.cap.id);
      S.caps[i] = r.capture; $("capture").options[i].textContent = r.capture.name;
      say(`saved as ${r.saved}`); await choose(r.capture.id);
    } catch (e) { say(e.message); }
  });
  $("export").addEventListener("click", async () => {
    const r = S.range || S.view, body = { start: r.start, count: r.count };
    if (r.flo != null) { body.band = [r.flo, r.fhi]; body.baseband = $("export-baseband").checked; }
    say(r.flo != null ? "exporting the band..." : "exporting...");
    try {
      const x = await api(`/api/captures/${S.cap.id}/export`, { method: "POST", body });
      say(`wrote ${x.saved}` + (x.warnings.length ? ` (${x.warnings.join("; ")})` : ""));
    }
    catch (e) { say(e.message); }
  });
  window.addEventListener("resize", () => { if (S.cap) { if (S.ov) drawOverview(); drawView(); fetchView(); } });
}

wire();
start();
