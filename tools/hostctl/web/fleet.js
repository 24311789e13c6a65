// The fleet view: every agent, updated live from the hub's event stream.

import {fmtAge, keyText, str} from './text.js';
import {$, addressCell, el} from './dom.js';
import {byNumber, byText, collator, nextSort} from './sort.js';
import {api, errorText, readLines, Unauthorized} from './request.js';
import {VirtualTable} from './table.js';

// With no byte of the event stream for this long (the hub sends a keepalive every 15 s), the
// stream is taken as dead and opened again.
const STREAM_SILENCE_MS = 40000;
// No prototype: a state word such as 'constructor' is simply unknown.
const STATE_RANK = Object.assign(Object.create(null), {up: 0, stale: 1, lost: 2});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const fleet = {
  agents: new Map(),  // "id address" -> agent row as the hub sent it
  skew: 0,            // the hub's clock minus ours, in ms
  loaded: false,
  filter: [],
  // The ones in trouble first: lost, then stale, then up; by name among equals.
  sortIndex: 4,
  sortDir: -1,
  dirty: false,
  behind: false,  // changes came while the table was hidden
};

const keyOf = (a) => `${keyText(a.id)} ${keyText(a.address)}`;
const hubNow = () => Date.now() + fleet.skew;

export function trustOf(a) {
  if (a.conflict) return 'conflict';
  return a.verified ? 'verified' : 'unverified';
}

export function hostHash(id, address) {
  let h = '#host/' + encodeURIComponent(keyText(id));
  if (address) h += '/' + encodeURIComponent(keyText(address));
  return h;
}

function heartbeatAge(a, now) {
  return a.last_heartbeat ? now - a.last_heartbeat * 1000 : Infinity;
}

function linkAge(a, now) {
  if (a.state === 'lost') return a.last_seen ? now - a.last_seen * 1000 : Infinity;
  return a.connected ? now - a.connected * 1000 : Infinity;
}

const fleetColumns = [
  {
    label: 'ID',
    cls: 'col-id',
    sort: byText((a) => str(a.id)),
    cell: (a, td) => {
      td.textContent = str(a.id);
      td.title = str(a.id);
    }
  },
  {
    label: 'Name',
    cls: 'col-name',
    sort: byText((a) => str(a.name)),
    cell: (a, td) => {
      td.append(el('a', {href: hostHash(a.id, a.address)}, str(a.name) || '(no name)'));
    }
  },
  {
    label: 'Address',
    cls: 'col-address',
    sort: byText((a) => str(a.address)),
    cell: (a, td) => addressCell(td, str(a.address), false),
  },
  {
    label: 'Trust',
    cls: 'col-trust',
    sort: byText(trustOf),
    cell: (a, td) => {
      td.textContent = trustOf(a);
      td.className += ' trust-' + trustOf(a);
    }
  },
  {
    label: 'State',
    cls: 'col-state',
    sort: byNumber((a) => (a.state in STATE_RANK ? STATE_RANK[a.state] : 3)),
    cell: (a, td) => {
      const state = str(a.state);
      td.append(
          el('span', {class: 'state state-' + (state in STATE_RANK ? state : 'other')}, state));
    }
  },
  {
    label: 'Heartbeat',
    cls: 'col-heartbeat num',
    sort: byNumber((a) => heartbeatAge(a, 0)),
    cell: (a, td) => {
      const age = heartbeatAge(a, hubNow());
      td.textContent = isFinite(age) ? fmtAge(age) + ' ago' : '-';
    }
  },
  {
    label: 'Link',
    cls: 'col-link num',
    sort: byNumber((a) => linkAge(a, 0)),
    cell: (a, td) => {
      const age = linkAge(a, hubNow());
      if (!isFinite(age))
        td.textContent = '-';
      else
        td.textContent = a.state === 'lost' ? `lost ${fmtAge(age)} ago` : fmtAge(age);
    }
  },
  {
    label: 'CPUs',
    cls: 'col-cpus num',
    sort: byNumber((a) => (a.cpus > 0 ? a.cpus : 0)),
    cell: (a, td) => {
      td.textContent = a.cpus > 0 ? String(a.cpus) : '-';
    }
  },
];

export const fleetTable =
    new VirtualTable($('fleet-box'), $('fleet-head'), $('fleet-body'), fleetColumns, {
      onSort: (i) => {
        nextSort(fleet, fleetColumns, i);
        fleetChanged();
      },
      rowClass: (a) => 'agent state-row-' + str(a.state),
      empty: () =>
          (fleet.loaded ?
               (fleet.agents.size ? 'no agent matches the filter' : 'no agent is connected') :
               'loading…'),
    });

function haystack(a) {
  if (a._hay === undefined) {
    a._hay = [a.id, a.name, a.address, a.state, trustOf(a)].map(str).join(' ').toLowerCase();
  }
  return a._hay;
}

export function fleetChanged() {
  if (fleet.dirty) return;
  fleet.dirty = true;
  requestAnimationFrame(refreshFleet);
}

function refreshFleet() {
  fleet.dirty = false;
  // A hidden table is sorted when it is shown again.
  if ($('view-fleet').hidden) {
    fleet.behind = true;
    return;
  }
  fleet.behind = false;
  const terms = fleet.filter;
  const counts = {up: 0, stale: 0, lost: 0};
  const shown = [];
  for (const a of fleet.agents.values()) {
    if (a.state in counts) counts[a.state]++;
    const hay = haystack(a);
    if (terms.every((t) => hay.includes(t))) shown.push(a);
  }
  const col = fleetColumns[fleet.sortIndex];
  const dir = fleet.sortDir;
  const byName = fleetColumns[1].sort;
  shown.sort(
      (a, b) => dir * col.sort(a, b) || byName(a, b) ||
          collator.compare(str(a.address), str(b.address)));
  fleetTable.showSort(fleet.sortIndex, dir);
  fleetTable.setRows(shown);
  const total = fleet.agents.size;
  let text = `${total} agent${total === 1 ? '' : 's'}: ${counts.up} up, ` +
      `${counts.stale} stale, ${counts.lost} lost`;
  if (shown.length !== total) text += ` (${shown.length} shown)`;
  $('fleet-count').textContent = fleet.loaded ? text : '';
}

for (const type of ['input', 'change']) {
  $('fleet-filter').addEventListener(type, (ev) => {
    fleet.filter = ev.target.value.toLowerCase().split(/\s+/).filter(Boolean);
    fleetChanged();
  });
}

function applySnapshot(data) {
  fleet.agents.clear();
  for (const a of Array.isArray(data.agents) ? data.agents : []) {
    if (a && typeof a === 'object') fleet.agents.set(keyOf(a), a);
  }
  if (typeof data.now === 'number') fleet.skew = data.now - Date.now();
  fleet.loaded = true;
  fleetChanged();
}

function applyUpdate(data) {
  for (const k of Array.isArray(data.removed) ? data.removed : []) {
    fleet.agents.delete(keyText(k));
  }
  for (const a of Array.isArray(data.changed) ? data.changed : []) {
    if (a && typeof a === 'object') fleet.agents.set(keyOf(a), a);
  }
  if (typeof data.now === 'number') fleet.skew = data.now - Date.now();
  fleetChanged();
}

function setLive(text, kind) {
  const live = $('live');
  live.textContent = text;
  live.className = 'live live-' + kind;
  // Without the stream the table shows what was last heard: dimmed, so nobody trusts it.
  $('fleet-box').classList.toggle('offline', kind === 'bad');
}

// The event stream, read with fetch so that it can carry the token. One at a time: starting it
// again ends the previous one.
const events = {generation: 0, ctl: null, heard: 0};

export function startEvents() {
  const generation = ++events.generation;
  if (events.ctl) events.ctl.abort();
  runEvents(generation);
}

async function runEvents(generation) {
  let backoff = 1000;
  while (generation === events.generation) {
    const ctl = new AbortController();
    events.ctl = ctl;
    events.heard = Date.now();
    let event = 'message';
    let data = [];
    try {
      if (!fleet.loaded) setLive('connecting…', 'wait');
      const res = await api('/api/events', ctl.signal, startEvents);
      if (!res.ok) throw new Error(await errorText(res));
      if (!res.body) throw new Error('the browser cannot read a stream');
      await readLines(
          res.body,
          (line) => {
            if (line === '') {
              if (data.length) dispatch(event, data.join('\n'));
              event = 'message';
              data = [];
              return;
            }
            if (line.startsWith(':')) return;
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            let value = colon < 0 ? '' : line.slice(colon + 1);
            if (value.startsWith(' ')) value = value.slice(1);
            if (field === 'event')
              event = value;
            else if (field === 'data')
              data.push(value);
          },
          () => {
            events.heard = Date.now();
          });
      throw new Error('the hub closed the stream');
    } catch (e) {
      if (e instanceof Unauthorized) {
        setLive('a token is needed', 'bad');
        return;
      }
      if (generation !== events.generation) return;
      setLive(`reconnecting (${e.message || e})`, 'bad');
    }
    await sleep(backoff);
    backoff = Math.min(backoff * 2, 10000);
  }

  function dispatch(name, text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return;  // a broken event changes nothing
    }
    if (!value || typeof value !== 'object') return;
    if (name === 'snapshot') {
      applySnapshot(value);
      backoff = 1000;
      setLive('live', 'ok');
    } else if (name === 'update') {
      applyUpdate(value);
    }
  }
}

setInterval(() => {
  // Ages tick between events; a silent stream is opened again.
  if (!$('view-fleet').hidden) fleetTable.render();
  if (events.ctl && Date.now() - events.heard > STREAM_SILENCE_MS) events.ctl.abort();
}, 1000);
