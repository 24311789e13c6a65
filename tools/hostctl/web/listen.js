// The who-listens view: a socket search over every agent, rows shown as hosts answer.

import {socketEnd, str} from './text.js';
import {$, addressCell, el} from './dom.js';
import {byNumber, byText, nextSort} from './sort.js';
import {api, errorText, readLines, Unauthorized} from './request.js';
import {VirtualTable} from './table.js';
import {hostHash} from './fleet.js';

// Rows as the console prints them (by host, then the port, Unix sockets last) until a column's
// head is clicked; that order then breaks the ties.
export const listen =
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

export const listenTable =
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

export function fillListenForm(p) {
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

export async function searchSockets(params) {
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
