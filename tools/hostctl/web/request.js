// The hub's API from the page: the bearer token (asked for once, kept for the tab), GET with it,
// error texts and streamed bodies read line by line.

import {$} from './dom.js';

const TOKEN_KEY = 'hostctl.token';

export class Unauthorized extends Error {}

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
export async function api(path, signal, again) {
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

export async function errorText(res) {
  try {
    const j = await res.json();
    if (j && typeof j.error === 'string') return j.error;
  } catch (e) {
    // not JSON: the status says enough
  }
  return `HTTP ${res.status} ${res.statusText}`.trim();
}

// Calls onLine for each line of a streamed body; returns when the body ends.
export async function readLines(body, onLine, onChunk) {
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
