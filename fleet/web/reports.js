// The Reports view: trips, stops and distance of one vehicle or all over a day or a range, from
// /api/report, with a trip shown on the map when it is clicked and the report as CSV or ODS. The
// view lives in #reports; a "Reports" button in the header opens and closes it. Texts only ever
// become text nodes, never markup.
'use strict';

(() => {
  const MAX_SUMMARY_ROWS = 1000; // more vehicles than this: pick one

  const view = {
    report: null,   // the last report's JSON
    vehicle: null,  // the vehicle whose trips and stops are shown
    trip: null,     // the trip shown on the map: {vehicle, index, points}
    layer: null,    // its line and end markers on the map
  };
  // For the browser tests, as app.js's state.
  globalThis.fleetReports = view;

  const $ = (id) => document.getElementById(id);

  function node(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'dataset') Object.assign(e.dataset, value);
      else if (key in e) e[key] = value;
      else e.setAttribute(key, value);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  const pad = (n) => String(n).padStart(2, '0');
  function localDay(date) {
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }
  // 24-hour local time, "2026-12-23 10:40:00".
  function localTime(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    return localDay(d) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }
  // Within a report of one day, the time of day is enough.
  function when(iso) {
    const full = localTime(iso);
    const r = view.report;
    if (r && full && localTime(r.from).slice(0, 10) === localTime(r.to).slice(0, 10)) return full.slice(11);
    return full;
  }
  function duration(seconds) {
    const s = Math.round(seconds);
    if (s >= 3600) return Math.floor(s / 3600) + ' h ' + pad(Math.floor((s % 3600) / 60)) + ' min';
    if (s >= 60) return Math.floor(s / 60) + ' min ' + pad(s % 60) + ' s';
    return s + ' s';
  }
  const km = (metres) => (metres / 1000).toFixed(2);
  const place = (lat, lon) => lat.toFixed(4) + ', ' + lon.toFixed(4); // to about 10 m

  function windowQuery() {
    const today = localDay(new Date());
    const fromDay = $('report-from').value || today;
    const toDay = $('report-to').value || fromDay;
    const from = new Date(fromDay + 'T00:00:00');
    // To the end of the last day, local (a day of 23 or 25 hours included).
    const to = new Date(toDay + 'T00:00:00');
    to.setDate(to.getDate() + 1);
    const q = new URLSearchParams({ from: from.toISOString(), to: new Date(to.getTime() - 1).toISOString() });
    const vehicle = $('report-vehicle').value.trim();
    if (vehicle !== '') q.set('vehicle', vehicle);
    return q;
  }

  function updateDownloads() {
    for (const a of document.querySelectorAll('#reports .report-downloads a')) {
      const q = windowQuery();
      q.set('format', a.dataset.format);
      a.href = 'api/report?' + q.toString();
    }
  }

  function table(id, caption, headers) {
    const head = node('tr', {}, ...headers.map((h) => node('th', { scope: 'col' }, h)));
    return node('table', { id, className: 'report-table' }, node('caption', {}, caption),
      node('thead', {}, head), node('tbody'));
  }

  function cells(values) {
    // A cut cell shows its whole text on hover.
    return values.map((v) => node('td', { title: String(v) }, v));
  }

  function build(root) {
    const controls = node('div', { className: 'report-controls' },
      node('label', {}, 'Vehicle ', node('input', { id: 'report-vehicle', type: 'number', placeholder: 'all', min: '-32768', max: '32767' })),
      node('label', {}, 'From ', node('input', { id: 'report-from', type: 'date' })),
      node('label', {}, 'To ', node('input', { id: 'report-to', type: 'date' })),
      node('button', { id: 'report-show', type: 'button' }, 'Show report'),
      node('span', { className: 'report-downloads' }, 'Download: ',
        node('a', { dataset: { format: 'csv' }, download: '' }, 'CSV'), ' ',
        node('a', { dataset: { format: 'ods' }, download: '' }, 'ODS')));
    root.append(node('h2', {}, 'Day reports'), controls,
      node('p', { id: 'report-status', className: 'report-status', role: 'status' }),
      table('report-summary', 'Vehicles', ['Vehicle', 'Name', 'Distance (km)', 'Driving', 'Stopped',
        'Trips', 'Stops', 'First report', 'Last report']),
      node('h3', { id: 'report-detail-title' }),
      table('report-trips', 'Trips', ['Start', 'End', 'Duration', 'Distance (km)', 'From', 'To']),
      table('report-stops', 'Stops', ['Arrival', 'Departure', 'Duration', 'Place']));
    $('report-from').value = $('report-to').value = localDay(new Date());
    for (const id of ['report-vehicle', 'report-from', 'report-to']) {
      $(id).addEventListener('change', updateDownloads);
    }
    $('report-vehicle').addEventListener('keydown', (e) => { if (e.key === 'Enter') load(); });
    $('report-show').addEventListener('click', load);
    updateDownloads();
  }

  async function load() {
    updateDownloads();
    const status = $('report-status');
    status.textContent = 'reading the report...';
    const q = windowQuery();
    q.set('format', 'json');
    let report;
    try {
      const answer = await fetch('api/report?' + q.toString(), { credentials: 'same-origin', cache: 'no-store' });
      if (!answer.ok) throw new Error((await answer.text()) || String(answer.status));
      report = await answer.json();
    } catch (e) {
      status.textContent = 'no report: ' + e.message;
      return;
    }
    view.report = report;
    clearTrip();
    const n = report.vehicles.length;
    status.textContent = n === 0 ? 'no positions in this window'
      : n + (n === 1 ? ' vehicle, ' : ' vehicles, ') + localTime(report.from) + ' to ' + localTime(report.to);
    showSummary();
    showVehicle(n >= 1 ? report.vehicles[0].vehicle : null);
  }

  function showSummary() {
    const body = $('report-summary').tBodies[0];
    body.replaceChildren();
    const vehicles = view.report.vehicles;
    for (const v of vehicles.slice(0, MAX_SUMMARY_ROWS)) {
      const row = node('tr', { tabIndex: 0, className: 'report-row', dataset: { vehicle: String(v.vehicle) } },
        ...cells([v.vehicle, v.name, km(v.distance_m), duration(v.driving_s), duration(v.stop_s),
          v.trips.length, v.stops.length, when(v.first_report), when(v.last_report)]));
      const pick = () => showVehicle(v.vehicle);
      row.addEventListener('click', pick);
      row.addEventListener('keydown', (e) => { if (e.key === 'Enter') pick(); });
      body.append(row);
    }
    if (vehicles.length > MAX_SUMMARY_ROWS) {
      body.append(node('tr', {}, node('td', { colSpan: 9 },
        'the first ' + MAX_SUMMARY_ROWS + ' of ' + vehicles.length + ' vehicles: pick one above the table, or download the report')));
    }
  }

  function showVehicle(number) {
    view.vehicle = number;
    for (const row of document.querySelectorAll('#report-summary .report-row')) {
      row.classList.toggle('selected', row.dataset.vehicle === String(number));
    }
    const v = view.report && view.report.vehicles.find((x) => x.vehicle === number);
    $('report-detail-title').textContent = v
      ? 'Vehicle ' + v.vehicle + (v.name ? ' (' + v.name + ')' : '') +
        (v.jumps || v.untimed ? ': ' + v.jumps + ' jumps left out, ' + v.untimed + ' positions without a time' : '')
      : '';
    const settings = view.report ? view.report.settings : {};
    const speed = settings.field2_is_speed;
    const tripsTable = $('report-trips');
    // Field 2's unit goes in the caption, to keep its columns narrow.
    tripsTable.caption.textContent = 'Trips' + (speed && settings.field2_unit
      ? ' (' + settings.field2_name + ' in ' + settings.field2_unit + ')' : '');
    const headRow = tripsTable.tHead.rows[0];
    headRow.replaceChildren(...['Start', 'End', 'Duration', 'Distance (km)', 'From', 'To']
      .concat(speed ? [settings.field2_name + ' max', settings.field2_name + ' mean'] : [])
      .map((h) => node('th', { scope: 'col' }, h)));
    const trips = tripsTable.tBodies[0];
    trips.replaceChildren();
    const stops = $('report-stops').tBodies[0];
    stops.replaceChildren();
    if (!v) return;
    v.trips.forEach((t, index) => {
      const values = [when(t.start), when(t.end), duration(t.duration_s), km(t.distance_m),
        place(t.start_lat, t.start_lon), place(t.end_lat, t.end_lon)];
      if (speed) values.push(t.field2_max === null ? '' : t.field2_max, t.field2_mean === null ? '' : t.field2_mean.toFixed(1));
      const row = node('tr', { tabIndex: 0, className: 'report-row', dataset: { trip: String(index) } }, ...cells(values));
      const show = () => showTrip(v.vehicle, index).catch((e) => { $('report-status').textContent = 'cannot show the trip: ' + e.message; });
      row.addEventListener('click', show);
      row.addEventListener('keydown', (e) => { if (e.key === 'Enter') show(); });
      trips.append(row);
    });
    v.stops.forEach((s) => {
      const row = node('tr', { tabIndex: 0, className: 'report-row' },
        ...cells([when(s.arrival), when(s.departure), duration(s.duration_s), place(s.lat, s.lon)]));
      const show = () => showStop(s);
      row.addEventListener('click', show);
      row.addEventListener('keydown', (e) => { if (e.key === 'Enter') show(); });
      stops.append(row);
    });
  }

  function clearTrip() {
    if (view.layer) view.layer.remove();
    view.layer = null;
    view.trip = null;
    for (const row of document.querySelectorAll('#report-trips tr.selected')) row.classList.remove('selected');
  }

  // The trip's own positions, from its first to its last, drawn over the map.
  async function showTrip(vehicle, index) {
    const v = view.report.vehicles.find((x) => x.vehicle === vehicle);
    const t = v.trips[index];
    const q = new URLSearchParams({ vehicle: String(vehicle), from: t.start, to: t.end });
    const answer = await fetch('api/positions?' + q.toString(), { credentials: 'same-origin', cache: 'no-store' });
    if (!answer.ok) throw new Error(String(answer.status));
    const positions = await answer.json();
    clearTrip();
    const points = positions.filter((p) => Number.isFinite(p.lat) && Math.abs(p.lat) <= 90 && Math.abs(p.lon) <= 180)
      .map((p) => [p.lat, p.lon]);
    view.trip = { vehicle, index, points };
    const row = document.querySelector('#report-trips tr[data-trip="' + index + '"]');
    if (row) row.classList.add('selected');
    const map = globalThis.fleetMap;
    if (!map || typeof L === 'undefined' || points.length === 0) return;
    toTheMap();
    view.layer = L.layerGroup([
      L.polyline(points, { color: '#7a2fb5', weight: 4 }),
      L.circleMarker(points[0], { radius: 6, color: '#2e8540', weight: 3 }),
      L.circleMarker(points[points.length - 1], { radius: 6, color: '#b3261e', weight: 3 }),
    ]).addTo(map);
    // At once, not animated: the page's own canvases (the vehicles, the graticule) follow the
    // map's moves, not the frames of an animation.
    if (points.length > 1) map.fitBounds(L.latLngBounds(points), { padding: [30, 30], maxZoom: 16, animate: false });
    else map.setView(points[0], Math.max(map.getZoom(), 14), { animate: false });
  }

  function showStop(s) {
    clearTrip();
    const map = globalThis.fleetMap;
    if (!map || typeof L === 'undefined') return;
    toTheMap();
    view.layer = L.layerGroup([L.circle([s.lat, s.lon], { radius: view.report.settings.stop_radius_m, color: '#7a2fb5' })]).addTo(map);
    map.setView([s.lat, s.lon], Math.max(map.getZoom(), 15), { animate: false });
  }

  // The page's own switch between the desk and this view (app.js's showView), when it has one;
  // otherwise a button of our own that shows this view in place of the vehicles' side.
  function toggle(open) {
    const root = $('reports');
    root.hidden = !open;
    document.body.classList.toggle('reports-open', open);
    $('reports-toggle').setAttribute('aria-pressed', String(open));
    if (open && !view.report) load();
    // The map's size changes with the side beside it.
    if (globalThis.fleetMap) globalThis.fleetMap.invalidateSize();
  }

  // The map shows a trip or stop: on a page whose Reports view takes the desk's place, back to
  // the desk, where the map is (the view keeps its report for the way back).
  function toTheMap() {
    if ($('views') && typeof globalThis.showView === 'function') globalThis.showView('desk');
  }

  function setUp() {
    let root = $('reports');
    if (!root) {
      root = node('section', { id: 'reports', hidden: true, 'aria-label': 'Day reports' });
      (document.querySelector('main') || document.body).append(root);
    }
    root.classList.add('reports-view');
    build(root);
    const viewButton = document.querySelector('#views [data-view="reports"]');
    if (viewButton) {
      viewButton.addEventListener('click', () => { if (!view.report) load(); });
      return;
    }
    let button = $('reports-toggle');
    if (!button) {
      button = node('button', { id: 'reports-toggle', type: 'button' }, 'Reports');
      (document.querySelector('header') || document.body).append(button);
    }
    button.setAttribute('aria-pressed', 'false');
    button.addEventListener('click', () => toggle($('reports').hidden));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setUp);
  else setUp();
})();
