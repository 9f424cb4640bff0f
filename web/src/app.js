// The live workspace of `vqhost serve`: the vessel on the x-y plane, strip
// charts of any recorded column, the parameter table and the run controls.
// Everything comes from the vqhost process that served this page.
import uPlot from 'uplot';

// The token of the printed address; the server has also put it into a
// same-site cookie, so the address bar need not show it any longer.
const token = new URLSearchParams(location.search).get('token') || '';
if (token) history.replaceState(null, '', location.pathname);
const $ = (id) => document.getElementById(id);
const PALETTE = ['#4cc9f0', '#f8961e', '#90be6d', '#f94144', '#c77dff', '#f9c74f', '#43aa8b', '#ff8fab'];
const MAX_SECONDS = 600; // the longest chart window, as long as the server's history holds it
const STATUS_WAIT_MS = 5000; // a status request unanswered this long: the server does not answer
const NON_FINITE = { inf: Infinity, '-inf': -Infinity, nan: NaN };
// JSON has no infinities nor NaN: the server sends null for them and names
// each in "nonFinite" as [position in `list`..., kind]; puts them back.
function putNonFinite(list, nonFinite) {
  for (const at of nonFinite || []) {
    let a = list;
    for (let k = 0; k + 2 < at.length; ++k) a = a[at[k]];
    a[at[at.length - 2]] = NON_FINITE[at[at.length - 1]];
  }
}

// A request that `waitMs` (when given) passes without an answer fails as
// one that the server does not answer.
async function api(path, body, waitMs) {
  const init = { headers: token ? { Authorization: 'Bearer ' + token } : {} };
  if (waitMs) init.signal = AbortSignal.timeout(waitMs);
  const silent = () => Object.assign(new Error('the server does not answer'), { unreachable: true, silent: true });
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e.name === 'TimeoutError') throw silent();
    // No answer at all: the server is gone, or the connection is lost.
    throw Object.assign(new Error('the server cannot be reached'), { unreachable: true });
  }
  let data = {};
  try { data = await res.json(); } catch (e) { if (e.name === 'TimeoutError') throw silent(); data = { error: res.statusText }; }
  if (!res.ok) throw Object.assign(new Error(data.error || res.statusText), { status: res.status });
  return data;
}

// "—" for a value that is missing; the module's infinities and NaN as such.
function fmt(v) {
  if (v === null || v === undefined) return '—';
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'inf';
  if (v === -Infinity) return '-inf';
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1e10 || a < 1e-3) return v.toExponential(4);
  // Six significant digits, and a large value to its hundredths: positions
  // at map coordinates (a northing of 6,000,010 m) a metre apart differ.
  return String(+v.toPrecision(Math.max(6, Math.floor(Math.log10(a)) + 3)));
}
// A duration in the unit that reads best, as the run summary of vqhost has
// it: below a microsecond in whole nanoseconds, then µs, ms and s, each up to
// where its rounded value would be the next unit's 1.
function fmtSeconds(s) {
  if (s === null || s === undefined) return '—';
  if (s < 0.9995e-6) return (s * 1e9).toFixed(0) + ' ns';
  if (s < 0.99995e-3) return (s * 1e6).toFixed(1) + ' µs';
  if (s < 0.999995) return (s * 1e3).toFixed(2) + ' ms';
  return s.toFixed(3) + ' s';
}

// The seconds of samples the page keeps and charts at most: what the server's
// history holds (600 s, or less where that many rows of a small step would
// not fit in its memory), so that a reload shows all a chart showed.
function maxSeconds() {
  const h = info && info.historySeconds;
  return h > 0 ? Math.max(1, Math.min(MAX_SECONDS, Math.floor(h))) : MAX_SECONDS;
}
// Rows this page's streams did not get (too slow for them, or not sent again
// after a reconnect); those the run's ring dropped are in status.dropped.
let pageLost = 0;

// ---- samples: the last maxSeconds() of every streamed column ----
const store = { time: [], cols: new Map() };
// A row that is not after the last one starts the samples again from its
// time: a restore has taken the run back there, or the stream has connected
// anew and sends its history again. The rows from that time on are dropped.
function cutFrom(t0) {
  const t = store.time;
  let k = t.length;
  while (k > 0 && t[k - 1] >= t0) --k;
  t.length = k;
  for (const a of store.cols.values()) a.length = Math.min(a.length, k);
}
// Rows missing before `t`: a row of nulls between the last row and `t`, at
// which the charts' lines and the map's track break.
function addGap(t) {
  store.time.push((store.time[store.time.length - 1] + t) / 2);
  for (const a of store.cols.values()) while (a.length < store.time.length) a.push(null);
}
// Rows missing are those the stream was too slow for (`lost` of them before
// this batch) and those the run's own ring dropped (counted in the status):
// the time then goes on by more than a step. A line drawn across would show
// values the run never had. The first batch of a stream opened anew (`fresh`)
// that starts after a step past the page's last row: the rows between were
// not sent again (they left the server's history), and count as this page's.
function addRows(colIdx, rows, lost, fresh) {
  const step = info.baseStep > 0 ? info.baseStep : Infinity;
  pageLost += lost;
  const last = store.time[store.time.length - 1];
  if (fresh && rows.length && rows[0][0] - last > 1.5 * step) pageLost += Math.round((rows[0][0] - last) / step) - 1;
  rows.forEach((r, i) => {
    const t = store.time;
    if (t.length && !(r[0] > t[t.length - 1])) cutFrom(r[0]);
    if (t.length && ((i === 0 && lost > 0) || r[0] - t[t.length - 1] > 1.5 * step)) addGap(r[0]);
    store.time.push(r[0]);
    for (let k = 1; k < colIdx.length; ++k) {
      let a = store.cols.get(colIdx[k]);
      if (!a) { a = new Array(store.time.length - 1).fill(null); store.cols.set(colIdx[k], a); }
      a.push(r[k]);
    }
  });
  // Columns not in this batch keep their place.
  for (const [c, a] of store.cols) while (a.length < store.time.length) a.push(null);
  const t = store.time;
  if (t.length > 2 && t[t.length - 1] - t[0] > maxSeconds() * 1.1) {
    const cut = t.findIndex((x) => x >= t[t.length - 1] - maxSeconds());
    t.splice(0, cut);
    for (const a of store.cols.values()) a.splice(0, cut);
  }
}
function latest(col) {
  const a = store.cols.get(col);
  return a && a.length ? a[a.length - 1] : null;
}

// ---- state ----
let info = null;
let status = {};
let lastEvent = 0;
let paramValues = [];
const pending = new Map(); // param index -> Map(element -> text)
let applying = false; // an Apply is on its way
const sent = new Map(); // "param:element" -> { text, value, batch }: applied, not yet read back
// The Applies whose values are not all read back yet: { all: the assignments
// as the run's events tell them, since: the last event before, told: the seq
// of the event that told it done (0: not yet) }.
const batches = new Set();
let paramsAsOf = 0; // the values read back hold every change told by an event up to this one
let frozen = false;
const charts = [];
let source = null;
// The snapshot Restore should take: the one picked in the list, or else the
// one this page took last (selected once it is written and listed).
let snapshotChoice = '';

function colIndex(name) { return info.columns.indexOf(name); }

// ---- stream ----
function wantedColumns() {
  const s = new Set([0]);
  const add = (n) => { const i = colIndex(n); if (i >= 0) s.add(i); };
  if (info.pose) Object.values(info.pose).forEach(add);
  if (info.route && info.route.kind === 'ellipse') ['xc', 'yc', 'rx', 'ry'].forEach((k) => add(info.route[k]));
  for (const c of charts) for (const n of c.series) add(n);
  for (const p of info.inputs) if (p.column) add(p.column);
  return [...s].sort((a, b) => a - b);
}
let retry = null;
let serverLost = false; // the last status request had no answer (the banner says so)
function connect() {
  if (source) source.close();
  clearTimeout(retry);
  // The server sends its recent history again on every new stream: its rows
  // take the place of those the page has from their time on (see cutFrom).
  // The rows before stay, also while the stream is refused (the server gone
  // and another in its place): nothing the page has shown is lost.
  const cols = wantedColumns();
  source = new EventSource('/api/stream?cols=' + cols.join(','));
  // The browser opens a stream cut off anew by itself: each one starts fresh.
  let fresh = true;
  source.addEventListener('open', () => { fresh = true; });
  source.addEventListener('samples', (ev) => {
    const d = JSON.parse(ev.data);
    // JSON has no infinities nor NaN: the rows have null for them, and
    // "nonFinite" names them ([row, position in cols, kind]).
    putNonFinite(d.rows, d.nonFinite);
    addRows(d.cols, d.rows, d.lost, fresh);
    fresh = false;
    window.__vqSamples = (window.__vqSamples || 0) + d.rows.length;
  });
  source.addEventListener('end', () => source.close());
  // A stream the server refuses (too many open, or the run's server gone and
  // another in its place) is not tried again by the browser: say so, and try
  // again now and then. One that is only cut off the browser opens again.
  const es = source, note = $('stream-msg');
  es.addEventListener('open', () => { note.hidden = true; });
  es.addEventListener('error', () => {
    if (es !== source || es.readyState !== EventSource.CLOSED) return;
    note.textContent = 'The samples cannot be had (at most 8 pages are served at once: close one); trying again.';
    note.hidden = serverLost;
    retry = setTimeout(connect, 2000);
  });
}

// ---- map ----
function drawMap() {
  const cv = $('map');
  const w = cv.clientWidth, h = cv.clientHeight, dpr = window.devicePixelRatio || 1;
  if (cv.width !== w * dpr || cv.height !== h * dpr) { cv.width = w * dpr; cv.height = h * dpr; }
  const g = cv.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  if (!info || !info.pose) { g.fillStyle = '#8a94a6'; g.fillText('no position in this run', 12, 20); return; }
  const xs = store.cols.get(colIndex(info.pose.x)) || [], ys = store.cols.get(colIndex(info.pose.y)) || [];
  const route = routePoints();
  // The track in parts: where positions are missing (rows lost) or not
  // finite, the vessel's way is not known, and no line is drawn.
  const pts = [], parts = [];
  let part = null;
  for (let k = 0; k < xs.length; ++k) {
    if (!Number.isFinite(xs[k]) || !Number.isFinite(ys[k])) { part = null; continue; }
    if (!part) parts.push((part = []));
    part.push([xs[k], ys[k]]);
    pts.push([xs[k], ys[k]]);
  }
  const all = pts.concat(route.points);
  let x0 = -1, x1 = 1, y0 = -1, y1 = 1;
  if (all.length) {
    x0 = Math.min(...all.map((p) => p[0])); x1 = Math.max(...all.map((p) => p[0]));
    y0 = Math.min(...all.map((p) => p[1])); y1 = Math.max(...all.map((p) => p[1]));
  }
  const pad = 0.1 * Math.max(x1 - x0, y1 - y0, 1);
  x0 -= pad; x1 += pad; y0 -= pad; y1 += pad;
  // Grid with a step of 1, 2 or 5 times a power of ten.
  const raw = (x1 - x0) / 6, p10 = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * p10).find((s) => s >= raw);
  g.font = '10px sans-serif';
  const gxs = gridLines(x0, x1, step), gys = gridLines(y0, y1, step);
  // Room on the left for the longest label of the y lines.
  const left = Math.max(40, 8 + Math.max(0, ...gys.map((v) => g.measureText(gridLabel(v, step)).width)));
  const sc = Math.min((w - left - 10) / (x1 - x0), (h - 40) / (y1 - y0));
  const ox = left + ((w - left - 10) - sc * (x1 - x0)) / 2, oy = 10 + ((h - 40) - sc * (y1 - y0)) / 2;
  const X = (x) => ox + (x - x0) * sc, Y = (y) => oy + (y1 - y) * sc;
  g.strokeStyle = '#263042'; g.fillStyle = '#6b7689'; g.lineWidth = 1;
  for (const gx of gxs) {
    g.beginPath(); g.moveTo(X(gx), Y(y0)); g.lineTo(X(gx), Y(y1)); g.stroke();
    const text = gridLabel(gx, step);
    g.fillText(text, X(gx) - g.measureText(text).width / 2, Y(y0) + 12);
  }
  for (const gy of gys) {
    g.beginPath(); g.moveTo(X(x0), Y(gy)); g.lineTo(X(x1), Y(gy)); g.stroke();
    g.fillText(gridLabel(gy, step), 4, Y(gy) + 3);
  }
  g.fillText('x [m]', X(x1) - 30, Y(y0) + 24);
  g.fillText('y [m]', 4, oy + 2);
  // The route.
  g.strokeStyle = '#f9c74f'; g.setLineDash([5, 4]); g.lineWidth = 1.5;
  if (route.points.length) {
    g.beginPath();
    route.points.forEach((p, k) => (k ? g.lineTo(X(p[0]), Y(p[1])) : g.moveTo(X(p[0]), Y(p[1]))));
    if (route.closed) g.closePath();
    g.stroke();
  }
  g.setLineDash([]);
  if (route.kind === 'waypoints') {
    g.fillStyle = '#f9c74f';
    // Waypoints at one place share one label ("WP1/5").
    const labels = new Map();
    route.points.forEach((p, k) => {
      const key = p[0] + ',' + p[1];
      labels.set(key, (labels.has(key) ? labels.get(key) + '/' : 'WP') + (k + 1));
    });
    route.points.forEach((p) => { g.beginPath(); g.arc(X(p[0]), Y(p[1]), 4, 0, 7); g.fill(); });
    for (const [key, text] of labels) { const [x, y] = key.split(',').map(Number); g.fillText(text, X(x) + 6, Y(y) - 6); }
  }
  // The vessel's track and the vessel.
  g.strokeStyle = '#4cc9f0'; g.lineWidth = 2;
  g.beginPath();
  for (const q of parts) q.forEach((p, k) => (k ? g.lineTo(X(p[0]), Y(p[1])) : g.moveTo(X(p[0]), Y(p[1]))));
  g.stroke();
  const psi = latest(colIndex(info.pose.psi));
  if (pts.length && Number.isFinite(psi)) {
    const [px, py] = pts[pts.length - 1];
    const L = 14, c = Math.cos(psi), s = Math.sin(psi);
    g.fillStyle = '#ffffff';
    g.beginPath();
    [[1, 0], [-0.6, 0.45], [-0.35, 0], [-0.6, -0.45]].forEach(([a, b], k) => {
      const q = [X(px) + (a * c - b * s) * L, Y(py) - (a * s + b * c) * L];
      k ? g.lineTo(q[0], q[1]) : g.moveTo(q[0], q[1]);
    });
    g.closePath(); g.fill();
  }
}
// The multiples of `step` from `a` to `b`, each computed anew (no sum that drifts).
function gridLines(a, b, step) {
  const out = [];
  for (let k = Math.ceil(a / step); k * step <= b; ++k) out.push(k * step);
  return out;
}
// A grid line's value with every digit its step needs: at the sizes of map
// coordinates (a northing of 6,000,000 m on a 10 m grid) the lines differ in
// their last digits only.
function gridLabel(v, step) {
  const d = Math.min(20, Math.max(0, -Math.floor(Math.log10(step) + 1e-9)));
  return (v === 0 ? 0 : v).toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d });
}
function routePoints() {
  const r = info.route;
  if (!r) return { points: [] };
  if (r.kind === 'ellipse') {
    const [xc, yc, rx, ry] = ['xc', 'yc', 'rx', 'ry'].map((k) => latest(colIndex(r[k])));
    if ([xc, yc, rx, ry].some((v) => !Number.isFinite(v))) return { points: [] };
    const points = [];
    for (let k = 0; k < 96; ++k) { const a = (2 * Math.PI * k) / 96; points.push([xc + rx * Math.cos(a), yc + ry * Math.sin(a)]); }
    return { kind: 'ellipse', points, closed: true };
  }
  const v = paramValues[r.param] || info.params[r.param].defaults;
  const rows = info.params[r.param].rows, points = [];
  for (let k = 0; k + 1 < v.length; k += rows) points.push([v[k], v[k + 1]]);
  return { kind: 'waypoints', points, closed: false };
}

// ---- strip charts ----
function makeChart(seriesNames) {
  const box = document.createElement('div');
  box.className = 'chart';
  const head = document.createElement('div');
  head.className = 'chart-head';
  const pick = document.createElement('input');
  pick.type = 'search'; pick.placeholder = 'add a signal: search by name'; pick.setAttribute('list', 'columns');
  const chips = document.createElement('span'); chips.className = 'chips';
  const close = document.createElement('button'); close.textContent = '×'; close.title = 'Remove this chart';
  head.append(chips, pick, close);
  const plotBox = document.createElement('div');
  box.append(head, plotBox);
  $('charts').append(box);
  const c = { box, plotBox, chips, pick, series: [...seriesNames], plot: null, zoomed: false, raw: null };
  pick.addEventListener('change', () => {
    const name = pickedSignal(pick.value.trim());
    pick.classList.toggle('bad', !!pick.value.trim() && !name);
    pick.title = pick.classList.contains('bad') ? `No signal "${pick.value.trim()}": pick one from the list` : '';
    if (!name) return;
    if (!c.series.includes(name)) { c.series.push(name); rebuild(c); connect(); }
    pick.value = '';
  });
  close.addEventListener('click', () => { if (c.plot) c.plot.destroy(); box.remove(); charts.splice(charts.indexOf(c), 1); connect(); });
  charts.push(c);
  rebuild(c);
  return c;
}
// The signal a name typed in a chart's field stands for: the one of that
// full name, else the one name that ends in it after a "/" (the short name
// its chip shows); none for another text, which stays in the field, marked.
function pickedSignal(text) {
  if (!text) return null;
  if (colIndex(text) > 0) return text;
  const tail = '/' + text.replace(/^…\//, '');
  const ends = info.columns.slice(1).filter((n) => n.endsWith(tail));
  return ends.length === 1 ? ends[0] : null;
}
function rebuild(c) {
  if (c.plot) c.plot.destroy();
  c.raw = null;
  c.chips.innerHTML = '';
  c.series.forEach((n, k) => {
    // A button, so that the keyboard removes a signal as the mouse does.
    const chip = document.createElement('button');
    chip.className = 'chip'; chip.style.borderLeftColor = PALETTE[k % PALETTE.length];
    chip.textContent = shortName(n); chip.title = n + ' (click to remove)';
    chip.setAttribute('aria-label', 'Remove ' + n + ' from this chart');
    chip.addEventListener('click', () => { c.series.splice(k, 1); rebuild(c); connect(); c.pick.focus(); });
    c.chips.append(chip);
  });
  const opts = {
    width: Math.max(300, c.plotBox.clientWidth || 600), height: 190,
    scales: { x: { time: false } },
    axes: [{ stroke: '#8a94a6', grid: { stroke: '#263042' }, ticks: { stroke: '#263042' } },
      { stroke: '#8a94a6', grid: { stroke: '#263042' }, ticks: { stroke: '#263042' }, size: valueAxisSize }],
    series: [{ label: 't [s]', value: (u, v) => (v === null || v === undefined ? '—' : v.toFixed(2)) }].concat(c.series.map((n, k) => ({
      label: shortName(n), stroke: PALETTE[k % PALETTE.length], width: 1.5, spanGaps: false,
      // The value recorded, also where the line has a gap for inf or NaN.
      value: (u, v, sidx, idx) => fmt(idx == null || !c.raw ? v : c.raw[sidx][idx]),
    }))),
    cursor: { drag: { x: true, y: false } },
    hooks: { setSelect: [(u) => { if (u.select.width > 2) c.zoomed = true; }] },
    legend: { live: true },
  };
  c.plot = new uPlot(opts, [[], ...c.series.map(() => [])], c.plotBox);
  c.plot.over.addEventListener('dblclick', () => { c.zoomed = false; });
}
// Room for the longest label of a value axis (6,000,010 or -1.5e-7), at
// least the 60 px the charts had.
function valueAxisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  const longest = (values || []).reduce((a, v) => (v.length > a.length ? v : a), '');
  u.ctx.font = axis.font[0];
  const text = longest ? u.ctx.measureText(longest).width / (window.devicePixelRatio || 1) : 0;
  return Math.max(60, Math.ceil(axis.ticks.size + axis.gap + text + 2));
}
function shortName(n) {
  const parts = n.split('/');
  return parts.length > 2 ? '…/' + parts.slice(-2).join('/') : n;
}
// The seconds the charts show: 1 to maxSeconds() (the page keeps no more).
function chartWindow() {
  const v = Number($('window').value);
  return Number.isFinite(v) && $('window').value.trim() !== '' ? Math.min(maxSeconds(), Math.max(1, v)) : Math.min(30, maxSeconds());
}
function updateCharts() {
  if (frozen) return;
  const win = chartWindow();
  const t = store.time;
  if (!t.length) return;
  const tEnd = t[t.length - 1];
  let k0 = 0;
  while (k0 < t.length && t[k0] < tEnd - win) ++k0;
  for (const c of charts) {
    c.raw = [t.slice(k0)].concat(c.series.map((n) => (store.cols.get(colIndex(n)) || []).slice(k0)));
    // A line cannot be drawn through inf or NaN: a gap there.
    const data = c.raw.map((a, k) => (k ? a.map((v) => (v === null || Number.isFinite(v) ? v : null)) : a));
    if (c.zoomed) {
      const { min, max } = c.plot.scales.x;
      c.plot.setData(data, false);
      c.plot.setScale('x', { min, max });
    } else {
      c.plot.setData(data, false);
      c.plot.setScale('x', { min: Math.max(t[0], tEnd - win), max: Math.max(tEnd, t[0] + 1e-9) });
    }
  }
  window.__vqChartEnd = charts.length && charts[0].plot.data[0].length ? charts[0].plot.data[0].at(-1) : null;
  window.__vqChartRange = charts.length ? [charts[0].plot.scales.x.min, charts[0].plot.scales.x.max] : null;
  window.__vqChartTimes = () => (charts.length ? [...charts[0].plot.data[0]] : []);
  window.__vqChartSeries = (k) => (charts.length ? [...charts[0].plot.data[k]] : []);
  window.__vqChartPoints = charts.reduce((s, c) => s + (c.plot.data[0] ? c.plot.data[0].length : 0), 0);
}

// ---- parameters ----
function renderParams() {
  const body = $('params').tBodies[0];
  body.innerHTML = '';
  for (const p of info.params) {
    const tr = document.createElement('tr');
    tr.dataset.param = p.index; tr.dataset.name = p.name.toLowerCase();
    const cur = document.createElement('td'); cur.className = 'values';
    const grid = document.createElement('div'); grid.className = 'grid';
    grid.style.gridTemplateColumns = `repeat(${Math.min(p.cols, 6)}, 8.5em)`;
    // Elements are stored column after column; show them as the matrix.
    for (let r = 0; r < p.rows; ++r) for (let col = 0; col < p.cols; ++col) {
      const e = col * p.rows + r;
      const inp = document.createElement('input');
      inp.className = 'val'; inp.dataset.element = e; inp.spellcheck = false;
      inp.title = `${p.name}[${e}]`;
      inp.addEventListener('input', () => edit(p.index, e, inp));
      // Enter applies the pending edits, as Enter in an input's field holds it.
      inp.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !$('btn-apply').disabled) applyPending(); });
      grid.append(inp);
    }
    cur.append(grid);
    const reset = document.createElement('button'); reset.textContent = 'default'; reset.title = 'Undo to the default value';
    reset.addEventListener('click', () => toDefault(p.index));
    const def = document.createElement('td'); def.className = 'def'; def.textContent = p.defaults.map(fmt).join(', ');
    tr.append(td(p.index), td(p.name, 'name'), td(p.storage + (p.width > 1 ? ` ${p.rows}×${p.cols}` : '')), def, cur, td(reset));
    body.append(tr);
  }
  filterParams();
}
function td(x, cls) {
  const e = document.createElement('td');
  if (x instanceof Node) e.append(x); else e.textContent = x;
  if (cls) e.className = cls;
  return e;
}
function filterParams() {
  const f = $('param-filter').value.trim().toLowerCase();
  for (const tr of $('params').tBodies[0].rows) tr.hidden = f !== '' && !tr.dataset.name.includes(f);
}
// A value the module does not give back (null: VQRT_GetParameter refused it)
// shows as an empty field that says so, not as a change from the default.
function showParamValues() {
  for (const tr of $('params').tBodies[0].rows) {
    const p = +tr.dataset.param, v = paramValues[p] || [], d = info.params[p].defaults;
    const off = (k) => v[k] !== null && v[k] !== undefined && !same(v[k], d[k]);
    tr.classList.toggle('changed', v.some((x, k) => off(k)));
    for (const inp of tr.querySelectorAll('input.val')) {
      const e = +inp.dataset.element;
      const mine = pending.get(p);
      if (mine && mine.has(e)) continue;
      if (showSent(p, e, v[e], inp)) continue;
      const unread = v[e] === null;
      inp.placeholder = unread ? 'not readable' : '';
      inp.title = fieldTitle(p, e);
      if (document.activeElement !== inp) inp.value = v[e] === undefined || unread ? '' : fmtExact(v[e]);
      inp.classList.toggle('off-default', off(e));
    }
  }
}
// The title of the field of element `e` of parameter `p` that shows the
// module's value.
function fieldTitle(p, e) {
  const v = (paramValues[p] || [])[e];
  return `${info.params[p].name}[${e}]` + (v === null ? ': the module does not give this value back' :
    Number.isFinite(v) || v === undefined ? '' : ': not a finite number (only finite values can be applied)');
}
// Why the server refuses `text` as a value, in its words; '' when it takes it.
// It reads a decimal number, inf, infinity, nan or nan(chars) as C's strtod
// does (no hexadecimal, nor anything else with an x or p), refuses one beyond
// what a double holds (not 0 yet read as 0, or beyond the largest number),
// and then one that is not finite.
function valueProblem(text) {
  const t = text.trim();  // as an Apply sends it
  if (t === '') return 'no value given (the text is empty)';
  const m = /^[+-]?(?:(\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?|inf(?:inity)?|nan(?:\([0-9a-z_]*\))?)$/i.exec(t);
  if (!m || /[xp]/i.test(t)) return `bad number for value: "${t}"`;
  if (m[1] === undefined) {
    const word = /nan/i.test(t) ? 'nan' : t[0] === '-' ? '-inf' : 'inf';
    return `${word} is not a finite number: only finite values can be written`;
  }
  const v = Number(t);
  if (!Number.isFinite(v))
    return `number out of range (its magnitude is beyond the largest number, about 1.8e308) for value: "${t}"`;
  if (v === 0 && /[1-9]/.test(m[1]))
    return `number out of range (not 0, but its magnitude is below the smallest number, about 4.9e-324) for value: "${t}"`;
  return '';
}
// Every digit of a value (the shortest text that reads back as it), and inf,
// -inf, NaN and -0 as such.
function fmtExact(v) { return Number.isFinite(v) ? (Object.is(v, -0) ? '-0' : String(v)) : fmt(v); }
// Values that are the same for the table: NaN is NaN's own.
function same(a, b) { return a === b || (Number.isNaN(a) && Number.isNaN(b)); }
// An edit applied shows as applied until the module's value read back has
// it: that read comes a step after the commit (none while the run is paused
// before a step reads it), and a read from before it would show the old
// value again meanwhile. A read made after the run told it applied is the
// module's own value, also where it differs (stored rounded, or changed
// again from elsewhere); a refusal shows the module's value at once.
function showSent(param, element, now, inp) {
  const key = param + ':' + element, was = sent.get(key);
  inp.classList.toggle('applied', !!was);
  if (!was) return false;
  if (same(now, was.value) || (was.batch.told && paramsAsOf >= was.batch.told)) {
    sent.delete(key);
    inp.classList.remove('applied');
    return false;
  }
  if (document.activeElement !== inp) inp.value = was.text;
  inp.title = `${info.params[param].name}[${element}]: ` +
    (was.batch.told ? 'applied; the module reports it once a step has read it' : 'sent; on its way to the module');
  return true;
}
// What the run's events tell of an Apply of this page: done (Tuned), or
// refused with the reason (nothing of it applied).
function tuneOutcome(e) {
  for (const b of batches) {
    if (b.told || e.seq <= b.since) continue;
    if (e.kind === 'Tuned' && e.text === b.all) {
      b.told = e.seq;
      batches.delete(b);
      message(`Applied at t = ${e.time.toFixed(2)} s: ${b.all}` + (status.state === 'paused' ? ' (the run is paused: its next step uses it)' : ''), false);
    } else if (e.kind === 'Refused' && e.text.startsWith('tune ' + b.all + ': ')) {
      for (const [key, x] of [...sent]) if (x.batch === b) sent.delete(key);
      batches.delete(b);
      message('Not applied: ' + e.text.slice(('tune ' + b.all + ': ').length), true);
      showParamValues();
    }
  }
}
// Events missed (more came between two status reads than the server keeps):
// an Apply not told of by then may never be; the module's values are shown.
function forgetUntold(seq) {
  for (const [key, x] of [...sent]) if (!x.batch.told && x.batch.since < seq) sent.delete(key);
  for (const b of batches) if (b.since < seq) batches.delete(b);
}
function edit(param, element, inp) {
  let m = pending.get(param);
  if (!m) { m = new Map(); pending.set(param, m); }
  m.set(element, inp.value);
  inp.classList.add('pending');
  const why = valueProblem(inp.value);
  inp.classList.toggle('bad', !!why);
  inp.title = why ? `${info.params[param].name}[${element}]: ${why}` : fieldTitle(param, element);
  updatePending();
}
function updatePending() {
  let n = 0;
  for (const m of pending.values()) n += m.size;
  $('pending-count').textContent = n ? `(${n})` : '';
  // One Apply at a time: pressed again while one is on its way, it would
  // send the same edits again.
  $('btn-apply').disabled = n === 0 || applying || runOver;
  $('btn-apply').title = runOver ? RUN_OVER : applying ? 'The edits sent are on their way' : 'Apply the pending edits';
  $('btn-discard').disabled = n === 0;
}
function message(text, bad) {
  const m = $('param-msg');
  m.hidden = !text; m.textContent = text || ''; m.classList.toggle('bad', !!bad);
}
async function applyPending() {
  if (applying) return;
  const changes = [];
  for (const [param, m] of pending) for (const [element, text] of m) changes.push({ param, element, value: text.trim() });
  applying = true;
  const since = lastEvent;
  updatePending();
  try {
    const r = await api('/api/params', { mode: $('apply-mode').value, changes });
    const batch = { all: (r.assignments || []).join(';'), since, told: 0 };
    batches.add(batch);
    // Only the edits sent are done with: one made while the reply was on its
    // way (of another element, or the same one anew) waits for the next Apply.
    for (const { param, element, value } of changes) {
      const m = pending.get(param);
      if (!m || m.get(element)?.trim() !== value) continue;
      m.delete(element);
      if (!m.size) pending.delete(param);
      sent.set(param + ':' + element, { text: value, value: Number(value), batch });
      document.querySelector(`tr[data-param="${param}"] input.val[data-element="${element}"]`)?.classList.remove('pending', 'bad');
    }
    message(r.message || 'applied', false);
    // The run may have told of it before the reply came.
    for (const e of seenEvents) tuneOutcome(e);
  } catch (e) {
    message(e.message, true);
  }
  applying = false;
  updatePending();
  refreshParams();
}
// The fields of edits no longer pending (of `scope`) shown as such no longer.
function unmarkPending(scope) {
  scope.querySelectorAll('input.val.pending').forEach((i) => i.classList.remove('pending', 'bad'));
}
async function toDefault(param) {
  pending.delete(param);
  unmarkPending(document.querySelector(`tr[data-param="${param}"]`));
  for (const key of [...sent.keys()]) if (key.startsWith(param + ':')) sent.delete(key);
  try { const r = await api('/api/params/default', { param }); message(r.message, false); } catch (e) { message(e.message, true); }
  updatePending();
  refreshParams();
}
async function refreshParams() {
  try {
    const r = await api('/api/params');
    putNonFinite(r.values, r.nonFinite);
    paramValues = r.values;
    paramsAsOf = r.asOfEvent ?? 0;
    showParamValues();
  } catch { /* next poll */ }
}

// ---- inputs ----
function renderInputs() {
  const body = $('inputs').tBodies[0];
  body.innerHTML = '';
  for (const p of info.inputs) {
    const tr = document.createElement('tr');
    tr.dataset.port = p.index;
    const name = td(p.name.split('/').pop().trim() || p.name, 'name'); name.title = p.name;
    const now = td('—', 'now');
    const inp = document.createElement('input'); inp.className = 'val hold'; inp.placeholder = 'value';
    const hold = document.createElement('button'); hold.textContent = 'hold'; hold.title = 'Hold the port at this value';
    const free = document.createElement('button'); free.textContent = '×'; free.className = 'free';
    hold.onclick = () => holdInput(p.index, inp.value.trim());
    inp.onkeydown = (e) => { if (e.key === 'Enter') holdInput(p.index, inp.value.trim()); };
    free.onclick = () => holdInput(p.index, null);
    // The vessel writes its pose into these ports before every step: a hold
    // would change nothing, and the server refuses it.
    if (p.vesselDriven) {
      tr.classList.add('driven');
      for (const e of [inp, hold, free]) { e.disabled = true; e.title = 'Not with the simulated vessel: it writes this port before every step'; }
    }
    tr.append(name, now, td(inp), td(hold), td(free));
    body.append(tr);
  }
}
async function holdInput(port, value) {
  const m = $('input-msg');
  try {
    const r = await api('/api/inputs', { port, value });
    m.textContent = r.message; m.classList.remove('bad');
  } catch (e) {
    m.textContent = e.message; m.classList.add('bad');
  }
  m.hidden = false;
}
function showInputs() {
  const held = new Map((status.held || []).map((h) => [h.port, h.value]));
  for (const tr of $('inputs').tBodies[0].rows) {
    const p = info.inputs[+tr.dataset.port];
    tr.querySelector('td.now').textContent = p.column ? fmt(latest(colIndex(p.column))) : '—';
    tr.classList.toggle('held', held.has(p.index));
    // Giving back is for a port that is held.
    const free = tr.querySelector('button.free');
    if (!runOver && !p.vesselDriven) {
      free.disabled = !held.has(p.index);
      free.title = held.has(p.index) ? `Give the port back to its source (it is held at ${fmt(held.get(p.index))})` :
        'The port is not held: it has its source';
    }
  }
}

// ---- status, files, events ----
// A run that has ended takes no edit, hold nor default any longer (the
// server refuses them): their controls go off for good, saying why.
const RUN_OVER = 'The run has ended';
let runOver = false;
function showRunOver() {
  if (runOver || !['ended', 'failed', 'ending'].includes(status.state)) return;
  runOver = true;
  for (const e of $('inputs').querySelectorAll('input, button')) { e.disabled = true; e.title = RUN_OVER; }
  for (const e of $('params').querySelectorAll('input.val')) e.readOnly = true;
  for (const e of $('params').querySelectorAll('button')) { e.disabled = true; e.title = RUN_OVER; }
  updatePending();
}
// The pace the run keeps: simulated seconds per second of real time (its
// steps times the base step, so that a restore does not count back), over
// the status answers of the last 2 s while it runs; none while it does not.
// Each count of steps is noted where it was first seen, and at least the last
// two are kept: a step that lasts longer than 2 s (a low --speed) is
// measured over a step, not as no step at all. Steps that stand still for
// longer than they took read as the run slowing down.
const paceLog = [];
function showPace() {
  const now = performance.now();
  if (status.state !== 'running') paceLog.length = 0;
  else if (!paceLog.length || paceLog[paceLog.length - 1][1] !== status.steps) paceLog.push([now, status.steps]);
  while (paceLog.length > 2 && now - paceLog[1][0] >= 2000) paceLog.shift();
  let pace = null;
  if (paceLog.length > 1) {
    const a = paceLog[0], b = paceLog[paceLog.length - 1];
    // Standing still for longer than a step took so far: measured up to now.
    const until = now - b[0] > (b[0] - a[0]) / (paceLog.length - 1) ? now : b[0];
    if (until - a[0] >= 500) pace = ((b[1] - a[1]) * info.baseStep * 1000) / (until - a[0]);
  }
  $('pace').textContent = pace === null ? '—' : +pace.toPrecision(3) + ' x';
  // Well below the pace asked: the machine does not keep up with it.
  const behind = pace !== null && info.speed > 0 && pace < 0.8 * info.speed;
  $('pace-box').classList.toggle('behind', behind);
  $('pace-box').title = 'Simulated seconds per second of real time, over the last 2 s (or the last step, when it takes longer); asked: ' +
    (info.speed > 0 ? `${info.speed} x real time` : 'as fast as possible') +
    (behind ? '. The run does not keep the pace asked: its steps are late, and count as overruns' : '');
}
// Why the status cannot be had, in words for the banner: the server gone (or
// the connection lost), or a server at this address that does not know this
// page (started anew, with another token).
function unreachable(e) {
  if (e.silent)
    return 'The server does not answer: vqhost serve may be suspended (Ctrl+Z in its terminal; fg resumes it) or its ' +
      'machine too busy. The page keeps trying.';
  if (e.unreachable)
    return 'The server cannot be reached: vqhost serve has stopped, or the connection to it is lost. The page keeps trying; ' +
      'if vqhost serve was started again, open the address it printed.';
  if (e.status === 401 || e.status === 403)
    return 'The server at this address does not take this page any longer (' + e.message + '): ' +
      'if vqhost serve was started again, open the address it printed.';
  return 'The status cannot be had from the server: ' + e.message;
}
// Status requests may overlap (the poll's and one after a control): an
// answer to a request older than the one last shown would take the page back
// in time (a run shown running again after it had ended), so it is dropped.
let statusAsked = 0, statusShown = 0;
async function refreshStatus() {
  const mine = ++statusAsked;
  let lost = null, answer;
  try { answer = await api('/api/status?since=' + lastEvent, undefined, STATUS_WAIT_MS); } catch (e) {
    lost = unreachable(e);
  }
  if (mine < statusShown) return;
  statusShown = mine;
  // When the server cannot be had, the last time, steps and statistics had stay in view.
  status = lost ? { ...status, state: 'disconnected', events: [], error: null } : answer;
  serverLost = !!lost;
  if (lost) $('stream-msg').hidden = true;
  const st = $('state');
  st.textContent = status.state; st.className = 'badge ' + status.state;
  $('time').textContent = status.time === undefined ? '—' : status.time.toFixed(2);
  $('steps').textContent = status.steps ?? '—';
  const s = status.stats || {};
  $('st-median').textContent = fmtSeconds(s.median); $('st-p99').textContent = fmtSeconds(s.p99); $('st-max').textContent = fmtSeconds(s.max);
  $('overruns').textContent = status.overruns ?? '—';
  showPace();
  $('dropped').textContent = status.dropped ?? '—';
  $('page-lost').textContent = pageLost;
  showInputs();
  showRunOver();
  const err = $('error');
  const why = lost || (status.error ? 'The run stopped: ' + status.error : '');
  err.hidden = !why; err.textContent = why;
  const running = status.state === 'running', paused = status.state === 'paused', live = running || paused || status.state === 'waiting';
  $('btn-pause').disabled = !running; $('btn-resume').disabled = !paused; $('btn-step').disabled = !paused;
  $('btn-stop').disabled = !live;
  if (!live && !$('stop-ask').hidden) askStop(false);
  $('btn-snapshot').disabled = !live; $('btn-restore').disabled = !live || !$('snapshots').value || !info.canRestore;
  if (status.events) {
    const ul = $('events');
    for (const e of status.events) {
      if (e.seq <= lastEvent) continue;
      if (e.seq > lastEvent + 1) forgetUntold(e.seq);
      lastEvent = e.seq;
      const li = document.createElement('li');
      li.className = e.kind; li.textContent = `t=${e.time.toFixed(2)} ${e.kind}` + (e.text ? `: ${eventText(e)}` : '');
      ul.prepend(li);
      seenEvents.push(e);
      if (seenEvents.length > 50) seenEvents.shift();
      outcome(e);
      tuneOutcome(e);
    }
    while (ul.children.length > 50) ul.lastChild.remove();
  }
}
// A file's size in KiB, MiB or GiB, whichever reads best (a CSV of a fast
// run grows by 100 MB a second).
function fmtBytes(n) {
  const [unit, d] = n < 1024 ** 2 ? ['KiB', 1024] : n < 1024 ** 3 ? ['MiB', 1024 ** 2] : ['GiB', 1024 ** 3];
  return (n / d).toFixed(1) + ' ' + unit;
}
// An event's words for the list. A hold tells its port by position ("P=V",
// or "P" when given back): the inputs' table shows names, and so does this.
function eventText(e) {
  const m = e.kind === 'InputHeld' && /^(\d+)(?:=(.*))?$/.exec(e.text);
  const port = m && info.inputs[+m[1]];
  if (!port) return e.text;
  return `"${port.name}" ` + (m[2] === undefined ? 'given back to its source' : `held at ${m[2]}`);
}
// True when `items` are not the ones whose names `list` shows; notes them.
function changedNames(list, items) {
  const names = JSON.stringify(items.map((x) => x.name));
  if (list.dataset.names === names) return false;
  list.dataset.names = names;
  return true;
}
async function refreshFiles() {
  try {
    const f = await api('/api/files');
    // Drawn anew only when the names change (the sizes change all the time):
    // a link or list that has the focus, or a list that is open, stays so.
    const ul = $('files');
    if (changedNames(ul, f.files)) {
      ul.innerHTML = '';
      for (const x of f.files) {
        const li = document.createElement('li');
        const a = document.createElement('a'); a.href = '/files/' + encodeURIComponent(x.name);
        a.textContent = x.name; a.download = x.name;
        li.append(a, document.createElement('span'));
        ul.append(li);
      }
    }
    // A MAT-file is complete (readable) once the run has ended: the module
    // writes its column count when it is finalised.
    f.files.forEach((x, k) => {
      const li = ul.children[k];
      li.lastChild.textContent = ' ' + fmtBytes(x.size) + (x.writing ? ', being written' : '');
      li.firstChild.title = x.writing ? 'Being written by the run: readable once the run has ended (Stop)' : '';
      li.classList.toggle('writing', !!x.writing);
    });
    const sel = $('snapshots'), keep = sel.value;
    if (changedNames(sel, f.snapshots)) {
      sel.innerHTML = f.snapshots.length ? '' : '<option value="">no snapshot</option>';
      for (const s of f.snapshots) { const o = document.createElement('option'); o.value = s.name; o.textContent = `${s.name} (t=${s.time.toFixed(2)})`; sel.append(o); }
      const want = f.snapshots.some((s) => s.name === snapshotChoice) ? snapshotChoice : keep;
      if (want) sel.value = want;
    }
  } catch { /* next poll */ }
}
// Stop ends the run for good: asked first, next to the button. The question
// goes when the run has ended meanwhile.
function askStop(open) {
  $('stop-ask').hidden = !open;
  $('btn-stop').hidden = open;
  if (open) $('btn-stop-no').focus();
}
async function control(action) {
  try { await api('/api/control', { action }); } catch (e) { runMessage(e.message, true); }
  refreshStatus();
}

// ---- what came of a Snapshot or Restore pressed on this page ----
// Shown next to the buttons once the run has done it (the events say so).
let awaited = null; // { action: 'snapshot' | 'restore', name, since: the last event before the press }
const seenEvents = [];
function runMessage(text, bad) {
  const m = $('run-msg');
  m.hidden = !text; m.textContent = text || ''; m.classList.toggle('bad', !!bad);
}
function awaitOutcome(action, name, since) {
  awaited = { action, name, since };
  for (const e of seenEvents) outcome(e);
}
function outcome(e) {
  if (!awaited || e.seq <= awaited.since) return;
  const { action, name } = awaited, at = '/' + name + ': ';
  if (e.kind === 'Refused' && e.text.startsWith(action + ' ') && e.text.includes(at))
    runMessage(`${action === 'restore' ? 'Restore of' : 'Snapshot'} ${name} failed: ${e.text.slice(e.text.indexOf(at) + at.length)}`, true);
  else if (action === 'restore' && e.kind === 'Restored' && e.text.includes(at))
    runMessage(`Restored ${name}: the run goes on from t = ${e.time.toFixed(2)} s`, false);
  else if (action === 'snapshot' && e.kind === 'Snapshot' && e.text.endsWith('/' + name))
    runMessage(`Snapshot ${name} taken at t = ${e.time.toFixed(2)} s`, false);
  else return;
  awaited = null;
}
async function takeSnapshot() {
  const since = lastEvent;
  runMessage('Taking a snapshot…', false);
  try {
    snapshotChoice = (await api('/api/snapshot', {})).name;
    awaitOutcome('snapshot', snapshotChoice, since);
  } catch (e) {
    runMessage(e.message, true);
  }
  refreshFiles();
}
async function restoreSnapshot() {
  const name = $('snapshots').value;
  awaitOutcome('restore', name, lastEvent);
  runMessage(`Restoring ${name}…`, false);
  try { await api('/api/restore', { name }); } catch (e) { awaited = null; runMessage(e.message, true); }
}

// Calls `fn` again `ms` after each call has finished: a server slow to answer
// is not sent ever more requests at once (they would take every connection
// the browser opens to it, and an Apply would wait behind them).
function poll(fn, ms) {
  const again = async () => {
    try { await fn(); } finally { setTimeout(again, ms); }
  };
  setTimeout(again, ms);
}

// ---- start ----
async function main() {
  info = await api('/api/info');
  for (const p of info.params) putNonFinite(p.defaults, p.nonFinite);
  $('model').textContent = info.model + (info.version ? ' ' + info.version : '');
  $('source').textContent = info.source;
  // Why Restore stays off in the closed loop.
  if (!info.canRestore) $('btn-restore').title = 'Not with the simulated vessel: a snapshot holds the module\'s state, not the vessel\'s';
  $('window').max = maxSeconds();
  $('window').title = `The seconds the charts show: 1 to ${maxSeconds()}, the time the page keeps`;
  $('map-legend').textContent = info.route ? (info.route.kind === 'ellipse' ? '— vessel, ‒ ‒ ellipse path' : '— vessel, ‒ ‒ waypoint route') : '';
  $('columns').innerHTML = info.columns.slice(1).map((n) => `<option value="${n.replace(/"/g, '&quot;')}"></option>`).join('');
  for (const set of info.charts) makeChart(set.filter((n) => colIndex(n) > 0));
  renderParams();
  renderInputs();
  connect();
  $('btn-pause').onclick = () => control('pause');
  $('btn-resume').onclick = () => control('resume');
  $('btn-step').onclick = () => control('step');
  $('btn-stop').onclick = () => askStop(true);
  $('btn-stop-yes').onclick = () => { askStop(false); control('stop'); };
  $('btn-stop-no').onclick = () => { askStop(false); $('btn-stop').focus(); };
  $('stop-ask').onkeydown = (e) => { if (e.key === 'Escape') $('btn-stop-no').click(); };
  $('btn-snapshot').onclick = takeSnapshot;
  $('btn-restore').onclick = restoreSnapshot;
  $('btn-freeze').onclick = () => { frozen = !frozen; $('btn-freeze').classList.toggle('on', frozen); };
  $('btn-live').onclick = () => { frozen = false; $('btn-freeze').classList.remove('on'); charts.forEach((c) => (c.zoomed = false)); };
  $('btn-addchart').onclick = () => makeChart([]);
  // A window out of range reads as the one the charts show, not as asked.
  $('window').onchange = () => { $('window').value = chartWindow(); };
  $('btn-apply').onclick = applyPending;
  $('btn-discard').onclick = () => { pending.clear(); unmarkPending(document); updatePending(); showParamValues(); };
  $('param-filter').oninput = filterParams;
  $('snapshots').onchange = () => { snapshotChoice = $('snapshots').value; refreshStatus(); };
  // Edits not applied are not dropped unasked by a reload, Back or closing the
  // tab; once the run has ended they cannot be applied, and nothing is asked.
  window.addEventListener('beforeunload', (ev) => { if (pending.size && !runOver) { ev.preventDefault(); ev.returnValue = ''; } });
  window.addEventListener('resize', () => charts.forEach((c) => c.plot.setSize({ width: c.plotBox.clientWidth, height: 190 })));
  setInterval(() => { updateCharts(); drawMap(); }, 50);
  poll(refreshStatus, 250);
  poll(refreshParams, 1000);
  poll(refreshFiles, 2000);
  refreshStatus(); refreshParams(); refreshFiles();
  document.body.dataset.ready = '1';
}
main().catch((e) => {
  const err = $('error');
  err.hidden = false;
  err.textContent = e.unreachable || e.status ? unreachable(e) : 'The page could not start: ' + e.message;
});
