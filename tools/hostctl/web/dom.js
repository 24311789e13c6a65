// Building and updating the page's elements. Strings always become text nodes, never markup.

export const $ = (id) => document.getElementById(id);

// el("td", {class: "x"}, "text", node): strings become text nodes, never markup.
export function el(tag, props, ...kids) {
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


// An address cell ("host:port"): the host part may wrap, the port after it stays whole and in
// sight. A path (a Unix socket's) is one text that wraps anywhere.
export function addressCell(td, text, isPath) {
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

export function morphChildren(node, model) {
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
