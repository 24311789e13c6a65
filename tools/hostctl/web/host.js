// The host view: one agent's identity facts and its processes with their sockets.

import {fmtPercent, fmtTime, socketEnd, str} from './text.js';
import {$, el} from './dom.js';
import {buildSortHead, byNumber, byText, nextSort, showSortHead} from './sort.js';
import {api, errorText, Unauthorized} from './request.js';
import {fleet, trustOf} from './fleet.js';
import {route} from './app.js';

// Processes by CPU, the busiest first, until a column's head is clicked.
export const host = {ctl: null, processes: [], byPid: new Map(), shown: '', sortIndex: 3, sortDir: -1};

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

export async function showHost(id, address) {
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
