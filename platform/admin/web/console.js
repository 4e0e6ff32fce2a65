// The console's script: routing between the views, polling the API, the
// live chart, the agents table and detail, and the sniffer's sequence
// diagram. Text from agents and messages is only ever set as textContent
// (never as markup), and the page redraws at most once per frame.
"use strict";

const token = new URLSearchParams(location.search).get("token") || sessionStorage.getItem("vemo-token") || "";
if (token) sessionStorage.setItem("vemo-token", token);

function apiUrl(path) {
  if (!token) return path;
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}
async function api(method, path, body) {
  const init = { method, headers: {} };
  if (token) init.headers.Authorization = "Bearer " + token;
  if (body !== undefined) { init.headers["Content-Type"] = "application/json"; init.body = JSON.stringify(body); }
  const res = await fetch(path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { data = { error: res.statusText }; }
  if (!res.ok) throw new Error((data && data.error) || res.statusText);
  return data;
}
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  if (attrs) for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = String(text);
  return e;
}
const $ = (id) => document.getElementById(id);
function showResult(node, ok, text) { node.className = "result " + (ok ? "ok" : "bad"); node.textContent = text; }
function fmtBytes(n) { const u = ["B", "KiB", "MiB", "GiB"]; let i = 0; while (n >= 1024 && i < 3) { n /= 1024; i++; } return n.toFixed(i ? 1 : 0) + " " + u[i]; }
function fmtDuration(ms) { const s = Math.floor(ms / 1000); const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60; return (h ? h + "h " : "") + (h || m ? m + "m " : "") + (s % 60) + "s"; }

// ---- routing ----
const views = { overview: null, agents: null, sniffer: null };
let current = null;
function route() {
  const p = location.pathname;
  const name = p.startsWith("/agents") ? "agents" : p.startsWith("/sniffer") ? "sniffer" : "overview";
  for (const v of Object.keys(views)) $("view-" + v).hidden = v !== name;
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("active", a.dataset.view === name);
  if (current && current !== name && views[current].leave) views[current].leave();
  current = name;
  views[name].enter();
}
function go(path) { history.pushState(null, "", path); route(); }
window.addEventListener("popstate", route);

// ---- overview ----
const rate = { points: [], last: null, timer: null };
const cardDefs = [["name", "platform", true], ["version", "version"], ["uptime", "uptime"], ["threads", "worker threads"],
  ["agents", "agents"], ["delivered", "delivered"], ["failedTotal", "failed"], ["sentRemote", "sent to other hosts"],
  ["http", "HTTP connections in / out"], ["outgoing", "waiting for other hosts"],
  ["rate", "messages / s"], ["memory", "memory"], ["cpu", "CPU time"], ["addresses", "addresses", true]];
const cardNodes = {};
function buildCards() {
  const box = $("cards");
  for (const [key, label, small] of cardDefs) {
    const c = el("div", { class: "card" });
    c.append(el("div", { class: "label" }, label));
    const v = el("div", { class: "value" + (small ? " small" : ""), id: "card-" + key }, "–");
    c.append(v); box.append(c); cardNodes[key] = v;
  }
}
function setCard(key, text) { const n = cardNodes[key]; if (n.textContent !== text) { n.textContent = text; n.title = text; } }
async function pollPlatform() {
  try {
    const p = await api("GET", "/api/platform");
    $("status").className = "status ok";
    $("platform-name").textContent = p.name;
    document.title = "vemo · " + p.name;
    const now = performance.now();
    if (rate.last) {
      const dt = (now - rate.last.t) / 1000;
      const r = dt > 0 ? Math.max(0, p.delivered - rate.last.delivered) / dt : 0;
      rate.points.push({ t: Date.now(), r });
      while (rate.points.length > 300) rate.points.shift();
    }
    rate.last = { t: now, delivered: p.delivered };
    const failed = Object.values(p.failed || {}).reduce((a, b) => a + b, 0);
    setCard("name", p.name); setCard("version", p.version); setCard("uptime", fmtDuration(p.uptimeMillis));
    setCard("threads", String(p.threads)); setCard("agents", p.agents.toLocaleString());
    setCard("delivered", p.delivered.toLocaleString()); setCard("failedTotal", failed.toLocaleString());
    setCard("sentRemote", p.sentRemote.toLocaleString());
    const h = p.http;
    setCard("http", h ? h.connectionsIn + " / " + h.connectionsOut : "no transport");
    setCard("outgoing", h ? h.queuedMessages.toLocaleString() + " · " + fmtBytes(h.queuedBytes) : "no transport");
    setCard("rate", rate.points.length ? Math.round(rate.points[rate.points.length - 1].r).toLocaleString() : "–");
    setCard("memory", fmtBytes(p.memoryBytes)); setCard("cpu", p.cpuSeconds.toFixed(1) + " s");
    setCard("addresses", (p.addresses || []).join(" ") || "no transport");
    const body = $("failures").tBodies[0];
    const rows = Object.entries(p.failed || {}).sort((a, b) => b[1] - a[1]);
    while (body.rows.length > rows.length) body.deleteRow(-1);
    rows.forEach(([reason, n], i) => {
      const row = body.rows[i] || body.insertRow();
      if (!row.cells.length) { row.insertCell(); row.insertCell().className = "num"; }
      row.cells[0].textContent = reason; row.cells[1].textContent = n.toLocaleString();
    });
    if (current === "overview") requestAnimationFrame(drawChart);
  } catch (e) { $("status").className = "status bad"; $("status").title = String(e.message || e); }
}
function drawChart() {
  const c = $("rate-chart");
  const w = c.clientWidth || 1200, h = c.clientHeight || 220, dpr = window.devicePixelRatio || 1;
  if (c.width !== w * dpr) { c.width = w * dpr; c.height = h * dpr; }
  const g = c.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0); g.clearRect(0, 0, w, h);
  const pad = { l: 56, r: 10, t: 10, b: 22 };
  const pts = rate.points, span = 300 * 1000, end = Date.now();
  const max = Math.max(10, ...pts.map((p) => p.r)) * 1.15;
  g.strokeStyle = "#e3e7ee"; g.fillStyle = "#6b7385"; g.font = "11px system-ui"; g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = pad.t + (h - pad.t - pad.b) * i / 4;
    g.beginPath(); g.moveTo(pad.l, y); g.lineTo(w - pad.r, y); g.stroke();
    g.fillText(Math.round(max * (1 - i / 4)).toLocaleString(), 4, y + 4);
  }
  for (let m = 0; m <= 5; m++) g.fillText(m === 0 ? "now" : "-" + m + "m", w - pad.r - (w - pad.l - pad.r) * m / 5 - 12, h - 6);
  if (pts.length < 2) return;
  const x = (t) => pad.l + (w - pad.l - pad.r) * (1 - (end - t) / span);
  const y = (r) => pad.t + (h - pad.t - pad.b) * (1 - r / max);
  g.beginPath(); pts.forEach((p, i) => (i ? g.lineTo(x(p.t), y(p.r)) : g.moveTo(x(p.t), y(p.r))));
  g.strokeStyle = "#2f6fde"; g.lineWidth = 2; g.stroke();
  g.lineTo(x(pts[pts.length - 1].t), y(0)); g.lineTo(x(pts[0].t), y(0)); g.closePath();
  g.fillStyle = "rgba(47,111,222,.10)"; g.fill();
}
views.overview = { enter() { requestAnimationFrame(drawChart); } };

// ---- agents ----
const table = { cursors: [""], page: 0, rows: [], sortByQueue: false, selected: null, timer: null };
function agentsQuery() {
  const prefix = $("agent-search").value.trim();
  const after = table.cursors[table.page];
  return "/api/agents?limit=100&prefix=" + encodeURIComponent(prefix) + (after ? "&after=" + encodeURIComponent(after) : "");
}
async function loadAgents() {
  try {
    const data = await api("GET", agentsQuery());
    table.rows = data.agents;
    table.cursors.length = table.page + 1;
    if (data.next) table.cursors.push(data.agents.length ? data.agents[data.agents.length - 1].name : "");
    $("page-next").disabled = !data.next; $("page-prev").disabled = table.page === 0;
    $("page-info").textContent = "page " + (table.page + 1) + (data.agents.length ? " · " + data.agents[0].name + " … " + data.agents[data.agents.length - 1].name : " · no agents");
    renderAgents();
  } catch (e) { $("page-info").textContent = String(e.message || e); }
}
function renderAgents() {
  const rows = table.sortByQueue ? [...table.rows].sort((a, b) => b.queue - a.queue || (a.name < b.name ? -1 : 1)) : table.rows;
  const body = $("agents-table").tBodies[0];
  while (body.rows.length > rows.length) body.deleteRow(-1);
  rows.forEach((a, i) => {
    let row = body.rows[i];
    if (!row) { row = body.insertRow(); for (let k = 0; k < 7; k++) row.insertCell().className = k >= 3 ? "num" : ""; row.cells[0].className = "name"; }
    const vals = [a.name, a.class, a.state, a.shard, a.queue.toLocaleString(), a.received.toLocaleString(), a.sent.toLocaleString()];
    vals.forEach((v, k) => { const s = String(v); if (row.cells[k].textContent !== s) row.cells[k].textContent = s; });
    row.cells[2].className = "state-" + a.state;
    row.dataset.name = a.name;
    row.classList.toggle("selected", a.name === table.selected);
  });
}
async function showDetail(name) {
  table.selected = name; renderAgents();
  const box = $("agent-detail");
  try {
    const a = await api("GET", "/api/agents/" + encodeURIComponent(name));
    box.hidden = false;
    $("detail-name").textContent = a.name;
    const dl = $("detail-fields"); dl.replaceChildren();
    for (const [k, v] of [["class", a.class], ["state", a.state], ["shard", a.shard], ["queue", a.queue], ["received", a.received], ["sent", a.sent]]) {
      dl.append(el("dt", null, k), el("dd", null, v));
    }
    const args = $("detail-args"); args.replaceChildren();
    if (!a.args.length) args.append(el("li", { class: "hint" }, "none"));
    for (const s of a.args) args.append(el("li", null, s));
    const beh = $("detail-behaviours").tBodies[0]; beh.replaceChildren();
    for (const b of a.behaviours) {
      const row = beh.insertRow();
      row.insertCell().textContent = b.kind;
      row.insertCell().textContent = b.state + (b.dueInMillis !== undefined ? " (due in " + b.dueInMillis + " ms)" : "");
    }
    $("detail-sniff").href = "/sniffer?agents=" + encodeURIComponent(a.name);
  } catch (e) {
    box.hidden = false; $("detail-name").textContent = name;
    showResult($("detail-result"), false, String(e.message || e));
  }
}
function agentFromPath() { const m = location.pathname.match(/^\/agents\/(.+)$/); return m ? decodeURIComponent(m[1]) : null; }
views.agents = {
  enter() {
    loadAgents();
    const name = agentFromPath();
    if (name) showDetail(name); else { $("agent-detail").hidden = true; table.selected = null; }
    clearInterval(table.timer);
    table.timer = setInterval(() => { loadAgents(); if (table.selected && !document.hidden) refreshDetail(); }, 2000);
  },
  leave() { clearInterval(table.timer); },
};
async function refreshDetail() {
  try {
    const a = await api("GET", "/api/agents/" + encodeURIComponent(table.selected));
    const dds = $("detail-fields").querySelectorAll("dd");
    [a.class, a.state, a.shard, a.queue, a.received, a.sent].forEach((v, i) => { if (dds[i] && dds[i].textContent !== String(v)) dds[i].textContent = String(v); });
  } catch (e) { /* removed meanwhile: the table shows it */ }
}
function wireAgents() {
  let searchTimer = null;
  $("agent-search").addEventListener("input", () => { clearTimeout(searchTimer); searchTimer = setTimeout(() => { table.page = 0; table.cursors = [""]; loadAgents(); }, 200); });
  $("page-next").addEventListener("click", () => { if (table.cursors.length > table.page + 1) { table.page++; loadAgents(); } });
  $("page-prev").addEventListener("click", () => { if (table.page > 0) { table.page--; loadAgents(); } });
  $("sort-queue").addEventListener("click", () => { table.sortByQueue = !table.sortByQueue; $("sort-queue").classList.toggle("on", table.sortByQueue); renderAgents(); });
  $("agents-table").tBodies[0].addEventListener("click", (ev) => {
    const row = ev.target.closest("tr"); if (!row || !row.dataset.name) return;
    history.pushState(null, "", "/agents/" + encodeURIComponent(row.dataset.name));
    $("detail-result").textContent = "";
    showDetail(row.dataset.name);
  });
  for (const p of ["inform", "request", "query-ref", "query-if", "propagate", "agree", "refuse", "failure", "cfp", "propose", "confirm", "cancel", "subscribe"]) $("send-performative").append(el("option", { value: p }, p));
  $("send-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!table.selected) return;
    const body = { performative: $("send-performative").value, content: $("send-content").value };
    if ($("send-conversation").value) body["conversation-id"] = $("send-conversation").value;
    try { await api("POST", "/api/agents/" + encodeURIComponent(table.selected) + "/messages", body); showResult($("detail-result"), true, "sent to " + table.selected); }
    catch (e) { showResult($("detail-result"), false, String(e.message || e)); }
  });
  $("remove-button").addEventListener("click", async () => {
    const name = table.selected; if (!name || !confirm("Remove agent " + name + "?")) return;
    try { await api("DELETE", "/api/agents/" + encodeURIComponent(name)); showResult($("detail-result"), true, "removed " + name); table.selected = null; history.pushState(null, "", "/agents"); loadAgents(); }
    catch (e) { showResult($("detail-result"), false, String(e.message || e)); }
  });
  $("start-open").addEventListener("click", async () => {
    const f = $("start-form"); f.hidden = !f.hidden;
    if (!f.hidden && !$("start-class").options.length) {
      try { const c = await api("GET", "/api/classes"); for (const n of c.classes) $("start-class").append(el("option", { value: n }, n)); } catch (e) { /* shown on submit */ }
    }
  });
  $("start-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const args = $("start-args").value.trim().split(/\s+/).filter((s) => s);
    try { await api("POST", "/api/agents", { name: $("start-name").value.trim(), class: $("start-class").value, args }); showResult($("start-result"), true, "started " + $("start-name").value.trim()); loadAgents(); }
    catch (e) { showResult($("start-result"), false, String(e.message || e)); }
  });
}

// ---- sniffer ----
const SVGNS = "http://www.w3.org/2000/svg";
const sniff = { source: null, events: [], lanes: [], laneIndex: new Map(), paused: false, count: 0, skipped: 0, dirty: false, drawn: 0, max: 500, picked: null };
const TOP = 8, ROW_H = 22;
let LANE_W = 150;  // narrowed so that every lane fits the panel
function svg(tag, attrs, text) { const e = document.createElementNS(SVGNS, tag); for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v); if (text !== undefined) e.textContent = String(text); return e; }
function snifferAgents() { return new URLSearchParams(location.search).get("agents") || ""; }
function lane(name) {
  if (!sniff.laneIndex.has(name)) { sniff.laneIndex.set(name, sniff.lanes.length); sniff.lanes.push(name); sniff.relayout = true; }
  return sniff.laneIndex.get(name);
}
function openStream() {
  if (sniff.source) sniff.source.close();
  const agents = snifferAgents();
  $("sniff-agents").value = agents;
  sniff.lanes = []; sniff.laneIndex = new Map(); sniff.relayout = true;
  for (const a of agents.split(",").map((s) => s.trim()).filter((s) => s)) lane(a);
  const src = new EventSource(apiUrl("/api/messages" + (agents ? "?agents=" + encodeURIComponent(agents) : "")));
  src.onmessage = (ev) => {
    if (sniff.paused) return;
    const m = JSON.parse(ev.data);
    sniff.events.push(m); sniff.count++;
    if (sniff.events.length > sniff.max) sniff.events.splice(0, sniff.events.length - sniff.max);
    schedule();
  };
  src.addEventListener("skipped", (ev) => { sniff.skipped += JSON.parse(ev.data).skipped; schedule(); });
  src.onerror = () => { $("status").className = "status bad"; };
  src.onopen = () => { $("status").className = "status ok"; };
  sniff.source = src;
  schedule();
}
function schedule() { if (!sniff.dirty) { sniff.dirty = true; requestAnimationFrame(drawSequence); } }
function drawSequence() {
  sniff.dirty = false;
  $("sniff-count").textContent = sniff.count.toLocaleString();
  $("sniff-skipped").textContent = sniff.skipped.toLocaleString();
  const root = $("sequence");
  for (const m of sniff.events) { lane(m.sender); for (const r of m.receivers) lane(r); }
  const fit = Math.max(90, Math.min(150, Math.floor(($("diagram").clientWidth - 40) / Math.max(1, sniff.lanes.length))));
  if (fit !== LANE_W) { LANE_W = fit; sniff.relayout = true; }
  const height = TOP + ROW_H * (sniff.events.length + 1);
  const width = Math.max(LANE_W * sniff.lanes.length + 40, 400);
  root.setAttribute("width", width); root.setAttribute("height", height);
  // Lanes are rebuilt only when one is added; arrows are kept in a pool and
  // their attributes changed in place, so nothing flickers under load.
  // Lanes are rebuilt only when one is added or the diagram grows; arrows
  // are kept in a pool and changed in place, so nothing flickers under load.
  const head = $("sequence-head");
  head.setAttribute("width", width);
  let lanesG = root.querySelector("g.lanes"), arrowsG = root.querySelector("g.arrows");
  if (!lanesG) { lanesG = svg("g", { class: "lanes" }); arrowsG = svg("g", { class: "arrows" }); root.append(lanesG, arrowsG); }
  if (sniff.relayout) {
    head.replaceChildren();
    sniff.lanes.forEach((name, i) => {
      const x = 20 + LANE_W * i + LANE_W / 2;
      head.append(svg("rect", { class: "lane-box", x: x - LANE_W / 2 + 8, y: 6, width: LANE_W - 16, height: 24, rx: 5 }));
      const room = Math.floor((LANE_W - 24) / 7.5);
      const t = svg("text", { class: "lane-label", x, y: 22, "text-anchor": "middle" }, name.length > room ? name.slice(0, room - 1) + "…" : name);
      t.append(svg("title", {}, name)); head.append(t);
    });
  }
  if (sniff.relayout || lanesG.dataset.h !== String(height)) {
    lanesG.replaceChildren();
    sniff.lanes.forEach((name, i) => {
      const x = 20 + LANE_W * i + LANE_W / 2;
      lanesG.append(svg("line", { class: "lifeline", x1: x, y1: 0, x2: x, y2: height }));
    });
    lanesG.dataset.h = String(height); sniff.relayout = false;
  }
  while (arrowsG.childNodes.length > sniff.events.length) arrowsG.lastChild.remove();
  sniff.events.forEach((m, i) => {
    let g = arrowsG.childNodes[i];
    if (!g) {
      g = svg("g", { class: "arrow" });
      g.append(svg("line", { class: "hit" }), svg("line", {}), svg("polygon", {}), svg("text", { "text-anchor": "middle" }));
      g.addEventListener("mouseenter", () => pick(g)); g.addEventListener("click", () => pick(g));
      arrowsG.append(g);
    }
    g.index = i;
    const from = 20 + LANE_W * lane(m.sender) + LANE_W / 2;
    const to = 20 + LANE_W * lane(m.receivers[0] || m.sender) + LANE_W / 2;
    const y = TOP + ROW_H * (i + 1), dir = to >= from ? 1 : -1, self = to === from;
    const x2 = self ? from + 30 : to - dir * 2;
    const [hit, line, head, label] = g.childNodes;
    for (const l of [hit, line]) { l.setAttribute("x1", from); l.setAttribute("y1", y); l.setAttribute("x2", x2); l.setAttribute("y2", y); }
    const hd = self ? -1 : dir;
    head.setAttribute("points", x2 + "," + y + " " + (x2 - 7 * hd) + "," + (y - 4) + " " + (x2 - 7 * hd) + "," + (y + 4));
    const room = Math.max(8, Math.floor((Math.abs(to - from) || LANE_W) / 6.6) - m.performative.length - 2);
    const text = m.performative + ": " + (m.content.length > room ? m.content.slice(0, room - 1) + "…" : m.content) + (m.delivered ? "" : " ✗");
    if (label.textContent !== text) label.textContent = text;
    label.setAttribute("x", self ? from + 60 : (from + to) / 2); label.setAttribute("y", y - 4);
    g.setAttribute("class", "arrow" + (m.delivered ? "" : " failed") + (sniff.picked === m ? " picked" : ""));
  });
  const box = $("diagram");
  if (!sniff.paused && box.scrollHeight - box.scrollTop - box.clientHeight < 3 * ROW_H + 40) box.scrollTop = box.scrollHeight;
}
function pick(g) {
  const m = sniff.events[g.index]; if (!m) return;
  sniff.picked = m;
  const box = $("message-detail"); box.replaceChildren();
  box.append(el("h2", null, m.performative + (m.delivered ? "" : " (failed)")));
  const dl = el("dl");
  for (const [k, v] of [["time", new Date(m.time).toLocaleTimeString([], { hour12: false }) + "." + String(m.time % 1000).padStart(3, "0")], ["sender", m.sender], ["receivers", m.receivers.join(", ")], ["conversation-id", m["conversation-id"] || "–"], ["status", m.delivered ? "delivered" : "failed: " + m.reason]]) dl.append(el("dt", null, k), el("dd", null, v));
  box.append(dl, el("h3", null, "content" + (m.truncated ? " (first 1 KiB)" : "")), el("pre", null, m.content));
  schedule();
}
views.sniffer = {
  enter() { if (!sniff.source || sniff.stream !== snifferAgents()) { sniff.stream = snifferAgents(); openStream(); } },
  leave() {},
};
function wireSniffer() {
  const watch = () => { const a = $("sniff-agents").value.split(",").map((s) => s.trim()).filter((s) => s).join(","); go("/sniffer" + (a ? "?agents=" + encodeURIComponent(a).replace(/%2C/g, ",") : "")); };
  $("sniff-watch").addEventListener("click", watch);
  $("sniff-agents").addEventListener("keydown", (ev) => { if (ev.key === "Enter") watch(); });
  $("sniff-pause").addEventListener("click", () => { sniff.paused = !sniff.paused; $("sniff-pause").classList.toggle("on", sniff.paused); $("sniff-pause").textContent = sniff.paused ? "Resume" : "Pause"; });
  $("sniff-clear").addEventListener("click", () => { sniff.events = []; sniff.count = 0; sniff.skipped = 0; sniff.picked = null; schedule(); });
  $("sniff-save").addEventListener("click", () => {
    const blob = new Blob([JSON.stringify(sniff.events, null, 2)], { type: "application/json" });
    const a = el("a", { href: URL.createObjectURL(blob), download: "messages.json" }); document.body.append(a); a.click(); a.remove();
  });
}

// ---- start ----
document.addEventListener("DOMContentLoaded", () => {
  buildCards(); wireAgents(); wireSniffer();
  document.querySelector("nav").addEventListener("click", (ev) => { const a = ev.target.closest("a"); if (!a) return; ev.preventDefault(); go(a.getAttribute("href")); });
  $("detail-sniff").addEventListener("click", (ev) => { ev.preventDefault(); go($("detail-sniff").getAttribute("href")); });
  pollPlatform(); setInterval(pollPlatform, 1000);
  route();
});
