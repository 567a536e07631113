// JSON text with positions: where in a song's text a value lies, so that
// the song editor can show an error under the line it is about (the song
// reader names places as paths, like channels[2].notes[14].key) and put an
// edited patch in place of the text that held it, leaving the rest of the
// text as its writer laid it out.
//
// parse(text) gives the document as nodes {kind, start, end, value, items,
// fields}: `start` and `end` are offsets of the value's text, `items` an
// array's nodes, `fields` an object's [{key, keyStart, node}] in order.
// It throws on text that is not JSON (the song reader says what is wrong).

export function parse(text) {
  let at = 0;
  const fail = () => { throw new Error(`not JSON at offset ${at}`); };
  const space = () => { while (at < text.length && ' \t\r\n'.includes(text[at])) ++at; };
  const string = () => {
    const start = at++;
    while (at < text.length && text[at] !== '"') at += text[at] === '\\' ? 2 : 1;
    if (at >= text.length) fail();
    ++at;
    return { kind: 'string', start, end: at, value: JSON.parse(text.slice(start, at)) };
  };
  const value = () => {
    space();
    const start = at;
    const c = text[at];
    if (c === '{') {
      ++at;
      const fields = [];
      space();
      if (text[at] === '}') return { kind: 'object', start, end: ++at, fields };
      for (;;) {
        space();
        if (text[at] !== '"') fail();
        const key = string();
        space();
        if (text[at++] !== ':') fail();
        fields.push({ key: key.value, keyStart: key.start, node: value() });
        space();
        if (text[at] === ',') { ++at; continue; }
        if (text[at] === '}') return { kind: 'object', start, end: ++at, fields };
        fail();
      }
    }
    if (c === '[') {
      ++at;
      const items = [];
      space();
      if (text[at] === ']') return { kind: 'array', start, end: ++at, items };
      for (;;) {
        items.push(value());
        space();
        if (text[at] === ',') { ++at; continue; }
        if (text[at] === ']') return { kind: 'array', start, end: ++at, items };
        fail();
      }
    }
    if (c === '"') return string();
    const m = /^(-?\d+(\.\d+)?([eE][-+]?\d+)?|true|false|null)/.exec(text.slice(at, at + 64));
    if (!m) fail();
    at += m[0].length;
    return { kind: 'literal', start, end: at, value: JSON.parse(m[0]) };
  };
  const root = value();
  space();
  if (at !== text.length) fail();
  return root;
}

export function field(node, key) {
  if (!node || node.kind !== 'object') return null;
  const f = node.fields.find((x) => x.key === key);
  return f ? f.node : null;
}

// The node at a path of the song reader's messages ("patches[0].filter1.cutoff",
// "channels[1].notes[7]"), as far down as the document goes, and whether it
// went all the way. Dotted parameter names ("filter1.cutoff") are found as
// one key or nested.
export function nodeAt(root, path) {
  const steps = [];
  for (const part of path.split('.')) {
    const m = /^([^[\]]*)((\[\d+\])*)$/.exec(part);
    if (!m) return { node: root, whole: false };
    if (m[1]) steps.push(m[1]);
    for (const i of m[2].matchAll(/\[(\d+)\]/g)) steps.push(Number(i[1]));
  }
  let node = root;
  for (let i = 0; i < steps.length; ++i) {
    const step = steps[i];
    let next = null;
    if (typeof step === 'number') {
      next = node.kind === 'array' ? node.items[step] : null;
    } else if (node.kind === 'object') {
      next = field(node, step);
      // A dotted name written as one key: "filter1.cutoff".
      for (let j = i + 1; !next && j < steps.length && typeof steps[j] === 'string'; ++j) {
        next = field(node, steps.slice(i, j + 1).join('.'));
        if (next) i = j;
      }
    }
    if (!next) return { node, whole: false };
    node = next;
  }
  return { node, whole: true };
}

// The line (from 1) of an offset.
export function lineOf(text, offset) {
  let line = 1;
  for (let i = 0; i < offset && i < text.length; ++i) if (text[i] === '\n') ++line;
  return line;
}

// The indent of the line an offset is on.
function indentAt(text, offset) {
  const start = text.lastIndexOf('\n', offset - 1) + 1;
  return /^[ \t]*/.exec(text.slice(start))[0];
}

// `value` (JSON text, possibly of several lines) indented to sit where the
// text at `offset` is.
function indented(value, indent) {
  return value.split('\n').map((l, i) => (i === 0 ? l : indent + l)).join('\n');
}

// The text with the song patch named `name` set to `patchText`: in place of
// the patch object of that name, or added to the song's patches (which are
// made when there are none). Throws when the text is not JSON.
export function withPatch(text, name, patchText) {
  const root = parse(text);
  if (root.kind !== 'object') throw new Error('the song is not a JSON object');
  const patches = field(root, 'patches');
  if (patches && patches.kind === 'array') {
    const old = patches.items.find((p) => p.kind === 'object' && field(p, 'name')?.value === name);
    if (old) {
      return text.slice(0, old.start) + indented(patchText, indentAt(text, old.start)) + text.slice(old.end);
    }
    if (patches.items.length) {
      const last = patches.items[patches.items.length - 1];
      const indent = indentAt(text, last.start);
      const sameLine = lineOf(text, last.start) === lineOf(text, patches.start);
      const sep = sameLine ? ', ' : `,\n${indent}`;
      return text.slice(0, last.end) + sep + indented(patchText, indent) + text.slice(last.end);
    }
    const indent = indentAt(text, patches.start) + '  ';
    return text.slice(0, patches.start) + `[\n${indent}${indented(patchText, indent)}\n${indentAt(text, patches.start)}]` +
           text.slice(patches.end);
  }
  // No patches yet: a list of one after the first field.
  const first = root.fields[0];
  const indent = first ? indentAt(text, first.keyStart) : '  ';
  const entry = `"patches": [${indented(patchText, indent)}]`;
  if (!first) return text.slice(0, root.start + 1) + `\n${indent}${entry}\n` + text.slice(root.end - 1);
  return text.slice(0, first.keyStart) + entry + `,\n${indent}` + text.slice(first.keyStart);
}
