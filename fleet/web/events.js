// The alerts on the dashboard: the event panel (newest first, the unacknowledged highlighted,
// filtered by kind, acknowledged one at a time or all at once), a short sound and the browser's
// notification for the events a dispatcher must not miss, the count of unacknowledged events in
// the title, the vehicles in an alarm state, and the geofences drawn on the map and edited by
// clicks. It runs beside app.js (whose state, map and selectVehicle it uses) and hears the live
// connection's messages of its own types through window.fleetAlerts.onMessage. Texts from the
// radio and from other desks only ever become text nodes.
'use strict';

(() => {
  const SHOWN = 200; // events kept and listed
  const NOTIFIED = new Set(['offline', 'status', 'geofence-enter', 'geofence-exit']);
  const KIND_NAMES = {
    offline: 'Offline', stale: 'Stale', live: 'Live again', status: 'Status',
    'status-end': 'Status ended', 'geofence-enter': 'Entered fence', 'geofence-exit': 'Left fence',
    speed: 'Speed', 'speed-end': 'Speed ended',
  };
  const FENCE_COLOUR = '#7b1fa2';

  const alerts = {
    events: new Map(), // id -> event
    unacknowledged: 0,
    kind: '',
    started: false,
    baseTitle: document.title,
    audio: null,
    fences: [],
    fenceLayer: null,
    drawing: null,   // {shape: 'polygon'|'circle', points: [], layer}
    selected: null,  // the fence being changed: {feature, layer, handles}
  };

  const $ = (id) => document.getElementById(id);
  const canChange = () => state.config.right === 'dispatch';

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  async function send(method, path, body) {
    const answer = await fetch(path, {
      method, credentials: 'same-origin', cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = null;
    try { data = await answer.json(); } catch (e) { data = null; }
    if (!answer.ok) throw new Error((data && data.error) || (path + ': ' + answer.status));
    return data;
  }

  // --- alarms ------------------------------------------------------------------------------------

  // The status rule a vehicle's field 5 or 6 matches now, or null: such a vehicle is drawn larger
  // in the rule's colour and sorted first by state.
  function alarmOf(v) {
    const rules = state.config.alerts;
    if (!rules) return null;
    const five = String(v.field5 ?? '').trim(), six = String(v.field6 ?? '').trim();
    for (const r of rules.status5 || []) if (r.value === five) return r;
    for (const r of rules.status6 || []) if (r.value === six) return r;
    return null;
  }

  // --- the panel ---------------------------------------------------------------------------------

  function buildPanel() {
    const panel = $('events');
    const head = element('div', 'events-head');
    const title = element('h2', '', 'Events ');
    title.appendChild(element('span', 'events-count')).id = 'events-count';
    head.appendChild(title);
    const kind = element('select');
    kind.id = 'events-kind';
    kind.setAttribute('aria-label', 'Show events of kind');
    kind.appendChild(new Option('All kinds', ''));
    for (const [value, name] of Object.entries(KIND_NAMES)) kind.appendChild(new Option(name, value));
    kind.addEventListener('change', () => { alerts.kind = kind.value; renderList(); });
    head.appendChild(kind);
    const all = element('button', '', 'Acknowledge all');
    all.id = 'events-ack-all';
    all.type = 'button';
    all.addEventListener('click', () => acknowledgeAll());
    head.appendChild(all);
    if ('Notification' in window) {
      const notify = element('button', '', 'Notify me');
      notify.id = 'events-notify';
      notify.type = 'button';
      notify.hidden = Notification.permission !== 'default';
      notify.addEventListener('click', () => {
        Notification.requestPermission().then(() => { notify.hidden = Notification.permission !== 'default'; });
      });
      head.appendChild(notify);
    }
    panel.appendChild(head);
    const list = element('ol', 'events-list');
    list.id = 'events-list';
    panel.appendChild(list);
  }

  function renderList() {
    const list = $('events-list');
    const shown = [...alerts.events.values()]
      .filter((e) => !alerts.kind || e.kind === alerts.kind)
      .sort((a, b) => (b.time < a.time ? -1 : b.time > a.time ? 1 : b.id - a.id));
    const items = shown.map((e) => {
      const item = element('li', e.acked_at ? 'event' : 'event unacked');
      item.dataset.id = String(e.id);
      item.dataset.kind = e.kind;
      item.appendChild(element('span', 'event-time', new Date(Date.parse(e.time)).toLocaleTimeString()));
      const v = state.vehicles.get(e.vehicle);
      item.appendChild(element('span', 'event-vehicle', String(e.vehicle) + (v && v.name ? ' ' + v.name : '')));
      item.appendChild(element('span', 'event-kind', KIND_NAMES[e.kind] || e.kind));
      item.appendChild(element('span', 'event-detail', e.detail));
      if (e.acked_at) {
        item.title = 'Acknowledged by ' + e.acked_by + ' at ' + new Date(Date.parse(e.acked_at)).toLocaleString();
      } else if (canChange()) {
        const ack = element('button', 'event-ack', 'Acknowledge');
        ack.type = 'button';
        ack.addEventListener('click', (click) => { click.stopPropagation(); acknowledge(e.id); });
        item.appendChild(ack);
      }
      item.addEventListener('click', () => showEvent(e));
      return item;
    });
    list.replaceChildren(...items);
    $('events-ack-all').hidden = !canChange();
    $('events-ack-all').disabled = alerts.unacknowledged === 0;
    $('events-count').textContent = alerts.unacknowledged ? '(' + alerts.unacknowledged + ' new)' : '';
    document.title = (alerts.unacknowledged ? '(' + alerts.unacknowledged + ') ' : '') + alerts.baseTitle;
  }

  // The event's vehicle selected (its track today shown, as a click on its row does), and the map
  // on the event's place once the track has moved it.
  let placeMarker = null;
  function showEvent(e) {
    const place = () => {
      if (!validPosition(e.lat, e.lon)) return;
      map.setView([e.lat, e.lon], Math.max(map.getZoom(), 15));
      if (placeMarker) placeMarker.remove();
      placeMarker = L.circleMarker([e.lat, e.lon], { radius: 12, color: '#b3261e', weight: 3, fill: false })
        .addTo(map);
    };
    if (!state.vehicles.has(e.vehicle)) return place();
    state.selected = e.vehicle;
    $('selection').textContent = selectionTitle();
    showTrack().catch(() => {}).finally(place);
    render();
  }

  function keep(e) {
    alerts.events.set(e.id, e);
    if (alerts.events.size > SHOWN) {
      const oldest = [...alerts.events.values()].sort((a, b) => a.id - b.id).slice(0, alerts.events.size - SHOWN);
      for (const o of oldest) alerts.events.delete(o.id);
    }
  }

  async function loadEvents() {
    const answer = await getJson('api/events?limit=' + SHOWN);
    alerts.events = new Map();
    for (const e of answer.events) keep(e);
    alerts.unacknowledged = answer.unacknowledged;
    renderList();
  }

  async function acknowledge(id) {
    try {
      await send('POST', 'api/events/ack', { id });
    } catch (error) {
      $('events-count').textContent = 'cannot acknowledge: ' + error.message;
    }
  }

  async function acknowledgeAll() {
    const newest = Math.max(0, ...alerts.events.keys());
    if (!newest) return;
    try {
      await send('POST', 'api/events/ack', { all: true, up_to: newest });
    } catch (error) {
      $('events-count').textContent = 'cannot acknowledge: ' + error.message;
    }
  }

  // --- sound and notifications -------------------------------------------------------------------

  // Browsers let a page play sound only after the user's first click on it.
  function armSound() {
    const AudioContext = window.AudioContext || window.webkitAudioContext;
    if (!AudioContext || alerts.audio) return;
    alerts.audio = new AudioContext();
  }

  function beep() {
    const a = alerts.audio;
    if (!a) return;
    if (a.state === 'suspended') a.resume();
    const tone = a.createOscillator(), gain = a.createGain();
    tone.frequency.value = 880;
    gain.gain.setValueAtTime(0.2, a.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, a.currentTime + 0.25);
    tone.connect(gain).connect(a.destination);
    tone.start();
    tone.stop(a.currentTime + 0.25);
  }

  function notify(e) {
    if (!('Notification' in window) || Notification.permission !== 'granted') return;
    const v = state.vehicles.get(e.vehicle);
    const who = 'Vehicle ' + e.vehicle + (v && v.name ? ' (' + v.name + ')' : '');
    try {
      const n = new Notification(who + ': ' + (KIND_NAMES[e.kind] || e.kind), {
        body: e.detail, tag: 'ombrel-fleet-event-' + e.id,
      });
      n.onclick = () => { window.focus(); showEvent(e); };
    } catch (error) {
      // A browser that wants notifications from a service worker only: the panel still shows it.
    }
  }

  // --- live messages -----------------------------------------------------------------------------

  function onMessage(message) {
    if (message.type === 'events' && Array.isArray(message.events)) {
      let loud = false;
      for (const e of message.events) {
        if (alerts.events.has(e.id)) continue; // another service of the store said it too
        keep(e);
        if (!e.acked_at) alerts.unacknowledged += 1;
        if (NOTIFIED.has(e.kind)) {
          loud = true;
          notify(e);
        }
      }
      if (loud) beep();
      renderList();
    } else if (message.type === 'ack') {
      for (const e of alerts.events.values()) {
        if (e.acked_at) continue;
        if (e.id === message.id || (message.up_to !== undefined && e.id <= message.up_to)) {
          e.acked_at = message.at;
          e.acked_by = message.by;
        }
      }
      renderList();
      // The count covers events this page never listed: the server's says how many are left.
      loadEvents().catch(() => {});
    } else if (message.type === 'fences') {
      loadFences().catch(() => {});
    }
  }

  // --- fences ------------------------------------------------------------------------------------

  const toLatLng = (c) => [c[1], c[0]];
  const toLonLat = (ll) => [Math.round(ll.lng * 1e7) / 1e7, Math.round(ll.lat * 1e7) / 1e7];

  function fenceLayerOf(feature) {
    const colour = feature.properties.colour || FENCE_COLOUR;
    const style = { color: colour, weight: 2, fillOpacity: 0.08 };
    const g = feature.geometry;
    const layer = g.type === 'Point'
      ? L.circle(toLatLng(g.coordinates), Object.assign({ radius: feature.properties.radius_m }, style))
      : L.polygon(g.coordinates.map((ring) => ring.slice(0, -1).map(toLatLng)), style);
    layer.bindTooltip(feature.properties.name);
    layer.on('click', (click) => {
      if (alerts.drawing || !canChange()) return;
      L.DomEvent.stopPropagation(click);
      selectFence(feature, layer);
    });
    return layer;
  }

  async function loadFences() {
    const collection = await getJson('api/fences');
    alerts.fences = collection.features;
    if (alerts.selected) endSelection();
    alerts.fenceLayer.clearLayers();
    for (const f of alerts.fences) fenceLayerOf(f).addTo(alerts.fenceLayer);
  }

  function buildFenceTools() {
    const bar = $('fence-tools');
    const name = element('input');
    name.id = 'fence-name';
    name.placeholder = 'Fence name';
    name.setAttribute('aria-label', 'Fence name');
    const colour = element('input');
    colour.id = 'fence-colour';
    colour.type = 'color';
    colour.value = FENCE_COLOUR;
    colour.setAttribute('aria-label', 'Fence colour');
    const buttons = {};
    for (const [id, text] of [['fence-polygon', 'Draw fence'], ['fence-circle', 'Draw circle'],
      ['fence-save', 'Save fence'], ['fence-cancel', 'Cancel'], ['fence-delete', 'Delete fence']]) {
      const b = element('button', '', text);
      b.type = 'button';
      b.id = id;
      buttons[id] = b;
    }
    const note = element('span', 'fence-note');
    note.id = 'fence-note';
    bar.append(buttons['fence-polygon'], buttons['fence-circle'], name, colour,
      buttons['fence-save'], buttons['fence-cancel'], buttons['fence-delete'], note);
    buttons['fence-polygon'].addEventListener('click', () => startDrawing('polygon'));
    buttons['fence-circle'].addEventListener('click', () => startDrawing('circle'));
    buttons['fence-save'].addEventListener('click', () => saveFence().catch((error) => say(error.message)));
    buttons['fence-cancel'].addEventListener('click', () => { stopDrawing(); endSelection(); say(''); });
    buttons['fence-delete'].addEventListener('click', () => deleteFence().catch((error) => say(error.message)));
    updateTools();
  }

  function say(text) { $('fence-note').textContent = text; }

  function updateTools() {
    const bar = $('fence-tools');
    bar.hidden = !canChange();
    const busy = !!alerts.drawing || !!alerts.selected;
    $('fence-save').disabled = !busy;
    $('fence-cancel').disabled = !busy;
    $('fence-delete').disabled = !alerts.selected;
  }

  function startDrawing(shape) {
    stopDrawing();
    endSelection();
    alerts.drawing = { shape, points: [], layer: null };
    $('map').classList.add('drawing');
    say(shape === 'polygon' ? 'Click the corners on the map, then Save fence.'
      : 'Click the centre, then a point on the edge.');
    updateTools();
  }

  function stopDrawing() {
    if (alerts.drawing && alerts.drawing.layer) alerts.drawing.layer.remove();
    alerts.drawing = null;
    $('map').classList.remove('drawing');
    updateTools();
  }

  function drawingClick(e) {
    const d = alerts.drawing;
    if (!d) return;
    if (d.shape === 'circle' && d.points.length === 2) d.points = [];
    d.points.push(e.latlng);
    if (d.layer) d.layer.remove();
    const style = { color: $('fence-colour').value, weight: 2, dashArray: '4 4', fillOpacity: 0.1 };
    if (d.shape === 'polygon') {
      d.layer = d.points.length > 2 ? L.polygon(d.points, style) : L.polyline(d.points, style);
    } else if (d.points.length === 2) {
      d.layer = L.circle(d.points[0], Object.assign({ radius: map.distance(d.points[0], d.points[1]) }, style));
    } else {
      d.layer = L.circleMarker(d.points[0], { radius: 4, color: style.color });
    }
    d.layer.addTo(map);
  }

  function drawnFeature() {
    const d = alerts.drawing;
    const properties = { name: $('fence-name').value.trim(), colour: $('fence-colour').value };
    if (d.shape === 'circle') {
      if (d.points.length < 2) throw new Error('click the centre and a point on the edge first');
      properties.radius_m = Math.round(map.distance(d.points[0], d.points[1]) * 10) / 10;
      return { type: 'Feature', properties, geometry: { type: 'Point', coordinates: toLonLat(d.points[0]) } };
    }
    if (d.points.length < 3) throw new Error('a fence needs three corners at least');
    const ring = d.points.map(toLonLat);
    ring.push(ring[0]);
    return { type: 'Feature', properties, geometry: { type: 'Polygon', coordinates: [ring] } };
  }

  async function saveFence() {
    if (alerts.drawing) {
      const feature = drawnFeature();
      const saved = await send('POST', 'api/fences', feature);
      stopDrawing();
      say('Saved ' + saved.properties.name + '.');
    } else if (alerts.selected) {
      const s = alerts.selected;
      const feature = JSON.parse(JSON.stringify(s.feature));
      const name = $('fence-name').value.trim();
      if (name) feature.properties.name = name;
      feature.properties.colour = $('fence-colour').value;
      if (feature.geometry.type === 'Polygon') {
        feature.geometry.coordinates = s.layer.getLatLngs().map((ring) => {
          const out = ring.map(toLonLat);
          out.push(out[0]);
          return out;
        });
      }
      const saved = await send('PUT', 'api/fences/' + feature.id, feature);
      endSelection();
      say('Saved ' + saved.properties.name + '.');
    }
    await loadFences();
  }

  async function deleteFence() {
    if (!alerts.selected) return;
    const id = alerts.selected.feature.id;
    await send('DELETE', 'api/fences/' + id);
    endSelection();
    say('Deleted.');
    await loadFences();
  }

  // A fence clicked: its corners can be dragged, then saved or deleted.
  function selectFence(feature, layer) {
    endSelection();
    alerts.selected = { feature, layer, handles: [] };
    $('fence-name').value = feature.properties.name;
    $('fence-colour').value = feature.properties.colour || FENCE_COLOUR;
    layer.setStyle({ dashArray: '4 4', weight: 3 });
    if (feature.geometry.type === 'Polygon') {
      const rings = layer.getLatLngs();
      rings.forEach((ring, r) => ring.forEach((corner, c) => {
        const handle = L.marker(corner, {
          draggable: true,
          icon: L.divIcon({ className: 'fence-handle', iconSize: [10, 10] }),
        }).addTo(map);
        handle.on('drag', () => {
          rings[r][c] = handle.getLatLng();
          layer.setLatLngs(rings);
        });
        alerts.selected.handles.push(handle);
      }));
    }
    say('Drag the corners, then Save fence; or Delete fence.');
    updateTools();
  }

  function endSelection() {
    const s = alerts.selected;
    if (!s) return;
    for (const h of s.handles) h.remove();
    s.layer.setStyle({ dashArray: null, weight: 2 });
    alerts.selected = null;
    updateTools();
  }

  // --- start -------------------------------------------------------------------------------------

  function start() {
    if (alerts.started) return;
    alerts.started = true;
    buildPanel();
    buildFenceTools();
    alerts.fenceLayer = L.layerGroup().addTo(map);
    map.on('click', drawingClick);
    document.addEventListener('pointerdown', armSound, { once: true });
    loadEvents().catch(() => { $('events-count').textContent = 'cannot load the events'; });
    loadFences().catch(() => {});
  }

  window.fleetAlerts = {
    start,
    onMessage,
    // After the live connection opened again: what came meanwhile.
    onConnected: () => { if (alerts.started) { loadEvents().catch(() => {}); loadFences().catch(() => {}); } },
    alarmOf,
    isDrawing: () => !!alerts.drawing,
  };
  if (window.fleetAppReady) start();
})();
