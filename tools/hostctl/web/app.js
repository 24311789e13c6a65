'use strict';
// The hub's fleet page: three views switched by the URL hash (#fleet, #listen, #host/ID/ADDRESS).
// Every text an agent sent reaches the page through textContent or a text node, never as markup.
(() => {
  const TOKEN_KEY = 'hostctl.token';
  // Rows rendered above and below the visible part of a scrolling table.
  const OVERSCAN = 12;
  // With no byte of the event stream for this long (the hub sends a keepalive every 15 s), the
  // stream is taken as dead and opened again.
  const STREAM_SILENCE_MS = 40000;
  // No prototype: a state word such as 'constructor' is simply unknown.
  const STATE_RANK = Object.assign(Object.create(null), {up: 0, stale: 1, lost: 2});
  const collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

  const $ = (id) => document.getElementById(id);

  // el("td", {class: "x"}, "text", node): strings become text nodes, never markup.
  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (k === 'class')
          n.className = v;
        else if (k === 'text')
          n.textContent = v;
        else
          n.setAttribute(k, String(v));
      }
    }
    for (const k of kids) n.append(k);
    return n;
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- formatting -------------------------------------------------------------------------

  function fmtAge(ms) {
    let s = Math.floor(ms / 1000);
    if (!(s > 0)) return '0s';
    const units = [[86400, 'd'], [3600, 'h'], [60, 'm'], [1, 's']];
    let i = 0;
    while (s < units[i][0]) i++;
    let out = Math.floor(s / units[i][0]) + units[i][1];
    if (i + 1 < units.length) {
      const next = Math.floor((s % units[i][0]) / units[i + 1][0]);
      if (next > 0) out += next + units[i + 1][1];
    }
    return out;
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  function fmtTime(ms) {
    if (!(ms > 0)) return '-';
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
        `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
  }

  function fmtPercent(v) { return typeof v === 'number' && isFinite(v) ? v.toFixed(1) : '-'; }

  function hostPort(ip, port) {
    const host = ip === '' || ip === undefined || ip === null ? '*' : str(ip);
    const shown = host.includes(':') ? `[${host}]` : host;
    return `${shown}:${port ? str(port) : '*'}`;
  }

  // One end of a socket as the console prints it: ip:port, [ipv6]:port, :* when unbound, the
  // path for a Unix socket.
  function socketEnd(s, local) {
    if (s.proto === 'unix') return local && s.path ? str(s.path) : '-';
    const e = (local ? s.local : s.remote) || {};
    return hostPort(e.ip, e.port);
  }

  // An address cell ("host:port"): the host part may wrap, the port after it stays whole and in
  // sight. A path (a Unix socket's) is one text that wraps anywhere.
  function addressCell(td, text, isPath) {
    const colon = isPath ? -1 : text.lastIndexOf(':');
    td.classList.add('wrap');
    if (colon <= 0) {
      td.textContent = text;
      return;
    }
    td.append(
        el('span', {class: 'addr'}, text.slice(0, colon)), el('wbr'),
        el('span', {class: 'port'}, text.slice(colon)));
  }

  // An agent's text as a key (ids, addresses): exactly as sent.
  const keyText = (v) => (v === undefined || v === null ? '' : String(v));
  // Characters that make text read other than it is: controls, bidirectional overrides and
  // isolates, zero-width joiners, line and paragraph separators, the byte-order mark. The
  // terminal output replaces the same set.
  const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]/g;
  // An agent's text as shown: each unsafe character becomes '?'.
  const str = (v) => keyText(v).replace(UNSAFE, '?');

  // ---- token and fetch --------------------------------------------------------------------

  class Unauthorized extends Error {}

  function token() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  const afterToken = [];
  let memoryToken = '';

  function askToken(refused) {
    const form = $('token-form');
    $('token-why').textContent =
        refused ? 'The hub refused the token. Enter it again.' : 'This hub asks for a token.';
    if (form.hidden) {
      form.hidden = false;
      $('token-input').focus();
    }
  }

  $('token-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const value = $('token-input').value.trim();
    if (!value) return;
    // A header carries no other characters: such a token could never be sent.
    if (!/^[\x21-\x7e]+$/.test(value)) {
      $('token-why').textContent = 'A token is printable ASCII without blanks.';
      return;
    }
    try {
      sessionStorage.setItem(TOKEN_KEY, value);
    } catch (e) {
      // Storage refused (private mode): the token then lives as long as this page.
      memoryToken = value;
    }
    $('token-input').value = '';
    $('token-form').hidden = true;
    for (const again of afterToken.splice(0)) again();
  });

  // GET path with the token; a 401 asks for the token, queues `again` for when it is given and
  // throws Unauthorized.
  async function api(path, signal, again) {
    const t = token() || memoryToken;
    const headers = {Accept: 'application/json, application/x-ndjson, text/event-stream'};
    if (t) headers.Authorization = 'Bearer ' + t;
    const res = await fetch(path, {headers, signal, cache: 'no-store', credentials: 'same-origin'});
    if (res.status === 401) {
      if (again && !afterToken.includes(again)) afterToken.push(again);
      askToken(t !== '');
      throw new Unauthorized('a token is needed');
    }
    return res;
  }

  async function errorText(res) {
    try {
      const j = await res.json();
      if (j && typeof j.error === 'string') return j.error;
    } catch (e) {
      // not JSON: the status says enough
    }
    return `HTTP ${res.status} ${res.statusText}`.trim();
  }

  // Calls onLine for each line of a streamed body; returns when the body ends.
  async function readLines(body, onLine, onChunk) {
    const reader = body.getReader();
    const dec = new TextDecoder();
    let buf = '';
    let from = 0;
    for (;;) {
      const {value, done} = await reader.read();
      if (done) {
        buf += dec.decode();
        if (buf) onLine(buf.endsWith('\r') ? buf.slice(0, -1) : buf);
        return;
      }
      if (onChunk) onChunk();
      buf += dec.decode(value, {stream: true});
      let nl;
      while ((nl = buf.indexOf('\n', from)) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        from = 0;
        onLine(line.endsWith('\r') ? line.slice(0, -1) : line);
      }
      from = buf.length;
    }
  }

  // Makes `node`'s attributes and children those of `model`, reusing what is there.
  function morph(node, model) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (node.nodeValue !== model.nodeValue) node.nodeValue = model.nodeValue;
      return;
    }
    for (const a of [...node.attributes]) {
      if (!model.hasAttribute(a.name)) node.removeAttribute(a.name);
    }
    for (const a of model.attributes) {
      if (node.getAttribute(a.name) === a.value) continue;
      // The policy refuses a style attribute; the style object is the way in.
      if (a.name === 'style')
        node.style.cssText = model.style.cssText;
      else
        node.setAttribute(a.name, a.value);
    }
    morphChildren(node, model);
  }

  function morphChildren(node, model) {
    const next = [...model.childNodes];
    let i = 0;
    for (; i < next.length; i++) {
      const old = node.childNodes[i];
      if (old && old.nodeName === next[i].nodeName)
        morph(old, next[i]);
      else if (old)
        node.replaceChild(next[i], old);
      else
        node.append(next[i]);
    }
    while (node.childNodes.length > i) node.lastChild.remove();
  }

  // ---- sortable column heads --------------------------------------------------------------

  // A head cell per column; a column with `sort` gets a button that calls onSort(its index).
  function buildSortHead(headRow, columns, onSort) {
    headRow.replaceChildren();
    columns.forEach((c, i) => {
      const th = el('th', {scope: 'col', class: c.cls || ''});
      if (c.sort && onSort) {
        const b = el('button', {type: 'button', class: 'sort'}, c.label);
        b.addEventListener('click', () => onSort(i));
        th.append(b);
        th.setAttribute('aria-sort', 'none');
      } else {
        th.textContent = c.label;
      }
      headRow.append(th);
    });
  }

  function showSortHead(headRow, index, dir) {
    [...headRow.children].forEach((th, i) => {
      if (!th.hasAttribute('aria-sort')) return;
      th.setAttribute('aria-sort', i === index ? (dir > 0 ? 'ascending' : 'descending') : 'none');
    });
  }

  // The direction after a click on column `i` of `columns`: the other way on the column sorted
  // already, else the column's own first direction (numbers such as CPU% start from the top).
  function nextSort(state, columns, i) {
    state.sortDir = state.sortIndex === i ? -state.sortDir : columns[i].first || 1;
    state.sortIndex = i;
  }

  function byText(get) { return (a, b) => collator.compare(get(a), get(b)); }

  // Numbers as numbers; a missing one (NaN, undefined) after every number whichever the way.
  function byNumber(get) {
    return (a, b) => {
      const x = get(a);
      const y = get(b);
      const xn = typeof x === 'number' && !Number.isNaN(x);
      const yn = typeof y === 'number' && !Number.isNaN(y);
      if (!xn || !yn) return xn === yn ? 0 : xn ? -1 : 1;
      return x === y ? 0 : x < y ? -1 : 1;
    };
  }

  // ---- a table that renders only its visible rows -----------------------------------------

  class VirtualTable {
    // columns: [{label, cls, sort?: (a, b) => number, cell: (row, td) => void}]
    constructor(box, headRow, body, columns, opts) {
      this.box = box;
      this.headRow = headRow;
      this.body = body;
      this.columns = columns;
      this.opts = opts || {};
      this.rows = [];
      this.rowH = 0;
      this.measures = 0;
      this.pending = false;
      this.sortIndex = -1;
      this.sortDir = 1;
      this.buildHead();
      box.addEventListener('scroll', () => this.schedule(), {passive: true});
      window.addEventListener('resize', () => {
        this.measures = 0;
        this.schedule();
      });
    }

    buildHead() { buildSortHead(this.headRow, this.columns, this.opts.onSort); }

    showSort(index, dir) {
      this.sortIndex = index;
      this.sortDir = dir;
      showSortHead(this.headRow, index, dir);
    }

    setRows(rows) {
      this.rows = rows;
      this.measures = 0;
      this.body.closest('table').setAttribute('aria-rowcount', String(rows.length + 1));
      this.schedule();
    }

    schedule() {
      if (this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => {
        this.pending = false;
        this.render();
      });
    }

    rowHeight() {
      if (this.rowH > 0) return this.rowH;
      const css = getComputedStyle(document.documentElement).getPropertyValue('--row-h');
      return parseFloat(css) || 28;
    }

    spacer(height) {
      const tr = el('tr', {class: 'spacer', 'aria-hidden': 'true'});
      const td = el('td');
      td.colSpan = this.columns.length;
      tr.append(td);
      tr.style.height = `${height}px`;
      return tr;
    }

    render() {
      const n = this.rows.length;
      const rowH = this.rowHeight();
      const headH = this.headRow.offsetHeight || 0;
      const top = Math.max(0, this.box.scrollTop - headH);
      const viewH = this.box.clientHeight || window.innerHeight;
      const first = Math.max(0, Math.floor(top / rowH) - OVERSCAN);
      const last = Math.min(n, Math.ceil((top + viewH) / rowH) + OVERSCAN);
      const frag = document.createDocumentFragment();
      if (n === 0) {
        const td = el('td', {class: 'empty'}, this.opts.empty ? this.opts.empty() : '');
        td.colSpan = this.columns.length;
        frag.append(el('tr', {}, td));
      }
      if (first > 0) frag.append(this.spacer(first * rowH));
      let sample = null;
      for (let i = first; i < last; i++) {
        const row = this.rows[i];
        const tr = el('tr', {'aria-rowindex': i + 2});
        if (this.opts.rowClass) tr.className = this.opts.rowClass(row);
        if (this.opts.rowCells) {
          this.opts.rowCells(row, tr);
        } else {
          for (const c of this.columns) {
            const td = el('td', {class: c.cls || ''});
            c.cell(row, td);
            tr.append(td);
          }
        }
        frag.append(tr);
        if (!sample) sample = tr;
      }
      if (last < n) frag.append(this.spacer((n - last) * rowH));
      // The rows on screen are patched, not replaced, so that a link being clicked or focused
      // stays the same element while ages tick and rows change.
      morphChildren(this.body, frag);
      // The row height, measured once rows are on screen: the mean of those shown, as a wrapped
      // address makes its row taller. Measured again a few times at most per change, so that
      // rows of different heights never keep the table redrawing.
      const shown = sample && this.box.offsetParent !== null ?
          this.body.querySelectorAll('tr[aria-rowindex]') :
          [];
      if (shown.length && this.measures < 3) {
        let sum = 0;
        for (const tr of shown) sum += tr.getBoundingClientRect().height;
        const h = sum / shown.length;
        if (h > 0 && Math.abs(h - rowH) > 0.5) {
          this.measures++;
          this.rowH = h;
          this.schedule();
        }
      }
    }
  }

  // ---- the live fleet ---------------------------------------------------------------------

  const fleet = {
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

  function trustOf(a) {
    if (a.conflict) return 'conflict';
    return a.verified ? 'verified' : 'unverified';
  }

  function hostHash(id, address) {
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

  const fleetTable =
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

  function fleetChanged() {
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

  function startEvents() {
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

  // ---- who listens ------------------------------------------------------------------------

  // Rows as the console prints them (by host, then the port, Unix sockets last) until a column's
  // head is clicked; that order then breaks the ties.
  const listen =
      {ctl: null, query: null, done: false, rows: [], sortIndex: 0, sortDir: 1, pending: false};

  const hostLabel = (r) => str(r.agent) || str(r.address);
  const sockOf = (r) => r.s || {};
  const isUnix = (r) => sockOf(r).proto === 'unix';
  const localPort = (r) => Number((sockOf(r).local || {}).port) || 0;

  function hostCell(r, td) {
    td.append(el('a', {href: hostHash(r.id, r.address), title: str(r.address)}, hostLabel(r)));
  }

  // The console's order: host names compared as plain strings, the port, then as heard.
  function consoleOrder(a, b) {
    const x = hostLabel(a);
    const y = hostLabel(b);
    if (x !== y) return x < y ? -1 : 1;
    if (isUnix(a) !== isUnix(b)) return isUnix(a) ? 1 : -1;
    return localPort(a) - localPort(b) || a.n - b.n;
  }

  const endCell = (s, local, td) => addressCell(td, socketEnd(s, local), s.proto === 'unix');

  const listenColumns = [
    {label: 'Host', cls: 'col-host', sort: consoleOrder, cell: hostCell},
    {
      label: 'PID',
      cls: 'col-pid num',
      sort: byNumber((r) => r.pid || undefined),
      cell: (r, td) => {
        td.textContent = r.pid ? r.pid : '-';
      }
    },
    {
      label: 'Name',
      cls: 'col-pname',
      sort: byText((r) => str(r.name)),
      cell: (r, td) => {
        td.textContent = str(r.name) || '-';
      }
    },
    {
      label: 'Proto',
      cls: 'col-proto',
      sort: byText((r) => str(sockOf(r).proto)),
      cell: (r, td) => {
        td.textContent = str(r.s.proto);
      }
    },
    {
      label: 'Local',
      cls: 'col-local',
      sort: byText((r) => (r.s ? socketEnd(r.s, true) : '')),
      cell: (r, td) => endCell(r.s, true, td),
    },
    {
      label: 'Remote',
      cls: 'col-remote',
      sort: byText((r) => (r.s ? socketEnd(r.s, false) : '')),
      cell: (r, td) => endCell(r.s, false, td),
    },
    {
      label: 'State',
      cls: 'col-sstate',
      sort: byText((r) => str(sockOf(r).state)),
      cell: (r, td) => {
        td.textContent = str(r.s.state) || '-';
      }
    },
  ];

  const listenTable =
      new VirtualTable($('listen-box'), $('listen-head'), $('listen-body'), listenColumns, {
        onSort: (i) => {
          nextSort(listen, listenColumns, i);
          sortListen();
        },
        rowClass: (r) => (r.error !== undefined ? 'problem' : 'socket'),
        rowCells: (r, tr) => {
          if (r.error === undefined) {
            for (const c of listenColumns) {
              const td = el('td', {class: c.cls});
              c.cell(r, td);
              tr.append(td);
            }
            return;
          }
          const host = el('td', {class: 'col-host'});
          hostCell(r, host);
          const timedOut = /no answer|timed? ?out/i.test(r.error);
          const td =
              el('td', {class: 'error'}, el('strong', {}, timedOut ? 'timed out' : 'failed'), ': ',
                 r.error);
          td.colSpan = listenColumns.length - 1;
          tr.append(host, td);
        },
        empty: () =>
            (listen.query === null ? 'Choose a port, state or protocol and search.' :
                 listen.done       ? 'no socket matched' :
                                     'waiting for hosts…'),
      });

  listenTable.showSort(listen.sortIndex, listen.sortDir);

  function sortListen() {
    listen.pending = false;
    const col = listenColumns[listen.sortIndex];
    const dir = listen.sortDir;
    listen.rows.sort((a, b) => dir * col.sort(a, b) || consoleOrder(a, b));
    listenTable.showSort(listen.sortIndex, dir);
    listenTable.setRows(listen.rows);
  }

  // Rows come host by host: they are sorted once a frame, not once an answer.
  function listenChanged() {
    if (listen.pending) return;
    listen.pending = true;
    requestAnimationFrame(sortListen);
  }

  function listenParams() {
    const p = new URLSearchParams();
    for (const port of $('listen-port').value.split(/[\s,]+/).filter(Boolean)) {
      p.append('port', port);
    }
    if ($('listen-state').value) p.append('state', $('listen-state').value);
    if ($('listen-proto').value) p.append('proto', $('listen-proto').value);
    if ($('listen-listening').checked) p.append('listening', '1');
    return p;
  }

  function fillListenForm(p) {
    $('listen-port').value = p.getAll('port').join(' ');
    $('listen-state').value = p.get('state') || '';
    $('listen-proto').value = p.get('proto') || '';
    $('listen-listening').checked = p.get('listening') === '1';
  }

  $('listen-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const p = listenParams();
    const hash = '#listen?' + p.toString();
    if (location.hash !== hash) history.replaceState(null, '', hash);
    searchSockets(p);
  });

  async function searchSockets(params) {
    if (listen.ctl) listen.ctl.abort();
    const ctl = new AbortController();
    listen.ctl = ctl;
    listen.query = params.toString();
    listen.done = false;
    const rows = [];
    listen.rows = rows;
    sortListen();
    const summary = $('listen-summary');
    summary.className = 'summary';
    summary.textContent = 'searching…';
    const again = () => searchSockets(params);
    let hosts = 0;
    let finished = null;
    try {
      const res = await api('/api/sockets?' + params.toString(), ctl.signal, again);
      if (!res.ok) {
        const why = await errorText(res);
        summary.textContent = res.status === 429 ? `The hub is busy: ${why}` : why;
        summary.className = 'summary bad';
        listen.done = true;
        sortListen();
        return;
      }
      await readLines(res.body, (line) => {
        if (!line.trim()) return;
        let o;
        try {
          o = JSON.parse(line);
        } catch (e) {
          return;
        }
        if (!o || typeof o !== 'object') return;
        if (o.done) {
          finished = o;
          return;
        }
        hosts++;
        const base = {id: o.id, agent: o.agent, address: o.address};
        if (o.error !== undefined) {
          const msg = typeof o.error === 'string' ? o.error : str(o.error && o.error.message);
          rows.push({...base, n: rows.length, error: msg || 'error'});
        } else {
          for (const s of Array.isArray(o.sockets) ? o.sockets : []) {
            if (!s || typeof s !== 'object') continue;
            const holders = Array.isArray(s.holders) && s.holders.length ? s.holders : [null];
            for (const h of holders) {
              rows.push({...base, n: rows.length, s, pid: h ? h.pid : 0, name: h ? h.name : ''});
            }
          }
        }
        summary.textContent = `${hosts} host${hosts === 1 ? '' : 's'} so far, ` +
            `${rows.length} row${rows.length === 1 ? '' : 's'}…`;
        listenChanged();
      });
    } catch (e) {
      if (e instanceof Unauthorized) {
        summary.textContent = 'A token is needed.';
        return;
      }
      if (ctl.signal.aborted) return;
      summary.textContent = `The search broke off: ${e.message || e}`;
      summary.className = 'summary bad';
    }
    if (ctl !== listen.ctl) return;
    listen.done = true;
    sortListen();
    if (finished) {
      const f = finished;
      const sockets = rows.filter((r) => r.error === undefined).length;
      summary.textContent = `${sockets} row${sockets === 1 ? '' : 's'} from ${f.agents} agent` +
          `${f.agents === 1 ? '' : 's'}: ${f.answered} answered, ${f.errors} error` +
          `${f.errors === 1 ? '' : 's'}, ${f.timeouts} timeout${f.timeouts === 1 ? '' : 's'}`;
      summary.className = f.errors || f.timeouts ? 'summary warn' : 'summary';
    } else if (summary.className === 'summary') {
      summary.textContent = 'The search ended before every host had answered.';
      summary.className = 'summary bad';
    }
  }

  // ---- one host ---------------------------------------------------------------------------

  // Processes by CPU, the busiest first, until a column's head is clicked.
  const host = {ctl: null, processes: [], byPid: new Map(), shown: '', sortIndex: 3, sortDir: -1};

  function fact(dl, name, value) {
    dl.append(el('dt', {}, name), el('dd', {}, str(value) === '' ? '-' : str(value)));
  }

  function socketLine(s) {
    return `${str(s.proto)} ${socketEnd(s, true)} → ${socketEnd(s, false)} ` +
        `${str(s.state) || '-'}`;
  }

  const socketsOf = (p) => host.byPid.get(p.pid) || [];
  const numberOr = (v) => (typeof v === 'number' && isFinite(v) ? v : undefined);

  const procColumns = [
    {
      label: 'PID',
      cls: 'col-pid num',
      sort: byNumber((p) => numberOr(p.pid)),
      cell: (p, td) => td.append(str(p.pid)),
    },
    {
      label: 'Name',
      cls: 'col-pname',
      sort: byText((p) => str(p.name)),
      cell: (p, td) => td.append(str(p.name) || '-'),
    },
    {
      label: 'Command',
      cls: 'col-cmd',
      sort: byText((p) => str(p.cmdline)),
      cell: (p, td) => td.append(str(p.cmdline) || '-'),
    },
    {
      label: 'CPU%',
      cls: 'col-cpu num',
      first: -1,
      sort: byNumber((p) => numberOr(p.cpu_percent)),
      cell: (p, td) => td.append(fmtPercent(p.cpu_percent)),
    },
    {
      label: 'MEM%',
      cls: 'col-mem num',
      first: -1,
      sort: byNumber((p) => numberOr(p.memory_percent)),
      cell: (p, td) => td.append(fmtPercent(p.memory_percent)),
    },
    {
      label: 'State',
      cls: 'col-pstate',
      sort: byText((p) => str(p.status)),
      cell: (p, td) => td.append(str(p.status) || '-'),
    },
    {
      label: 'Started',
      cls: 'col-started',
      sort: byNumber((p) => (p.create_time > 0 ? p.create_time : undefined)),
      cell: (p, td) => td.append(fmtTime(p.create_time)),
    },
    {
      label: 'Sockets',
      cls: 'col-sockets',
      first: -1,
      sort: byNumber((p) => socketsOf(p).length),
      cell: (p, td) => {
        const sockets = socketsOf(p);
        if (!sockets.length) return;
        const list = el('ul', {class: 'sockets'});
        for (const s of sockets) list.append(el('li', {}, socketLine(s)));
        td.append(list);
      },
    },
  ];

  buildSortHead($('host-head'), procColumns, (i) => {
    nextSort(host, procColumns, i);
    sortProcesses();
    renderProcesses();
  });

  function sortProcesses() {
    const col = procColumns[host.sortIndex];
    const dir = host.sortDir;
    const byPid = procColumns[0].sort;
    host.processes.sort((a, b) => dir * col.sort(a, b) || byPid(a, b));
    showSortHead($('host-head'), host.sortIndex, dir);
  }

  showSortHead($('host-head'), host.sortIndex, host.sortDir);

  function renderProcesses() {
    const terms = $('host-filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    const frag = document.createDocumentFragment();
    const withSockets = $('host-with-sockets').checked;
    let shown = 0;
    for (const p of host.processes) {
      const hay = `${p.pid} ${str(p.name)} ${str(p.cmdline)}`.toLowerCase();
      if (!terms.every((t) => hay.includes(t))) continue;
      if (withSockets && !socketsOf(p).length) continue;
      shown++;
      const tr = el('tr', {class: 'process', 'data-pid': p.pid});
      for (const c of procColumns) {
        const td = el('td', {class: c.cls});
        c.cell(p, td);
        tr.append(td);
      }
      frag.append(tr);
    }
    $('host-body').replaceChildren(frag);
    const total = host.processes.length;
    $('host-count').textContent = total ? `${total} process${total === 1 ? '' : 'es'}` +
            (shown !== total ? ` (${shown} shown)` : '') :
                               '';
  }

  $('host-filter').addEventListener('input', renderProcesses);
  $('host-filter').addEventListener('change', renderProcesses);
  $('host-with-sockets').addEventListener('change', renderProcesses);
  $('host-again').addEventListener('click', () => {
    host.shown = '';
    route();
  });

  async function showHost(id, address) {
    const want = `${id}\n${address}`;
    if (host.shown === want && host.ctl) return;
    host.shown = want;
    if (host.ctl) host.ctl.abort();
    const ctl = new AbortController();
    host.ctl = ctl;
    $('host-title').textContent = `Host ${id}`;
    document.title = `${id} · hostctl fleet`;
    const status = $('host-status');
    status.className = 'summary';
    status.textContent = 'asking the agent…';
    $('host-facts').replaceChildren();
    $('host-errors').replaceChildren();
    host.processes = [];
    host.byPid = new Map();
    renderProcesses();
    const q = new URLSearchParams({id});
    if (address) q.set('address', address);
    let j;
    try {
      const res = await api('/api/host?' + q.toString(), ctl.signal, () => {
        host.shown = '';
        route();
      });
      if (!res.ok) {
        status.textContent = await errorText(res);
        status.className = 'summary bad';
        return;
      }
      j = await res.json();
    } catch (e) {
      if (ctl.signal.aborted) return;
      status.textContent =
          e instanceof Unauthorized ? 'A token is needed.' : `No answer: ${e.message || e}`;
      status.className = 'summary bad';
      host.shown = '';
      return;
    }
    if (ctl !== host.ctl) return;
    const a = j && typeof j.agent === 'object' && j.agent ? j.agent : {};
    const os = j && typeof j.os_info === 'object' && j.os_info ? j.os_info : {};
    const name = str(a.name) || str(os.hostname) || id;
    $('host-title').textContent = `Host ${name}`;
    document.title = `${name} · hostctl fleet`;
    const dl = $('host-facts');
    fact(dl, 'Name', a.name);
    fact(dl, 'ID', a.id);
    fact(dl, 'Trust', trustOf(a));
    fact(dl, 'Address', a.address);
    fact(dl, 'State', a.state);
    fact(dl, 'Connected', a.connected ? fmtTime(a.connected * 1000) : '');
    fact(dl, 'Last heartbeat', a.last_heartbeat ? fmtTime(a.last_heartbeat * 1000) : '');
    fact(dl, 'Host name', os.hostname);
    fact(dl, 'OS', os.os);
    fact(dl, 'Architecture', os.arch);
    fact(dl, 'CPUs', os.cpus || a.cpus);
    const errors = j && typeof j.errors === 'object' && j.errors ? j.errors : {};
    const labels = {os_info: 'identity', processes: 'processes', sockets: 'sockets'};
    for (const [k, v] of Object.entries(errors)) {
      $('host-errors').append(el('li', {}, `${labels[k] || k}: ${str(v)}`));
    }
    const sockets = Array.isArray(j.sockets) ? j.sockets : [];
    let unheld = 0;
    for (const s of sockets) {
      if (!s || typeof s !== 'object') continue;
      const holders = Array.isArray(s.holders) ? s.holders : [];
      if (!holders.length) unheld++;
      for (const h of holders) {
        if (!h || typeof h !== 'object') continue;
        if (!host.byPid.has(h.pid)) host.byPid.set(h.pid, []);
        host.byPid.get(h.pid).push(s);
      }
    }
    host.processes =
        (Array.isArray(j.processes) ? j.processes : []).filter((p) => p && typeof p === 'object');
    sortProcesses();
    renderProcesses();
    status.textContent = `${host.processes.length} processes, ${sockets.length} sockets` +
        (unheld ? ` (${unheld} held by no process the agent may see)` : '');
    if (Object.keys(errors).length) status.className = 'summary warn';
  }

  // ---- views ------------------------------------------------------------------------------

  function route() {
    const h = location.hash || '#fleet';
    let view = 'fleet';
    if (h.startsWith('#listen'))
      view = 'listen';
    else if (h.startsWith('#host/'))
      view = 'host';
    for (const v of ['fleet', 'listen', 'host']) $('view-' + v).hidden = v !== view;
    for (const v of ['fleet', 'listen']) {
      if (v === view)
        $('nav-' + v).setAttribute('aria-current', 'page');
      else
        $('nav-' + v).removeAttribute('aria-current');
    }
    if (view !== 'host') {
      if (host.ctl) host.ctl.abort();
      host.ctl = null;
      host.shown = '';
    }
    if (view === 'fleet') {
      document.title = 'Fleet · hostctl';
      if (fleet.behind) fleetChanged();
      fleetTable.schedule();
    } else if (view === 'listen') {
      document.title = 'Who listens · hostctl';
      const q = h.indexOf('?');
      if (q >= 0) {
        const p = new URLSearchParams(h.slice(q + 1));
        if (p.toString() !== listen.query) {
          fillListenForm(p);
          searchSockets(p);
        }
      }
      listenTable.schedule();
    } else {
      const parts = h.slice('#host/'.length).split('/');
      let id = '';
      let address = '';
      try {
        id = decodeURIComponent(parts[0] || '');
        address = decodeURIComponent(parts[1] || '');
      } catch (e) {
        id = parts[0] || '';
      }
      showHost(id, address);
    }
  }

  window.addEventListener('hashchange', route);
  route();
  startEvents();
})();
