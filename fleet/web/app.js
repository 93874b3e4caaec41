// The fleet dashboard: the vehicles now on a map and in a table, kept live over a WebSocket, and
// one vehicle's track with replay. Texts from the radio are untrusted: they only ever become text
// nodes (textContent), never markup.
'use strict';

const ROW_HEIGHT = 22;
const COLOURS = { live: '#2e8540', stale: '#c27c0e', offline: '#6b7280' };

const state = {
  config: { stale_minutes: 5, offline_minutes: 60, tiles: '', attribution: '' },
  vehicles: new Map(), // vehicle number -> row
  order: [],           // the rows shown, filtered and sorted
  sortKey: 'vehicle',
  sortDir: 1,
  filter: '',
  selected: null,      // vehicle number whose track is shown
  track: [],           // its positions
  trackLine: null,
  replayMarker: null,
  replayTimer: null,
  orderDirty: true,
};

const $ = (id) => document.getElementById(id);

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
    window.dispatchEvent(new Event('fleet:live-open'));
  };
  socket.onmessage = (event) => {
    try {
      const message = JSON.parse(event.data);
      if (Array.isArray(message.positions)) applyLive(message.positions);
      // Messages of their own type are for the parts of the page that asked for them.
      else if (typeof message.type === 'string')
        window.dispatchEvent(new CustomEvent('fleet:live', { detail: message }));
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
    case 'state': return ['live', 'stale', 'offline'].indexOf(vehicleState(v, now));
    case 'last_seen': return v.seen_at === null ? -Infinity : v.seen_at;
    default: return v[key];
  }
}

function computeOrder(now) {
  const needle = state.filter.toLowerCase();
  const rows = [];
  for (const v of state.vehicles.values()) {
    if (needle) {
      const hay = [v.vehicle, v.name, vehicleState(v, now), v.field5, v.field6, v.text, v.station]
        .join('\u0001').toLowerCase();
      if (!hay.includes(needle)) continue;
    }
    rows.push(v);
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

const rowPool = [];
function renderRows(now) {
  const body = $('rows');
  const spacer = $('spacer');
  spacer.style.height = (state.order.length * ROW_HEIGHT) + 'px';
  const first = Math.max(0, Math.floor(body.scrollTop / ROW_HEIGHT) - 5);
  const count = Math.ceil(body.clientHeight / ROW_HEIGHT) + 10;
  const shown = state.order.slice(first, first + count);
  while (rowPool.length < shown.length) {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'row');
    for (let i = 0; i < 10; ++i) {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'cell');
      row.appendChild(cell);
    }
    row.addEventListener('click', () => selectVehicle(Number(row.dataset.vehicle)));
    spacer.appendChild(row);
    rowPool.push(row);
  }
  rowPool.forEach((row, i) => {
    const v = shown[i];
    if (!v) { row.hidden = true; return; }
    row.hidden = false;
    row.style.top = ((first + i) * ROW_HEIGHT) + 'px';
    row.dataset.vehicle = String(v.vehicle);
    row.classList.toggle('selected', v.vehicle === state.selected);
    const s = vehicleState(v, now);
    const texts = [String(v.vehicle), v.name, s, ago(v.seen_at, now),
      Number.isFinite(v.lat) ? v.lat.toFixed(5) : '', Number.isFinite(v.lon) ? v.lon.toFixed(5) : '',
      String(v.field2 ?? ''), v.field5, v.field6, v.text];
    texts.forEach((t, c) => {
      const cell = row.children[c];
      if (cell.textContent !== t) cell.textContent = t;
    });
    row.children[2].className = 'state state-' + s;
  });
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
    if (state.orderDirty) computeOrder(now);
    renderRows(now);
    renderCounts(now);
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

let map, vehicleLayer, gridLayer;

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
  const many = state.vehicles.size > 3000 && m.getZoom() < 12;
  const labels = [];
  for (const v of state.vehicles.values()) {
    if (!validPosition(v.lat, v.lon)) continue;
    const p = m.latLngToContainerPoint([v.lat, v.lon]);
    if (p.x < -20 || p.y < -20 || p.x > size.x + 20 || p.y > size.y + 20) continue;
    const sprite = dotSprite(COLOURS[vehicleState(v, now)], v.vehicle === state.selected ? 8 : 6);
    const w = sprite.half * 2;
    g.drawImage(sprite, p.x - sprite.half, p.y - sprite.half, w, w);
    if (!many) labels.push([String(v.vehicle), p.x + 9, p.y]);
  }
  g.font = '11px system-ui, sans-serif';
  g.textBaseline = 'middle';
  g.fillStyle = '#111';
  for (const [text, x, y] of labels) g.fillText(text, x, y);
}

// Latitude and longitude lines and their labels, for a map without tiles.
function drawGraticule(g, m, size) {
  const bounds = m.getBounds();
  const span = Math.max(bounds.getEast() - bounds.getWest(), 1e-6);
  const steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30];
  const step = steps.find((s) => span / s <= 8) ?? 30;
  const digits = Math.max(0, Math.ceil(-Math.log10(step)));
  g.strokeStyle = 'rgba(60,80,100,0.35)';
  g.fillStyle = 'rgba(40,55,70,0.8)';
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

function showPlainMap() {
  if (gridLayer) return;
  $('map').classList.add('plain');
  gridLayer = new CanvasOverlay(drawGraticule, 'grid-canvas');
  gridLayer.addTo(map);
}

function setUpMap() {
  map = L.map('map', { preferCanvas: true, worldCopyJump: true }).setView([60.393, 5.324], 12);
  L.control.scale({ imperial: false }).addTo(map);
  if (state.config.tiles) {
    let failures = 0;
    const tiles = L.tileLayer(state.config.tiles, {
      maxZoom: 19, attribution: state.config.attribution,
    });
    tiles.on('tileerror', () => { if (++failures >= 3) showPlainMap(); });
    tiles.addTo(map);
  } else {
    showPlainMap();
  }
  vehicleLayer = new CanvasOverlay(drawVehicles, 'vehicle-canvas');
  vehicleLayer.addTo(map);
  map.on('click', (e) => {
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

function shownRange() {
  const day = $('day').value || localDay(new Date());
  const from = new Date(day + 'T' + ($('from').value || '00:00:00'));
  const to = new Date(day + 'T' + ($('to').value || '23:59:59'));
  return { from: from.toISOString(), to: new Date(to.getTime() + 999).toISOString() };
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

async function showTrack() {
  stopReplay();
  updateDownloads();
  if (state.trackLine) { state.trackLine.remove(); state.trackLine = null; }
  if (state.replayMarker) { state.replayMarker.remove(); state.replayMarker = null; }
  state.track = [];
  updateSlider(true);
  if (state.selected === null) return;
  const seen = {};
  const positions = await getJson('api/positions?' + queryString(), seen);
  state.track = positions;
  // A track longer than the server gives at once: say so, rather than show part as the whole.
  $('selection').textContent = selectionTitle() +
    (seen.truncated ? ' (the first ' + positions.length + ' positions only: pick a shorter time)' : '');
  const points = positions.filter((p) => validPosition(p.lat, p.lon)).map((p) => [p.lat, p.lon]);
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

function showReplayAt(i) {
  const p = state.track[i];
  if (!p) { $('replay-time').textContent = ''; return; }
  const t = trackTime(i);
  $('replay-time').textContent = (t === null ? 'time unknown' : new Date(t).toLocaleString()) +
    ' (' + (i + 1) + ' of ' + state.track.length + ')';
  if (!validPosition(p.lat, p.lon)) return;
  if (!state.replayMarker) {
    state.replayMarker = L.circleMarker([p.lat, p.lon], { radius: 7, color: '#b3261e', weight: 3 }).addTo(map);
  } else {
    state.replayMarker.setLatLng([p.lat, p.lon]);
  }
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

function wire() {
  $('day').value = localDay(new Date());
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
  for (const id of ['day', 'from', 'to']) $(id).addEventListener('change', updateDownloads);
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
  try {
    await loadVehicles();
    fitFleet();
  } catch (e) {
    $('counts').textContent = 'cannot load the vehicles';
  }
  connectLive();
}

main();
