// The fleet dashboard: the vehicles now on a map and in a table, kept live over a WebSocket, and
// one vehicle's track with replay. Texts from the radio are untrusted: they only ever become text
// nodes (textContent), never markup.
'use strict';

const COLUMNS = ['vehicle', 'name', 'state', 'last_seen', 'lat', 'lon', 'field2', 'field5', 'field6',
  'text'];
// The narrowest each column gets when room is short (em), and the widest its content makes it.
const COLUMN_MIN_EM = [3.5, 5, 4.5, 5.5, 5.5, 5.5, 3, 3.5, 3.5, 8];
const COLUMN_MAX_EM = [5, 14, 5, 8, 6, 6, 8, 10, 10, Infinity];

const state = {
  config: { stale_minutes: 5, offline_minutes: 60, tiles: '', attribution: '', time_format: 'iso' },
  vehicles: new Map(), // vehicle number -> row
  order: [],           // the rows shown, filtered and sorted
  sortKey: 'vehicle',
  sortDir: 1,
  filter: '',
  expanded: null,      // on a phone: the vehicle whose row is open
  focusRow: null,      // the row Tab stops at (one for the table; the arrows move between rows)
  selected: null,      // vehicle number whose track is shown
  track: [],           // its positions
  trackLine: null,
  replayPoint: null,   // [lat, lon] of the replay's point, or null
  replayTimer: null,
  orderDirty: true,
};

const $ = (id) => document.getElementById(id);
const phone = window.matchMedia('(max-width: 600px)');
const rowHeight = () => (phone.matches ? 36 : 22);
const cssColour = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
const stateColour = (s) => cssColour('--' + s) ||
  { live: '#2e8540', stale: '#c27c0e', offline: '#6b7280' }[s];

// Times as the control room reads them: 2026-12-25 19:40:05 in this machine's time zone, 24-hour,
// unless [Page] TimeFormat=locale asks for the browser's own form.
function formatTime(ms) {
  if (ms === null || !Number.isFinite(ms)) return 'time unknown';
  const d = new Date(ms);
  if (state.config.time_format === 'locale') return d.toLocaleString();
  const pad = (n) => String(n).padStart(2, '0');
  return localDay(d) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

function fieldName(key) {
  const f = (state.config.fields || {})[key] || {};
  const defaults = { field2: 'Field 2', field5: 'Status 1', field6: 'Status 2' };
  const name = f.name || defaults[key];
  return f.unit ? name + ' (' + f.unit + ')' : name;
}

function validPosition(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && lat >= -90 && lat <= 90 &&
    lon >= -180 && lon <= 180;
}

// Ages come from the page's monotonic clock (performance.now()) since the server's monotonic age
// of the last arrival, so neither the server's nor this machine's wall clock stepping changes them.
function vehicleState(v, now) {
  if (v.seen_at === null) return v.server_state || 'offline';
  const minutes = (now - v.seen_at) / 60000;
  if (minutes >= state.config.offline_minutes) return 'offline';
  if (minutes >= state.config.stale_minutes) return 'stale';
  return 'live';
}

function ago(ms, now) {
  if (ms === null) return 'unknown';
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
  return Math.floor(s / 86400) + ' d ago';
}

function fromServer(o) {
  return {
    vehicle: o.vehicle,
    name: state.vehicles.get(o.vehicle)?.name ?? '',
    lat: o.lat, lon: o.lon,
    last_seen: o.last_seen ? Date.parse(o.last_seen) : null,
    seen_at: Number.isFinite(o.age_ms) ? performance.now() - o.age_ms : null,
    server_state: o.state,
    field2: o.field2, field5: o.field5 ?? '', field6: o.field6 ?? '', text: o.text ?? '',
    reports_today: o.reports_today ?? 0,
    station: o.station ?? '',
  };
}

// --- data ---------------------------------------------------------------------------------------

async function getJson(path, headers) {
  const answer = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  if (headers) headers.truncated = answer.headers.get('X-Positions-Truncated') === 'true';
  return answer.json();
}

async function loadVehicles() {
  const list = await getJson('api/vehicles');
  const next = new Map();
  for (const o of list) {
    const v = fromServer(o);
    v.name = o.name ?? v.name;
    next.set(v.vehicle, v);
  }
  state.vehicles = next;
  state.orderDirty = true;
  render();
}

let reloadSoon = null;
function reloadVehiclesSoon() {
  if (reloadSoon) return;
  reloadSoon = setTimeout(() => { reloadSoon = null; loadVehicles().catch(() => {}); }, 2000);
}

function applyLive(positions) {
  const today = new Date().toDateString();
  for (const p of positions) {
    let v = state.vehicles.get(p.vehicle);
    if (!v) {
      v = fromServer({ vehicle: p.vehicle, state: 'live', reports_today: 0 });
      state.vehicles.set(p.vehicle, v);
      state.orderDirty = true;
      reloadVehiclesSoon();
    }
    const time = p.time ? Date.parse(p.time) : null;
    Object.assign(v, {
      lat: p.lat, lon: p.lon, field2: p.field2, field5: p.field5, field6: p.field6, text: p.text,
      station: p.station,
    });
    if (time !== null) {
      v.last_seen = time;
      v.seen_at = performance.now();
      if (new Date(time).toDateString() === today) v.reports_today += 1;
    }
    if (state.selected === p.vehicle && inShownRange(time)) {
      state.track.push(p);
      if (validPosition(p.lat, p.lon) && state.trackLine) state.trackLine.addLatLng([p.lat, p.lon]);
      updateSlider(false);
    }
  }
  if (state.sortKey !== 'vehicle' && state.sortKey !== 'name') state.orderDirty = true;
  render();
}

let socketDelay = 1000;
function connectLive() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/api/live');
  const badge = $('connection');
  socket.onopen = () => {
    socketDelay = 1000;
    badge.dataset.state = 'live';
    badge.textContent = 'live';
    loadVehicles().catch(() => {});
    if (window.fleetAlerts) window.fleetAlerts.onConnected();
    window.dispatchEvent(new Event('fleet:live-open'));
  };
  socket.onmessage = (event) => {
    try {
      const message = JSON.parse(event.data);
      if (Array.isArray(message.positions)) applyLive(message.positions);
      // Messages of their own type are for the parts of the page that asked for them: the
      // alerts (events.js) and whoever listens for them (dispatch.js).
      else if (typeof message.type === 'string') {
        if (window.fleetAlerts) window.fleetAlerts.onMessage(message);
        window.dispatchEvent(new CustomEvent('fleet:live', { detail: message }));
      }
    } catch (e) {
      // A message we cannot read changes nothing.
    }
  };
  socket.onclose = () => {
    badge.dataset.state = 'lost';
    badge.textContent = 'reconnecting';
    setTimeout(connectLive, socketDelay);
    socketDelay = Math.min(socketDelay * 2, 10000);
  };
}

// --- table --------------------------------------------------------------------------------------

function sortValue(v, key, now) {
  switch (key) {
    // Vehicles in an alarm state (events.js) come first.
    case 'state': return window.fleetAlerts && window.fleetAlerts.alarmOf(v) ? -1
      : ['live', 'stale', 'offline'].indexOf(vehicleState(v, now));
    case 'last_seen': return v.seen_at === null ? -Infinity : v.seen_at;
    default: return v[key];
  }
}

// What the filter asks: every word must match a vehicle's number (exactly or as its start), the
// start of a word of its name or station, or its state; "text:" and what follows it must be part
// of its text. "7" shows 7 and 70-79, never 17 or a text holding "#7".
function parseFilter(input) {
  const lower = input.toLowerCase();
  const mark = lower.search(/(^|\s)text:/);
  const plain = mark < 0 ? lower : lower.slice(0, mark);
  const text = mark < 0 ? '' : lower.slice(lower.indexOf('text:', mark) + 5).trim();
  return { terms: plain.split(/\s+/).filter(Boolean), text };
}

const wordsOf = (s) => String(s ?? '').toLowerCase().split(/[\s\-_,;/()]+/).filter(Boolean);

// A station is often its address ("10.0.0.5:3600"): a number typed matches the whole of one of
// its words, not its start, or "12" would show every vehicle of 127.0.0.1.
function matchesFilter(v, query, now) {
  if (query.text && !String(v.text ?? '').toLowerCase().includes(query.text)) return false;
  if (!query.terms.length) return true;
  const number = String(v.vehicle);
  const names = wordsOf(v.name);
  const stations = wordsOf(v.station);
  const s = vehicleState(v, now);
  return query.terms.every((t) => {
    const digits = /^\d+$/.test(t);
    return number.startsWith(t) || t === s || names.some((w) => w.startsWith(t)) ||
      stations.some((w) => (digits ? w === t : w.startsWith(t)));
  });
}

function computeOrder(now) {
  const query = parseFilter(state.filter);
  const rows = [];
  for (const v of state.vehicles.values()) {
    if (matchesFilter(v, query, now)) rows.push(v);
  }
  const key = state.sortKey, dir = state.sortDir;
  rows.sort((a, b) => {
    const x = sortValue(a, key, now), y = sortValue(b, key, now);
    if (x < y) return -dir;
    if (x > y) return dir;
    return a.vehicle - b.vehicle;
  });
  state.order = rows;
  state.orderDirty = false;
}

function cellTexts(v, now) {
  return [String(v.vehicle), v.name, vehicleState(v, now), ago(v.seen_at, now),
    Number.isFinite(v.lat) ? v.lat.toFixed(5) : '', Number.isFinite(v.lon) ? v.lon.toFixed(5) : '',
    String(v.field2 ?? ''), v.field5, v.field6, v.text];
}

function setTitle(element, title) {
  if (title) {
    if (element.title !== title) element.title = title;
  } else if (element.hasAttribute('title')) {
    element.removeAttribute('title');
  }
}

// A cut text keeps its whole self as the element's tooltip.
function tooltipIfCut(element, text) {
  setTitle(element, element.scrollWidth > element.clientWidth + 1 ? text : '');
}

function activateRow(row) {
  const number = Number(row.dataset.vehicle);
  if (phone.matches) state.expanded = state.expanded === number ? null : number;
  selectVehicle(number);
}

function moveFocus(row, step) {
  const index = state.order.findIndex((v) => String(v.vehicle) === row.dataset.vehicle) + step;
  if (index < 0 || index >= state.order.length) return;
  const body = $('rows');
  const h = rowHeight();
  if (index * h < body.scrollTop) body.scrollTop = index * h;
  else if ((index + 1) * h > body.scrollTop + body.clientHeight) {
    body.scrollTop = (index + 1) * h - body.clientHeight;
  }
  renderRowsNow();
  const next = body.querySelector('.row[data-vehicle="' + state.order[index].vehicle + '"]');
  if (next) next.focus();
}

const rowPool = [];
function renderRows(now) {
  const body = $('rows');
  const spacer = $('spacer');
  const h = rowHeight();
  const first = Math.max(0, Math.floor(body.scrollTop / h) - 5);
  const count = Math.ceil(body.clientHeight / h) + 10;
  const shown = state.order.slice(first, first + count);
  while (rowPool.length < shown.length) {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    row.tabIndex = 0;
    for (let i = 0; i < COLUMNS.length; ++i) {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'cell');
      row.appendChild(cell);
    }
    row.addEventListener('click', () => activateRow(row));
    row.addEventListener('focus', () => {
      state.focusRow = Number(row.dataset.vehicle);
      for (const r of rowPool) r.tabIndex = r === row ? 0 : -1;
    });
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); activateRow(row); }
      else if (e.key === 'ArrowDown') { e.preventDefault(); moveFocus(row, 1); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); moveFocus(row, -1); }
    });
    spacer.appendChild(row);
    rowPool.push(row);
  }
  const labels = Array.from(document.querySelectorAll('.thead button'), (b) => b.dataset.label);
  const written = [];
  // The row Tab stops at: the one last focused while it is shown, else the first in view.
  const inView = Math.min(shown.length - 1, Math.max(0, Math.floor(body.scrollTop / h) - first));
  const stop = shown.some((v) => v.vehicle === state.focusRow) ? state.focusRow
    : shown.length ? shown[inView].vehicle : null;
  rowPool.forEach((row, i) => {
    const v = shown[i];
    if (!v) { row.hidden = true; return; }
    row.hidden = false;
    row.dataset.vehicle = String(v.vehicle);
    row.tabIndex = v.vehicle === stop ? 0 : -1;
    row.classList.toggle('selected', v.vehicle === state.selected);
    const open = phone.matches && v.vehicle === state.expanded;
    row.classList.toggle('expanded', open);
    if (phone.matches) row.setAttribute('aria-expanded', String(open));
    else row.removeAttribute('aria-expanded');
    const texts = cellTexts(v, now);
    texts.forEach((t, c) => {
      const cell = row.children[c];
      if (cell.textContent !== t) cell.textContent = t;
      if (cell.dataset.label !== labels[c]) cell.dataset.label = labels[c];
    });
    row.children[2].className = 'state state-' + texts[2];
    written.push([row, v, texts, first + i]);
  });
  // Then read the layout once (the open row's height, which cells are cut), and write what
  // follows from it: a read between writes would lay the page out again for each row.
  const heights = written.map(([row]) => (row.classList.contains('expanded') ? row.offsetHeight
    : h));
  const cut = written.map(([row]) => Array.from(row.children,
    (c) => c.scrollWidth > c.clientWidth + 1));
  let extra = 0;
  written.forEach(([row, v, texts, index], i) => {
    row.style.top = (index * h + extra) + 'px';
    extra += Math.max(0, heights[i] - h);
    texts.forEach((t, c) => setTitle(row.children[c],
      c === 3 && v.last_seen !== null ? t + ', ' + formatTime(v.last_seen) : cut[i][c] ? t : ''));
  });
  spacer.style.height = (state.order.length * h + extra) + 'px';
}

// The columns as wide as their widest text (within their bounds), measured once for each change
// of the data's longest texts.
let measureCanvas = null, lastColumns = '';
function sizeColumns() {
  if (phone.matches) return;
  measureCanvas = measureCanvas || document.createElement('canvas');
  const g = measureCanvas.getContext('2d');
  const style = getComputedStyle(document.body);
  const em = parseFloat(style.fontSize) || 13;
  g.font = style.fontSize + ' ' + style.fontFamily;
  // The longest text of each column (the text column takes what is left, whatever its length).
  const longest = ['', '', 'offline', '59 min ago', '-90.00000', '-180.00000', '', '', '', ''];
  const longer = (c, t) => { if (t.length > longest[c].length) longest[c] = t; };
  for (const v of state.vehicles.values()) {
    longer(0, String(v.vehicle));
    longer(1, v.name || '');
    longer(6, String(v.field2 ?? ''));
    longer(7, v.field5 || '');
    longer(8, v.field6 || '');
  }
  const headers = Array.from(document.querySelectorAll('.thead button'));
  const heading = getComputedStyle(headers[0]);
  const tracks = [];
  let least = 0;
  COLUMNS.forEach((key, c) => {
    g.font = style.fontSize + ' ' + style.fontFamily;
    let width = g.measureText(longest[c]).width + 10;
    // A heading wraps at its spaces: its longest word counts, with room for the sort arrow.
    g.font = heading.fontWeight + ' ' + heading.fontSize + ' ' + heading.fontFamily;
    for (const word of headers[c].textContent.split(/\s+/)) {
      width = Math.max(width, g.measureText(word).width + 22);
    }
    const most = Math.min(Math.ceil(width), COLUMN_MAX_EM[c] * em);
    const min = key === 'text' ? COLUMN_MIN_EM[c] * em : Math.min(COLUMN_MIN_EM[c] * em, most);
    least += min;
    tracks.push(key === 'text' ? 'minmax(' + Math.round(min) + 'px, 1fr)'
      : 'minmax(' + Math.round(min) + 'px, ' + Math.round(most) + 'px)');
  });
  const columns = tracks.join(' ');
  if (columns === lastColumns) return;
  lastColumns = columns;
  const table = $('table');
  table.style.setProperty('--columns', columns);
  table.style.setProperty('--columns-min', Math.ceil(least) + 'px');
}

function renderHeaders() {
  for (const b of document.querySelectorAll('.thead button')) tooltipIfCut(b, b.textContent);
}

function renderRowsNow() {
  const now = performance.now();
  if (state.orderDirty) computeOrder(now);
  renderRows(now);
}

function renderCounts(now) {
  const n = { live: 0, stale: 0, offline: 0 };
  for (const v of state.vehicles.values()) n[vehicleState(v, now)] += 1;
  $('counts').textContent = state.vehicles.size + ' vehicles: ' + n.live + ' live, ' + n.stale +
    ' stale, ' + n.offline + ' offline';
}

let renderQueued = false;
function render() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => {
    renderQueued = false;
    const now = performance.now();
    if (state.orderDirty) { computeOrder(now); sizeColumns(); }
    renderRows(now);
    renderCounts(now);
    renderHeaders();
    tooltipIfCut($('counts'), $('counts').textContent);
    redrawVehiclesSoon();
  });
}

// New data redraws the map's dots at most four times a second: with ten thousand vehicles a
// redraw takes tens of milliseconds, and the table's rows must not wait behind them. Moving the
// map redraws at once.
const VEHICLE_REDRAW_MS = 250;
let lastVehicleDraw = -Infinity, vehicleDrawTimer = null;
function redrawVehiclesSoon() {
  if (vehicleDrawTimer) return;
  const wait = Math.max(0, lastVehicleDraw + VEHICLE_REDRAW_MS - performance.now());
  vehicleDrawTimer = setTimeout(() => {
    vehicleDrawTimer = null;
    lastVehicleDraw = performance.now();
    vehicleLayer.redraw();
  }, wait);
}

// --- map ----------------------------------------------------------------------------------------

let map, vehicleLayer, gridLayer, replayLayer;

// A canvas over the map that draws every vehicle as a coloured dot with its number: one canvas
// for thousands of vehicles, redrawn when the map moves or the data changes.
const CanvasOverlay = L.Layer.extend({
  initialize(draw, className) { this._draw = draw; this._className = className; },
  onAdd(m) {
    this._map = m;
    this._canvas = L.DomUtil.create('canvas', this._className, m.getContainer());
    m.on('move zoom resize viewreset', this.redraw, this);
    this.redraw();
  },
  onRemove(m) {
    m.off('move zoom resize viewreset', this.redraw, this);
    this._canvas.remove();
  },
  redraw() {
    if (!this._map || this._queued) return;
    this._queued = true;
    requestAnimationFrame(() => {
      this._queued = false;
      const size = this._map.getSize();
      const ratio = window.devicePixelRatio || 1;
      const c = this._canvas;
      if (c.width !== size.x * ratio || c.height !== size.y * ratio) {
        c.width = size.x * ratio; c.height = size.y * ratio;
        c.style.width = size.x + 'px'; c.style.height = size.y + 'px';
      }
      // Drawn on the CPU: without a GPU (headless, remote desktops) an emulated one is slower.
      const g = c.getContext('2d', { willReadFrequently: true });
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      g.clearRect(0, 0, size.x, size.y);
      this._draw(g, this._map, size);
    });
  },
});

// A dot of each state colour, drawn once and copied for every vehicle: copying a small image is
// far cheaper than filling thousands of circles (about 200 ms a frame for ten thousand without a
// GPU).
const dotSprites = new Map();
function dotSprite(colour, radius) {
  const key = colour + radius;
  let sprite = dotSprites.get(key);
  if (!sprite) {
    const ratio = window.devicePixelRatio || 1;
    const side = Math.ceil((radius + 2) * 2 * ratio);
    sprite = document.createElement('canvas');
    sprite.width = side; sprite.height = side;
    const g = sprite.getContext('2d');
    g.scale(ratio, ratio);
    g.beginPath();
    g.arc(side / ratio / 2, side / ratio / 2, radius, 0, 2 * Math.PI);
    g.fillStyle = colour;
    g.fill();
    g.lineWidth = 1.5;
    g.strokeStyle = '#fff';
    g.stroke();
    sprite.half = side / ratio / 2;
    dotSprites.set(key, sprite);
  }
  return sprite;
}

function drawVehicles(g, m, size) {
  const now = performance.now();
  const colours = { live: stateColour('live'), stale: stateColour('stale'),
    offline: stateColour('offline') };
  const many = state.vehicles.size > 3000 && m.getZoom() < 12;
  const labels = [];
  for (const v of state.vehicles.values()) {
    if (!validPosition(v.lat, v.lon)) continue;
    const p = m.latLngToContainerPoint([v.lat, v.lon]);
    if (p.x < -20 || p.y < -20 || p.x > size.x + 20 || p.y > size.y + 20) continue;
    // A vehicle in an alarm state is drawn larger, in the alarm's colour.
    const alarm = window.fleetAlerts ? window.fleetAlerts.alarmOf(v) : null;
    const sprite = alarm ? dotSprite(alarm.colour, 10)
      : dotSprite(colours[vehicleState(v, now)], v.vehicle === state.selected ? 8 : 6);
    const w = sprite.half * 2;
    g.drawImage(sprite, p.x - sprite.half, p.y - sprite.half, w, w);
    if (!many) labels.push([String(v.vehicle), p.x + 9, p.y]);
  }
  g.font = '11px system-ui, sans-serif';
  g.textBaseline = 'middle';
  g.fillStyle = cssColour('--label') || '#111';
  for (const [text, x, y] of labels) g.fillText(text, x, y);
}

// Latitude and longitude lines and their labels, for a map without tiles.
function drawGraticule(g, m, size) {
  const bounds = m.getBounds();
  const span = Math.max(bounds.getEast() - bounds.getWest(), 1e-6);
  const steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30];
  const step = steps.find((s) => span / s <= 8) ?? 30;
  const digits = Math.max(0, Math.ceil(-Math.log10(step)));
  g.strokeStyle = cssColour('--grid-line') || 'rgba(60,80,100,0.35)';
  g.fillStyle = cssColour('--grid-text') || 'rgba(40,55,70,0.8)';
  g.lineWidth = 1;
  g.font = '10px system-ui, sans-serif';
  for (let lon = Math.ceil(bounds.getWest() / step) * step; lon <= bounds.getEast(); lon += step) {
    const x = m.latLngToContainerPoint([bounds.getCenter().lat, lon]).x;
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, size.y); g.stroke();
    g.fillText(lon.toFixed(digits) + '\u00b0', x + 2, 10);
  }
  for (let lat = Math.ceil(bounds.getSouth() / step) * step; lat <= bounds.getNorth(); lat += step) {
    const y = m.latLngToContainerPoint([lat, bounds.getCenter().lng]).y;
    g.beginPath(); g.moveTo(0, y); g.lineTo(size.x, y); g.stroke();
    g.fillText(lat.toFixed(digits) + '\u00b0', 2, y - 2);
  }
}

function showGraticule() {
  if (gridLayer) return;
  $('map').classList.add('plain');
  gridLayer = new CanvasOverlay(drawGraticule, 'grid-canvas');
  gridLayer.addTo(map);
}

// The credit of the tiles in use, as text (Leaflet's own control would take it as markup).
const Credit = L.Control.extend({
  options: { position: 'bottomright' },
  onAdd() {
    this._div = L.DomUtil.create('div', 'credit leaflet-control');
    return this._div;
  },
  set(text) { this._div.textContent = text || ''; },
});
let credit;

function setUpMap() {
  map = L.map('map', { preferCanvas: true, worldCopyJump: true, attributionControl: false })
    .setView([60.393, 5.324], 12);
  globalThis.fleetMap = map; // for the other views of the page (reports.js)
  L.control.scale({ imperial: false }).addTo(map);
  credit = new Credit();
  credit.addTo(map);
  const c = state.config;
  if (c.tiles && c.tiles_local) {
    // Tiles of this machine: a missing one (204) lets the graticule under it show through, and
    // beyond the file's zooms its own tiles are scaled.
    showGraticule();
    L.tileLayer(c.tiles, {
      maxZoom: 19, minNativeZoom: c.tile_min_zoom ?? 0, maxNativeZoom: c.tile_max_zoom ?? 19,
    }).addTo(map);
    credit.set(c.attribution);
  } else if (c.tiles) {
    // A tile server that cannot be reached (no internet): the graticule, and no one's credit.
    let failures = 0;
    const tiles = L.tileLayer(c.tiles, { maxZoom: 19 });
    tiles.on('tileerror', () => {
      if (++failures < 3 || gridLayer) return;
      tiles.remove();
      credit.set('');
      showGraticule();
    });
    tiles.on('tileload', () => { failures = 0; });
    tiles.addTo(map);
    credit.set(c.attribution);
  } else {
    showGraticule();
  }
  vehicleLayer = new CanvasOverlay(drawVehicles, 'vehicle-canvas');
  vehicleLayer.addTo(map);
  replayLayer = new CanvasOverlay(drawReplay, 'replay-canvas');
  replayLayer.addTo(map);
  map.on('click', (e) => {
    if (window.fleetAlerts && window.fleetAlerts.isDrawing()) return;
    let best = null, bestDistance = 12;
    for (const v of state.vehicles.values()) {
      if (!validPosition(v.lat, v.lon)) continue;
      const d = map.latLngToContainerPoint([v.lat, v.lon]).distanceTo(e.containerPoint);
      if (d < bestDistance) { best = v; bestDistance = d; }
    }
    if (best) selectVehicle(best.vehicle);
  });
}

function fitFleet() {
  const points = [];
  for (const v of state.vehicles.values()) if (validPosition(v.lat, v.lon)) points.push([v.lat, v.lon]);
  if (points.length) map.fitBounds(points, { padding: [30, 30], maxZoom: 15 });
}

// --- history and replay -------------------------------------------------------------------------

function localDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
}

// The window typed in: a day (YYYY-MM-DD) and two times of it (HH:MM or HH:MM:SS, 24-hour);
// null when one of them is not such.
function typedRange() {
  const day = $('day').value || localDay(new Date());
  const fromText = $('from').value || '00:00:00';
  const toText = $('to').value || '23:59:59';
  const from = new Date(day + 'T' + fromText);
  const to = new Date(day + 'T' + toText);
  const ok = /^\d{4}-\d{2}-\d{2}$/.test(day) && /^\d{2}:\d{2}(:\d{2})?$/.test(fromText) &&
    /^\d{2}:\d{2}(:\d{2})?$/.test(toText) && Number.isFinite(from.getTime()) &&
    Number.isFinite(to.getTime());
  return ok ? { from: from.toISOString(), to: new Date(to.getTime() + 999).toISOString() } : null;
}

let lastRange = null;
function shownRange() {
  const r = typedRange();
  if (r) lastRange = r;
  return lastRange || { from: new Date(localDay(new Date()) + 'T00:00:00').toISOString(),
    to: new Date(localDay(new Date()) + 'T23:59:59.999').toISOString() };
}

function inShownRange(time) {
  if (time === null) return false;
  const r = shownRange();
  return time >= Date.parse(r.from) && time <= Date.parse(r.to);
}

function queryString() {
  const r = shownRange();
  const q = new URLSearchParams({ from: r.from, to: r.to });
  if (state.selected !== null) q.set('vehicle', String(state.selected));
  return q.toString();
}

function updateDownloads() {
  for (const a of document.querySelectorAll('.downloads a')) {
    a.href = 'api/export.' + a.dataset.format + '?' + queryString();
  }
}

function selectionTitle() {
  if (state.selected === null) return 'All vehicles';
  const v = state.vehicles.get(state.selected);
  return 'Vehicle ' + state.selected + (v && v.name ? ' (' + v.name + ')' : '');
}

// Other parts of the page (dispatch.js) follow the selection.
function announceSelection() {
  window.dispatchEvent(new CustomEvent('fleet:select', { detail: state.selected }));
}

function selectVehicle(number) {
  state.selected = number;
  announceSelection();
  $('selection').textContent = selectionTitle();
  showTrack().catch(() => {});
  render();
}

function note(text) { $('track-note').textContent = text; }

async function showTrack() {
  stopReplay();
  updateDownloads();
  if (state.trackLine) { state.trackLine.remove(); state.trackLine = null; }
  state.track = [];
  updateSlider(true);
  note('');
  if (state.selected === null) return;
  if (!typedRange()) {
    note('The window wants a day as YYYY-MM-DD and times as HH:MM:SS (24-hour).');
    return;
  }
  const seen = {};
  const asked = state.selected;
  let positions;
  try {
    positions = await getJson('api/positions?' + queryString(), seen);
  } catch (e) {
    note('Cannot load the track: ' + e.message);
    return;
  }
  if (asked !== state.selected) return; // another vehicle was picked meanwhile
  state.track = positions;
  // A track longer than the server gives at once: say so, rather than show part as the whole.
  $('selection').textContent = selectionTitle() +
    (seen.truncated ? ' (the first ' + positions.length + ' positions only: pick a shorter time)' : '');
  const points = positions.filter((p) => validPosition(p.lat, p.lon)).map((p) => [p.lat, p.lon]);
  if (positions.length === 0) note('No positions in this window.');
  else if (points.length === 0) {
    note(positions.length + ' positions in this window, none with a place on the map.');
  }
  state.trackLine = L.polyline(points, { color: '#1f5fa8', weight: 3 }).addTo(map);
  if (points.length > 1) map.fitBounds(state.trackLine.getBounds(), { padding: [30, 30], maxZoom: 16 });
  else if (points.length === 1) map.setView(points[0], Math.max(map.getZoom(), 14));
  updateSlider(true);
}

function updateSlider(reset) {
  const slider = $('slider');
  slider.max = String(Math.max(0, state.track.length - 1));
  slider.disabled = state.track.length === 0;
  if (reset) slider.value = '0';
  showReplayAt(Number(slider.value));
}

function trackTime(i) {
  const p = state.track[i];
  return p && p.time ? Date.parse(p.time) : null;
}

// What the replay shows of one point: its time, place and fields, a line each.
function replayLines(p, i) {
  const lines = [formatTime(trackTime(i)) + '  (' + (i + 1) + ' of ' + state.track.length + ')',
    validPosition(p.lat, p.lon) ? p.lat.toFixed(5) + ', ' + p.lon.toFixed(5) : 'no place'];
  const fields = [[fieldName('field2'), p.field2], [fieldName('field5'), p.field5],
    [fieldName('field6'), p.field6]];
  lines.push(fields.filter(([, v]) => v !== null && v !== undefined && v !== '')
    .map(([n, v]) => n + ' ' + v).join(' \u00b7 '));
  if (p.text) lines.push(p.text);
  return lines.filter(Boolean);
}

function showReplayAt(i) {
  const p = state.track[i];
  const info = $('replay-info');
  state.replayPoint = p && validPosition(p.lat, p.lon) ? [p.lat, p.lon] : null;
  if (replayLayer) replayLayer.redraw();
  if (!p) { $('replay-time').textContent = ''; info.hidden = true; return; }
  const lines = replayLines(p, i);
  $('replay-time').textContent = lines.join(' \u00b7 ');
  info.textContent = lines.join('\n');
  info.hidden = false;
}

// The replay's point, above every vehicle's dot: a ring and a filled centre.
function drawReplay(g, m) {
  if (!state.replayPoint) return;
  const p = m.latLngToContainerPoint(state.replayPoint);
  const colour = cssColour('--replay') || '#d0206f';
  g.beginPath();
  g.arc(p.x, p.y, 10, 0, 2 * Math.PI);
  g.lineWidth = 3;
  g.strokeStyle = colour;
  g.stroke();
  g.beginPath();
  g.arc(p.x, p.y, 5, 0, 2 * Math.PI);
  g.fillStyle = colour;
  g.fill();
}

function stopReplay() {
  if (state.replayTimer) clearInterval(state.replayTimer);
  state.replayTimer = null;
}

// Plays the track at `speed` times real time; points without a time take a second each.
function play(speed) {
  stopReplay();
  if (state.track.length === 0) return;
  const slider = $('slider');
  let index = Number(slider.value);
  if (index >= state.track.length - 1) index = 0;
  let clock = trackTime(index) ?? index * 1000;
  let last = performance.now();
  state.replayTimer = setInterval(() => {
    const now = performance.now();
    clock += (now - last) * speed;
    last = now;
    while (index < state.track.length - 1 && (trackTime(index + 1) ?? (index + 1) * 1000) <= clock) ++index;
    slider.value = String(index);
    showReplayAt(index);
    if (index >= state.track.length - 1) stopReplay();
  }, 50);
}

// --- wiring -------------------------------------------------------------------------------------

function showTab(name) {
  document.body.dataset.tab = name;
  for (const b of document.querySelectorAll('#tabs button')) {
    b.setAttribute('aria-selected', String(b.dataset.tab === name));
    b.tabIndex = b.dataset.tab === name ? 0 : -1;
  }
  if (name === 'map' && map) map.invalidateSize();
  render();
}

function showView(name) {
  document.body.dataset.view = name;
  $('desk').hidden = name !== 'desk';
  $('tabs').hidden = name !== 'desk';
  $('reports').hidden = name !== 'reports';
  for (const b of document.querySelectorAll('#views button')) {
    b.setAttribute('aria-pressed', String(b.dataset.view === name));
  }
  if (name === 'desk' && map) map.invalidateSize();
}

function applyConfig() {
  for (const b of document.querySelectorAll('.thead button')) {
    if (b.dataset.key.startsWith('field')) b.textContent = fieldName(b.dataset.key);
    b.dataset.label = b.textContent;
  }
  if (state.config.time_format === 'locale') {
    $('day').type = 'date';
    for (const id of ['from', 'to']) { $(id).type = 'time'; $(id).step = '1'; }
  }
}

function wire() {
  applyConfig();
  $('day').value = localDay(new Date());
  for (const b of document.querySelectorAll('#tabs button')) {
    b.addEventListener('click', () => showTab(b.dataset.tab));
    b.addEventListener('keydown', (e) => {
      const tabs = Array.from(document.querySelectorAll('#tabs button'));
      const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      const next = tabs[(tabs.indexOf(b) + step + tabs.length) % tabs.length];
      showTab(next.dataset.tab);
      next.focus();
    });
  }
  showTab('map');
  for (const b of document.querySelectorAll('#views button')) {
    b.addEventListener('click', () => showView(b.dataset.view));
  }
  // The Reports view is offered once something fills it.
  const offerReports = () => { $('views').hidden = $('reports').childElementCount === 0; };
  new MutationObserver(offerReports).observe($('reports'), { childList: true });
  offerReports();
  phone.addEventListener('change', () => { lastColumns = ''; state.orderDirty = true; render(); });
  $('filter').addEventListener('input', (e) => { state.filter = e.target.value; state.orderDirty = true; render(); });
  $('rows').addEventListener('scroll', () => render());
  for (const button of document.querySelectorAll('.thead button')) {
    button.addEventListener('click', () => {
      const key = button.dataset.key;
      state.sortDir = state.sortKey === key ? -state.sortDir : 1;
      state.sortKey = key;
      for (const b of document.querySelectorAll('.thead button')) delete b.dataset.sort;
      button.dataset.sort = state.sortDir > 0 ? 'asc' : 'desc';
      state.orderDirty = true;
      render();
    });
  }
  document.querySelector('.thead button[data-key="vehicle"]').dataset.sort = 'asc';
  $('show').addEventListener('click', () => showTrack().catch(() => {}));
  $('clear').addEventListener('click', () => {
    state.selected = null;
    announceSelection();
    $('selection').textContent = 'All vehicles';
    showTrack().catch(() => {});
    render();
  });
  for (const id of ['day', 'from', 'to']) {
    $(id).addEventListener('change', updateDownloads);
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') showTrack().catch(() => {}); });
  }
  $('slider').addEventListener('input', (e) => { stopReplay(); showReplayAt(Number(e.target.value)); });
  for (const button of document.querySelectorAll('.play')) {
    button.addEventListener('click', () => play(Number(button.dataset.speed)));
  }
  $('pause').addEventListener('click', stopReplay);
  window.addEventListener('resize', () => render());
  // "Last seen" and the states move on with the clock.
  setInterval(() => { if (state.sortKey === 'state' || state.sortKey === 'last_seen') state.orderDirty = true; render(); }, 1000);
  updateDownloads();
}

async function main() {
  try {
    state.config = await getJson('api/config');
  } catch (e) {
    // Defaults stand; the live connection will show what is wrong.
  }
  setUpMap();
  wire();
  window.fleetAppReady = true;
  if (window.fleetAlerts) window.fleetAlerts.start();
  try {
    await loadVehicles();
    fitFleet();
  } catch (e) {
    $('counts').textContent = 'cannot load the vehicles';
  }
  connectLive();
}

main();
