// Sortable column heads and the comparisons behind them.

import {el} from './dom.js';

export const collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

// A head cell per column; a column with `sort` gets a button that calls onSort(its index).
export function buildSortHead(headRow, columns, onSort) {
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

export function showSortHead(headRow, index, dir) {
  [...headRow.children].forEach((th, i) => {
    if (!th.hasAttribute('aria-sort')) return;
    th.setAttribute('aria-sort', i === index ? (dir > 0 ? 'ascending' : 'descending') : 'none');
  });
}

// The direction after a click on column `i` of `columns`: the other way on the column sorted
// already, else the column's own first direction (numbers such as CPU% start from the top).
export function nextSort(state, columns, i) {
  state.sortDir = state.sortIndex === i ? -state.sortDir : columns[i].first || 1;
  state.sortIndex = i;
}

export function byText(get) { return (a, b) => collator.compare(get(a), get(b)); }

// Numbers as numbers; a missing one (NaN, undefined) after every number whichever the way.
export function byNumber(get) {
  return (a, b) => {
    const x = get(a);
    const y = get(b);
    const xn = typeof x === 'number' && !Number.isNaN(x);
    const yn = typeof y === 'number' && !Number.isNaN(y);
    if (!xn || !yn) return xn === yn ? 0 : xn ? -1 : 1;
    return x === y ? 0 : x < y ? -1 : 1;
  };
}
