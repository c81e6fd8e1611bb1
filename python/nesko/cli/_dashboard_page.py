"""The dashboard's page, style and script, served by `nesko dashboard`
(no CDN, no build step). The script puts every value from Redis into the
page as text (textContent, SVG attributes), never as markup."""

PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="nesko-csrf" content="{{CSRF}}">
<title>nesko dashboard</title>
<link rel="stylesheet" href="/static/app.css">
<script src="/static/app.js" defer></script>
</head>
<body>
<header>
  <h1>nesko</h1>
  <span id="redis" class="muted"></span>
  <span id="mode" class="badge"></span>
  <span id="updated" class="muted"></span>
</header>
<div id="banner" class="banner" hidden></div>
<main>
<section>
  <h2>Queues <small id="rate-source" class="muted"></small></h2>
  <table id="queues">
    <thead><tr>
      <th>Queue</th><th class="num">Stream</th><th class="num">Pending</th><th class="num">Lag</th>
      <th class="num">Oldest waiting</th><th class="num">Consumers</th><th class="num">Delayed</th>
      <th class="num">Next due</th><th class="num">Dead letters</th><th class="num">Done/s</th>
      <th class="num">Failed/s</th><th>Backlog</th>
    </tr></thead>
    <tbody></tbody>
  </table>
  <p id="no-queues" class="muted" hidden>No queues found (no nesko:q:*, nesko:delayed:* or nesko:dlq:* keys).</p>
</section>

<section id="lookup-section">
  <h2>Task lookup</h2>
  <form id="lookup" autocomplete="off">
    <input id="task-id" name="task-id" placeholder="task id (32 hexadecimal characters)" size="40" spellcheck="false">
    <button type="submit">Look up</button>
  </form>
  <div id="lookup-result"></div>
</section>

<section id="queue-section" hidden>
  <h2>Queue <span id="queue-name"></span></h2>
  <div id="consumers"></div>
  <h3>Dead letters</h3>
  <form id="dlq-filter" class="filters" autocomplete="off">
    <label>Reason <select id="filter-reason"><option value="">any</option></select></label>
    <label>Task <input id="filter-task" placeholder="task name"></label>
    <label>Since <input id="filter-since" placeholder="15m, 2h, 1d or ISO time" size="14"></label>
    <button type="submit">Filter</button>
    <!--writes--><span class="writes">
      <button type="button" id="requeue-shown">Requeue shown</button>
      <button type="button" id="purge-shown" class="danger">Purge shown</button>
    </span><!--/writes-->
  </form>
  <div id="bulk-result"></div>
  <p id="dlq-summary" class="muted"></p>
  <table id="dead-letters">
    <thead><tr><th>Entry id</th><th>Dead-lettered</th><th>Reason</th><th>Task</th><th>Task id</th><th>Error</th></tr></thead>
    <tbody></tbody>
  </table>
</section>

<section id="detail" hidden>
  <h2>Dead letter <span id="detail-entry"></span></h2>
  <dl id="detail-fields"></dl>
  <!--writes--><div class="writes">
    <label><input type="checkbox" id="ignore-expiry"> ignore expiry</label>
    <label><input type="checkbox" id="drop-idempotency-key"> drop idempotency key</label>
    <button type="button" id="requeue">Requeue</button>
    <button type="button" id="purge" class="danger">Purge</button>
  </div><!--/writes-->
  <div id="action-result"></div>
  <h3>Error</h3>
  <p id="detail-error"></p>
  <pre id="detail-traceback"></pre>
  <h3>Envelope</h3>
  <pre id="detail-envelope"></pre>
  <h3>Result record</h3>
  <pre id="detail-result"></pre>
</section>
</main>
</body>
</html>
"""

STYLE = """
:root { --fg:#1d232b; --muted:#68717d; --line:#d9dee4; --bg:#f6f7f9; --accent:#2f6fdf; --bad:#c0392b; }
* { box-sizing: border-box; }
body { margin:0; font:14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color:var(--fg); background:var(--bg); }
header { display:flex; gap:1em; align-items:baseline; padding:.7em 1.2em; background:#1d232b; color:#fff; }
header h1 { margin:0; font-size:1.2em; }
header .muted { color:#aab3bf; }
main { padding:0 1.2em 2em; }
section { background:#fff; border:1px solid var(--line); border-radius:6px; padding:.4em 1em 1em; margin-top:1em; }
h2 { font-size:1.05em; margin:.6em 0; } h3 { font-size:.95em; margin:1em 0 .4em; }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:.3em .6em; border-bottom:1px solid var(--line); vertical-align:middle; }
th { font-weight:600; color:var(--muted); font-size:.85em; }
td.num, th.num { text-align:right; font-variant-numeric:tabular-nums; }
tbody tr.clickable { cursor:pointer; } tbody tr.clickable:hover { background:#eef3fc; }
tr.selected { background:#e3ecfb; }
.muted { color:var(--muted); }
.badge { border-radius:3px; padding:0 .5em; font-size:.85em; background:#3b4552; }
.badge.writes { background:#a0522d; }
.banner { background:#fdecea; color:var(--bad); padding:.6em 1.2em; border-bottom:1px solid #f5c6c0; white-space:pre-wrap; }
.bad { color:var(--bad); }
pre { background:var(--bg); border:1px solid var(--line); padding:.6em; overflow:auto; max-height:24em; white-space:pre-wrap; word-break:break-word; margin:0; }
dl { display:grid; grid-template-columns:max-content 1fr; gap:.2em 1em; margin:.4em 0; }
dt { color:var(--muted); } dd { margin:0; word-break:break-all; }
button { font:inherit; padding:.2em .8em; border:1px solid var(--line); border-radius:4px; background:#fff; cursor:pointer; }
button:hover { border-color:var(--accent); }
button.danger { color:var(--bad); }
input, select { font:inherit; padding:.2em .4em; border:1px solid var(--line); border-radius:4px; }
.filters { display:flex; flex-wrap:wrap; gap:.8em; align-items:center; }
td.error { max-width:32em; overflow:hidden; text-overflow:ellipsis; white-space:nowrap; }
svg.spark { display:block; }
svg.spark polyline { fill:none; stroke:var(--accent); stroke-width:1.5; }
svg.spark polyline.failed { stroke:var(--bad); }
body.login { max-width:24em; margin:4em auto; padding:0 1em; }
body.login input { width:100%; margin:.4em 0; }
"""

SCRIPT = r"""
"use strict";
const CSRF = document.querySelector('meta[name="nesko-csrf"]').content;
const REASONS = ["malformed", "unregistered", "expired", "redelivery_limit", "not_retryable", "max_retries"];
const state = { queue: null, letters: [], entry: null, allowWrites: false, timer: null, refreshS: 3 };
const $ = (sel) => document.querySelector(sel);

// Elements from values: text always goes through text nodes, never markup.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v; else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(c == null ? "" : String(c)));
  return node;
}

function duration(ms) {
  if (ms == null) return "-";
  const sign = ms < 0 ? "-" : ""; ms = Math.abs(Math.trunc(ms));
  const pad = (n) => String(n).padStart(2, "0");
  let t;
  if (ms < 1000) t = ms + "ms";
  else if (ms < 60000) t = (ms / 1000).toFixed(1) + "s";
  else if (ms < 3600000) t = Math.floor(ms / 60000) + "m" + pad(Math.floor(ms / 1000) % 60) + "s";
  else if (ms < 86400000) t = Math.floor(ms / 3600000) + "h" + pad(Math.floor(ms / 60000) % 60) + "m";
  else t = Math.floor(ms / 86400000) + "d" + pad(Math.floor(ms / 3600000) % 24) + "h";
  return sign + t;
}
const iso = (ms) => ms == null ? "-" : new Date(ms).toISOString();
const rate = (r) => r == null ? "-" : (r >= 10 ? r.toFixed(0) : r.toFixed(1));
const pretty = (v) => JSON.stringify(v, null, 2);

function errorSummary(e) {
  if (e == null) return "-";
  if (typeof e === "object") return (e.type || "?") + (e.message ? ": " + e.message : "");
  return String(e);
}

function banner(text) {
  const b = $("#banner");
  b.hidden = !text;
  b.textContent = text || "";
}

async function post(path, body) {
  const reply = await fetch(path, {
    method: "POST", credentials: "same-origin", cache: "no-store",
    headers: { "Content-Type": "application/json", "X-Nesko-CSRF": CSRF },
    body: JSON.stringify(body),
  });
  const data = await reply.json().catch(() => ({ error: reply.status + " " + reply.statusText }));
  if (!reply.ok) throw new Error(data.error || String(reply.status));
  return data;
}

function sparkline(history, key, cls) {
  const NS = "http://www.w3.org/2000/svg", w = 140, h = 26;
  const svg = document.createElementNS(NS, "svg");
  svg.setAttribute("class", "spark"); svg.setAttribute("width", w); svg.setAttribute("height", h);
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  const values = history.map((p) => p[key]).filter((v) => v != null);
  if (values.length < 2) return svg;
  const max = Math.max(1, ...values), step = w / (values.length - 1);
  const line = document.createElementNS(NS, "polyline");
  line.setAttribute("points", values.map((v, i) => `${(i * step).toFixed(1)},${(h - 2 - (v / max) * (h - 4)).toFixed(1)}`).join(" "));
  if (cls) line.setAttribute("class", cls);
  svg.append(line);
  const title = document.createElementNS(NS, "title");
  title.textContent = `${key}: now ${values[values.length - 1]}, max ${max}`;
  svg.append(title);
  return svg;
}

async function refresh() {
  let data;
  try {
    const reply = await fetch("/api/status", { credentials: "same-origin", cache: "no-store" });
    data = await reply.json();
    if (!reply.ok) throw new Error(data.error || String(reply.status));
  } catch (e) {
    banner("Cannot refresh: " + e.message);
    return;
  }
  banner(data.error);
  $("#redis").textContent = data.redis;
  state.allowWrites = data.allow_writes;
  state.refreshS = data.refresh_s || 3;
  const mode = $("#mode");
  mode.textContent = data.allow_writes ? "writes allowed" : "read-only";
  mode.className = "badge" + (data.allow_writes ? " writes" : "");
  $("#updated").textContent = data.time_ms ? "updated " + iso(data.time_ms) : "";
  $("#rate-source").textContent = data.source === "metrics" ? "throughput from the worker's /metrics" : "throughput estimated from Redis";
  const body = $("#queues tbody");
  const rows = data.queues.map((q) => {
    const due = q.next_due_in_ms;
    const row = el("tr", { class: "clickable" + (q.queue === state.queue ? " selected" : ""), "data-queue": q.queue },
      el("td", {}, q.queue), el("td", { class: "num" }, q.stream_length),
      el("td", { class: "num" }, q.group ? q.pending : "-"), el("td", { class: "num" }, q.lag),
      el("td", { class: "num" }, duration(q.oldest_waiting_age_ms)),
      el("td", { class: "num" }, q.group ? q.consumers.length : "-"), el("td", { class: "num" }, q.delayed),
      el("td", { class: "num" }, due == null ? "-" : due <= 0 ? "now" : "in " + duration(due)),
      el("td", { class: "num" + (q.dead_letters ? " bad" : "") }, q.dead_letters),
      el("td", { class: "num" }, rate(q.rates.done)),
      el("td", { class: "num" }, rate(q.rates.failed != null ? q.rates.failed : q.rates.dead_lettered)),
      el("td", {}, sparkline(q.history, "backlog")));
    row.addEventListener("click", () => selectQueue(q.queue));
    return row;
  });
  body.replaceChildren(...rows);
  $("#no-queues").hidden = data.queues.length > 0;
  const selected = data.queues.find((q) => q.queue === state.queue);
  if (selected) showConsumers(selected);
}

function showConsumers(q) {
  const box = $("#consumers");
  if (!q.group) { box.replaceChildren(el("p", { class: "muted" }, "No consumer group yet (no worker has started on this queue).")); return; }
  if (!q.consumers.length) { box.replaceChildren(el("p", { class: "muted" }, "No consumers.")); return; }
  box.replaceChildren(el("table", { id: "consumer-table" },
    el("thead", {}, el("tr", {}, el("th", {}, "Consumer"), el("th", { class: "num" }, "Pending"), el("th", { class: "num" }, "Idle"))),
    el("tbody", {}, ...q.consumers.map((c) => el("tr", {}, el("td", {}, c.name), el("td", { class: "num" }, c.pending), el("td", { class: "num" }, duration(c.idle_ms)))))));
}

function selectQueue(name) {
  state.queue = name;
  state.entry = null;
  history.replaceState(null, "", "#queue=" + encodeURIComponent(name));
  $("#queue-section").hidden = false;
  $("#detail").hidden = true;
  $("#queue-name").textContent = name;
  for (const r of document.querySelectorAll("#queues tbody tr")) r.classList.toggle("selected", r.dataset.queue === name);
  refresh();
  loadLetters();
}

async function loadLetters() {
  const body = { queue: state.queue, reason: $("#filter-reason").value, task: $("#filter-task").value.trim(),
                 since: $("#filter-since").value.trim(), limit: 200 };
  let data;
  try { data = await post("/api/dlq/list", body); } catch (e) { $("#dlq-summary").textContent = e.message; return; }
  state.letters = data.letters;
  $("#dlq-summary").textContent = `${data.letters.length} shown of ${data.total} dead letters` + (data.more ? " (more match)" : "");
  $("#dead-letters tbody").replaceChildren(...data.letters.map((d) => {
    const row = el("tr", { class: "clickable" + (d.entry_id === state.entry ? " selected" : ""), "data-entry": d.entry_id },
      el("td", {}, d.entry_id), el("td", {}, iso(d.time_ms)), el("td", {}, d.reason), el("td", {}, d.task || "-"),
      el("td", {}, d.task_id || "-"),
      el("td", { class: "error" }, d.error != null ? errorSummary(d.error) : d.malformed ? "(not an envelope: " + d.malformed + ")" : "-"));
    row.addEventListener("click", () => openLetter(d.entry_id));
    return row;
  }));
}

function field(dl, name, value) { dl.append(el("dt", {}, name), el("dd", {}, value)); }

async function openLetter(entryId) {
  let d;
  try { d = await post("/api/dlq/show", { queue: state.queue, entry_id: entryId }); }
  catch (e) { banner(e.message); return; }
  state.entry = entryId;
  for (const r of document.querySelectorAll("#dead-letters tbody tr")) r.classList.toggle("selected", r.dataset.entry === entryId);
  $("#detail").hidden = false;
  $("#action-result").replaceChildren();
  $("#detail-entry").textContent = d.entry_id;
  const dl = $("#detail-fields");
  dl.replaceChildren();
  field(dl, "queue", d.queue);
  field(dl, "dead-lettered", iso(d.time_ms));
  field(dl, "reason", d.reason);
  field(dl, "task", d.task || "-");
  field(dl, "task id", d.task_id || "-");
  if (d.envelope) {
    field(dl, "retries", `${d.envelope.retries ?? 0} of ${d.envelope.max_retries ?? 3}`);
    if (d.envelope.idempotency_key != null) field(dl, "idempotency key", d.envelope.idempotency_key);
    if (d.envelope.expires_at != null) field(dl, "expires at", iso(d.envelope.expires_at));
  } else {
    field(dl, "payload", "not a valid envelope: " + d.malformed);
  }
  const err = d.error;
  $("#detail-error").textContent = err == null ? "none recorded (dead-lettered before an attempt)" :
    errorSummary(err) + (err && err.origin ? "  (origin: " + err.origin + ")" : "");
  $("#detail-traceback").textContent = err && err.traceback ? err.traceback : "";
  $("#detail-traceback").hidden = !(err && err.traceback);
  $("#detail-envelope").textContent = d.envelope ? pretty(d.envelope) : d.payload;
  $("#detail-result").textContent = d.result == null ? "none" :
    pretty(d.result) + (d.result_ttl_ms != null ? "\n(expires in " + duration(d.result_ttl_ms) + ")" : "");
  $("#detail").scrollIntoView({ block: "nearest" });
}

function showOutcomes(box, outcomes) {
  box.replaceChildren(el("ul", { id: "outcomes" }, ...outcomes.map((o) =>
    el("li", { class: o.status === "requeued" ? "" : "bad" },
      `${o.status} ${o.entry_id}` + (o.new_id ? " as " + o.new_id : "") + (o.why ? ": " + o.why : "")))));
}

async function requeue(entryIds, box) {
  if (!confirm(`Requeue ${entryIds.length} dead letter(s) of ${state.queue}?`)) return;
  try {
    const r = await post("/api/dlq/requeue", { queue: state.queue, entry_ids: entryIds,
      ignore_expiry: $("#ignore-expiry").checked, drop_idempotency_key: $("#drop-idempotency-key").checked });
    showOutcomes(box, r.outcomes);
  } catch (e) { box.replaceChildren(el("p", { class: "bad" }, e.message)); }
  await loadLetters(); refresh();
}

async function purge(entryIds, box) {
  if (!confirm(`Delete ${entryIds.length} dead letter(s) of ${state.queue} for good?`)) return;
  try {
    const r = await post("/api/dlq/purge", { queue: state.queue, entry_ids: entryIds });
    box.replaceChildren(el("p", {}, `deleted ${r.deleted} of ${entryIds.length}`));
  } catch (e) { box.replaceChildren(el("p", { class: "bad" }, e.message)); }
  await loadLetters(); refresh();
}

async function lookup(ev) {
  ev.preventDefault();
  const box = $("#lookup-result");
  try {
    const r = await post("/api/result", { task_id: $("#task-id").value });
    const status = r.result && typeof r.result === "object" ? r.result.status : "unreadable";
    const parts = [el("p", {}, `task ${r.task_id}: `, el("strong", { id: "lookup-status" }, status),
      r.result_ttl_ms != null ? ` (record expires in ${duration(r.result_ttl_ms)})` : "")];
    const err = r.result && r.result.error;
    if (err && err.traceback) parts.push(el("pre", {}, err.traceback));
    parts.push(el("pre", { id: "lookup-record" }, pretty(r.result)));
    box.replaceChildren(...parts);
  } catch (e) { box.replaceChildren(el("p", { class: "bad" }, e.message)); }
}

document.addEventListener("DOMContentLoaded", async () => {
  const reasons = $("#filter-reason");
  for (const r of REASONS) reasons.append(el("option", { value: r }, r));
  $("#dlq-filter").addEventListener("submit", (ev) => { ev.preventDefault(); loadLetters(); });
  $("#lookup").addEventListener("submit", lookup);
  // The write controls are only in the page of a dashboard that allows writes.
  if ($("#requeue")) {
    $("#requeue").addEventListener("click", () => requeue([state.entry], $("#action-result")));
    $("#purge").addEventListener("click", () => purge([state.entry], $("#action-result")).then(() => { $("#detail").hidden = true; }));
    $("#requeue-shown").addEventListener("click", () => state.letters.length && requeue(state.letters.map((d) => d.entry_id), $("#bulk-result")));
    $("#purge-shown").addEventListener("click", () => state.letters.length && purge(state.letters.map((d) => d.entry_id), $("#bulk-result")));
  }
  await refresh();
  const m = location.hash.match(/^#queue=(.+)$/);
  if (m) selectQueue(decodeURIComponent(m[1]));
  state.timer = setInterval(refresh, state.refreshS * 1000);
});
"""
