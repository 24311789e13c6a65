// The hub's fleet page: three views switched by the URL hash (#fleet, #listen, #host/ID/ADDRESS).
// Every text an agent sent reaches the page through textContent or a text node, never as markup.
// Each view lives in a module of its own; this one switches between them and starts the page.

import {$} from './dom.js';
import {fleet, fleetChanged, fleetTable, startEvents} from './fleet.js';
import {fillListenForm, listen, listenTable, searchSockets} from './listen.js';
import {host, showHost} from './host.js';

export function route() {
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
