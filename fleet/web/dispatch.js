// Dispatch on the dashboard: for the selected vehicle, Poll and a text with Send (on a desk with
// the dispatch right only), the outcome in words, and the conversation, its texts and our
// commands in time order, newest last, like a chat. It hears of the selection and of live
// messages through events app.js sends (fleet:select, fleet:live, fleet:live-open). Everything
// from the radio or the server becomes text nodes, never markup.
'use strict';

(() => {
  const dispatch = {
    right: 'view',
    desk: null,
    vehicle: null, // the selected vehicle's number
    items: [],     // the conversation shown: commands (by id) and messages
    busy: false,
  };

  const el = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  function clock(iso) {
    if (!iso) return '';
    const t = new Date(iso);
    if (Number.isNaN(t.getTime())) return '';
    const two = (n) => String(n).padStart(2, '0');
    return two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds());
  }

  // A command's outcome as a dispatcher reads it.
  function words(c) {
    const s = c.station;
    const o = c.outcome || '';
    if (o === 'sent') return 'sent by station ' + s + ' at ' + clock(c.outcome_time);
    if (o === 'waiting') return 'waiting for station ' + s;
    if (o === 'port closed') return 'port closed at station ' + s;
    if (o === 'port busy') return 'port busy at station ' + s;
    if (o === 'shutting down') return 'station ' + s + ' is shutting down';
    if (o === 'unanswered') return 'no answer from station ' + s;
    if (o === 'link lost') return 'the link of station ' + s + ' was lost';
    if (o.startsWith('unreachable: ')) return o.slice('unreachable: '.length);
    if (o.startsWith('refused: ')) return s ? 'refused by station ' + s + ': ' + o.slice(9) : o;
    return o;
  }

  function build() {
    const root = document.getElementById('dispatch');
    if (!root) return null;
    root.replaceChildren();
    const controls = el('div', 'dispatch-controls');
    controls.id = 'dispatch-controls';
    const poll = el('button', 'dispatch-poll', 'Poll');
    poll.type = 'button';
    poll.id = 'dispatch-poll';
    const text = el('input', 'dispatch-text');
    text.id = 'dispatch-text';
    text.type = 'text';
    text.placeholder = 'Message to the vehicle';
    text.setAttribute('aria-label', 'Message to the vehicle');
    const send = el('button', 'dispatch-send', 'Send');
    send.type = 'button';
    send.id = 'dispatch-send';
    controls.append(poll, text, send);
    const outcome = el('div', 'dispatch-outcome');
    outcome.id = 'dispatch-outcome';
    outcome.setAttribute('role', 'status');
    const list = el('ol', 'conversation');
    list.id = 'conversation';
    list.setAttribute('aria-label', 'Conversation');
    root.append(controls, outcome, list);
    poll.addEventListener('click', () => command('poll', {}));
    send.addEventListener('click', () => command('message', { text: text.value }));
    text.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') command('message', { text: text.value });
    });
    return root;
  }

  function showControls() {
    const controls = document.getElementById('dispatch-controls');
    if (controls) controls.hidden = dispatch.right !== 'dispatch';
  }

  function renderConversation() {
    const list = document.getElementById('conversation');
    if (!list) return;
    const items = dispatch.items.slice().sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
    const rows = items.map((item) => {
      const li = el('li', item.type === 'message' ? 'from-vehicle' : 'from-desk');
      li.dataset.id = item.type === 'command' ? item.id : '';
      li.append(el('span', 'when', clock(item.time)));
      if (item.type === 'message') {
        li.append(el('span', 'who', 'vehicle ' + item.vehicle));
        li.append(el('span', 'what', item.text));
      } else {
        li.append(el('span', 'who', 'desk ' + item.desk));
        li.append(el('span', 'what', item.kind === 'poll' ? 'poll' : item.text));
        li.append(el('span', 'outcome', words(item)));
        li.dataset.outcome = item.outcome;
      }
      return li;
    });
    list.replaceChildren(...rows);
    list.scrollTop = list.scrollHeight;
  }

  function upsert(item) {
    if (item.type === 'command') {
      const i = dispatch.items.findIndex((x) => x.type === 'command' && x.id === item.id);
      if (i >= 0) { dispatch.items[i] = item; return; }
    } else if (dispatch.items.some((x) => x.type === 'message' && x.position_id === item.position_id &&
                                          x.time === item.time && x.text === item.text)) {
      return;
    }
    dispatch.items.push(item);
  }

  async function loadConversation() {
    const vehicle = dispatch.vehicle;
    if (vehicle === null) return;
    const response = await fetch('api/vehicles/' + encodeURIComponent(vehicle) + '/conversation',
                                 { credentials: 'same-origin' });
    if (!response.ok || dispatch.vehicle !== vehicle) return;
    const items = await response.json();
    if (dispatch.vehicle !== vehicle) return;
    dispatch.items = [];
    for (const item of items) upsert(item);
    renderConversation();
  }

  function say(text, kind) {
    const outcome = document.getElementById('dispatch-outcome');
    if (!outcome) return;
    outcome.textContent = text;
    outcome.dataset.kind = kind || '';
  }

  async function command(kind, body) {
    const vehicle = dispatch.vehicle;
    if (vehicle === null || dispatch.busy || dispatch.right !== 'dispatch') return;
    dispatch.busy = true;
    say((kind === 'poll' ? 'polling vehicle ' : 'sending to vehicle ') + vehicle + '\u2026', 'waiting');
    try {
      const response = await fetch('api/vehicles/' + encodeURIComponent(vehicle) + '/' + kind, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const type = response.headers.get('Content-Type') || '';
      if (type.startsWith('application/json')) {
        const answer = await response.json();
        if (answer.command) {
          const item = Object.assign({ type: 'command' }, answer.command);
          if (dispatch.vehicle === vehicle) { upsert(item); renderConversation(); }
          say(words(item), item.outcome === 'sent' ? 'sent' : 'failed');
        } else {
          say(answer.error || ('refused (' + response.status + ')'), 'failed');
        }
        if (kind === 'message' && response.ok) document.getElementById('dispatch-text').value = '';
      } else {
        say((await response.text()).trim() || ('refused (' + response.status + ')'), 'failed');
      }
    } catch (e) {
      say('the fleet service cannot be reached', 'failed');
    } finally {
      dispatch.busy = false;
    }
  }

  function select(vehicle) {
    const root = document.getElementById('dispatch');
    if (!root) return;
    dispatch.vehicle = vehicle;
    dispatch.items = [];
    root.hidden = vehicle === null;
    say('', '');
    renderConversation();
    if (vehicle !== null) loadConversation().catch(() => {});
  }

  window.addEventListener('fleet:select', (e) => select(e.detail === null ? null : Number(e.detail)));
  window.addEventListener('fleet:live-open', () => loadConversation().catch(() => {}));
  window.addEventListener('fleet:live', (e) => {
    const m = e.detail || {};
    const item = m.type === 'command' ? m.command : m.type === 'message' ? m.message : null;
    if (!item || item.vehicle !== dispatch.vehicle) return;
    upsert(Object.assign({ type: m.type }, item));
    renderConversation();
  });

  async function start() {
    build();
    try {
      const response = await fetch('api/config', { credentials: 'same-origin' });
      const config = await response.json();
      dispatch.right = config.right === 'dispatch' ? 'dispatch' : 'view';
      dispatch.desk = typeof config.desk === 'string' ? config.desk : null;
    } catch (e) {
      dispatch.right = 'view';
    }
    showControls();
    document.getElementById('dispatch').dataset.right = dispatch.right;
  }
  start();
})();
