// A table that renders only the rows in sight, for fleets of thousands of agents.

import {el, morphChildren} from './dom.js';
import {buildSortHead, showSortHead} from './sort.js';

// Rows rendered above and below the visible part of a scrolling table.
const OVERSCAN = 12;

export class VirtualTable {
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
