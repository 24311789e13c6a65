// How the fleet page writes values: ages, times, percentages, socket ends, and an agent's text
// made safe to show.

export function fmtAge(ms) {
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

export function fmtTime(ms) {
  if (!(ms > 0)) return '-';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
      `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function fmtPercent(v) { return typeof v === 'number' && isFinite(v) ? v.toFixed(1) : '-'; }

function hostPort(ip, port) {
  const host = ip === '' || ip === undefined || ip === null ? '*' : str(ip);
  const shown = host.includes(':') ? `[${host}]` : host;
  return `${shown}:${port ? str(port) : '*'}`;
}

// One end of a socket as the console prints it: ip:port, [ipv6]:port, :* when unbound, the
// path for a Unix socket.
export function socketEnd(s, local) {
  if (s.proto === 'unix') return local && s.path ? str(s.path) : '-';
  const e = (local ? s.local : s.remote) || {};
  return hostPort(e.ip, e.port);
}

// An agent's text as a key (ids, addresses): exactly as sent.
export const keyText = (v) => (v === undefined || v === null ? '' : String(v));
// Characters that make text read other than it is: controls, bidirectional overrides and
// isolates, zero-width joiners, line and paragraph separators, the byte-order mark. The
// terminal output replaces the same set.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]/g;
// An agent's text as shown: each unsafe character becomes '?'.
export const str = (v) => keyText(v).replace(UNSAFE, '?');
