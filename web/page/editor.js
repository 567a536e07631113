// The patch editor: any patch of the song, of the bundled bank or of a bank
// file, every parameter a labelled control in the groups the synthesizer is
// built of, heard while it changes on the editor's instrument (and, for a
// patch of the song, in the song as it plays); undo and redo, a comparison
// with the patch as it was stored, and the patch and its bank saved as
// files that `ktz` reads.
//
// A patch here is {name, bytes (the 77 parameter bytes), maxPolyphony,
// routes: [[source, amount, destination]]}, as the engine stores it; the
// WebAssembly build reads banks into this form and writes it back in the
// song form.
import { describeValue, kGroups, kUnitTitles, labelOf, songValue } from './params.js';
import { cString, takeText, withHeap } from './wasm.js';

// The instrument plays the patch being edited on its first channel,
// whichever channel of the song the patch is of.
export const kInstrumentChannel = 0;

// ---- patches ------------------------------------------------------------------

// The engine form of a patch: the parameters, the polyphony, the route
// count and the routes.
export function encodePatch(p) {
  const out = new Uint8Array(79 + 3 * p.routes.length);
  out.set(p.bytes, 0);
  out[77] = p.maxPolyphony;
  out[78] = p.routes.length;
  p.routes.forEach((r, i) => out.set(r, 79 + 3 * i));
  return out;
}

export function decodePatch(name, b) {
  const routes = [];
  for (let i = 0; i < b[78]; ++i) routes.push([b[79 + 3 * i], b[80 + 3 * i], b[81 + 3 * i]]);
  return { name, bytes: Uint8Array.from(b.slice(0, 77)), maxPolyphony: b[77], routes };
}

const clonePatch = (p) => ({ ...p, bytes: Uint8Array.from(p.bytes), routes: p.routes.map((r) => r.slice()) });
const samePatch = (a, b) => a.maxPolyphony === b.maxPolyphony && a.bytes.every((x, i) => x === b.bytes[i]) &&
    a.routes.length === b.routes.length && a.routes.every((r, i) => r.every((x, k) => x === b.routes[i][k]));

// Reads a bank's text as `ktz` does: {patches: [patch + description, tags,
// category], raw: the bank's JSON} or throws with the reader's message.
export function readBank(M, text, name) {
  const tp = cString(M, text);
  const np = cString(M, name);
  const r = JSON.parse(takeText(M, M._vzBankRead(tp, np)));
  M._free(tp);
  M._free(np);
  if (r.error) throw new Error(r.error);
  const raw = JSON.parse(text);
  const rawByName = new Map((raw.patches || []).map((p) => [p.name, p]));
  const patches = r.patches.map((p) => {
    const patch = decodePatch(p.name, p.bytes);
    const o = rawByName.get(p.name) || {};
    // What the bank reader resolved (a patch takes its base's category and
    // tags unless it gives its own), else what the patch object says.
    patch.description = p.description || '';
    patch.tags = p.tags && p.tags.length ? p.tags : Array.isArray(o.tags) ? o.tags.filter((t) => typeof t === 'string') : [];
    patch.category = p.category || (typeof o.category === 'string' ? o.category : '');
    return patch;
  });
  return { name, patches, raw };
}

// The song form of a patch (JSON text), against `base` when given.
export function patchText(M, patch, base) {
  const bytes = encodePatch(patch);
  const baseBytes = base ? encodePatch(base) : new Uint8Array(0);
  const np = cString(M, patch.name);
  const bp = cString(M, base ? base.name : '');
  const text = withHeap(M, bytes, (at, n) => withHeap(M, baseBytes, (bat, bn) =>
      takeText(M, M._vzPatchText(at, n, np, bat, bn, bp))));
  M._free(np);
  M._free(bp);
  if (!text) throw new Error(`${patch.name}: not a patch`);
  return text;
}

export function layoutJson(M, text) {
  const p = cString(M, text);
  const out = takeText(M, M._vzLayoutJson(p));
  M._free(p);
  return out;
}

// The fields of a bank's patch that are not parameters, kept when it is saved.
const kPatchNotes = ['description', 'tags', 'category', 'keys', 'comment', 'program', 'demo'];

// A bank's text with `edited` (patches by name) in place of its patches.
export function bankText(M, bank, edited) {
  const doc = structuredClone(bank.raw);
  doc.patches = (doc.patches || []).map((o) => {
    const p = edited.get(o.name);
    if (!p) return o;
    const out = JSON.parse(patchText(M, p));
    for (const k of kPatchNotes) if (o[k] !== undefined) out[k] = o[k];
    return out;
  });
  return layoutJson(M, JSON.stringify(doc)) + '\n';
}

// ---- the editor -----------------------------------------------------------------

export class Editor {
  // host: {M, params, instrument(message) (to the editor's instrument),
  // songPatch(source, patch, committed) (a patch of the song changed),
  // download(name, text), message(text)}
  constructor(host, root) {
    this.host = host;
    this.M = host.M;
    this.params = host.params.patch;
    this.sources = host.params.sources;
    this.root = root;
    this.banks = [];      // [{name, patches, raw, edited: Map}]
    this.songSources = [];  // [{channel, program, name, patch}]
    this.source = null;   // {kind: 'song', index} or {kind: 'bank', bank, index}
    this.stored = null;   // the patch as the source holds it
    this.patch = null;    // the patch being edited
    this.undo = [];
    this.redo = [];
    this.before = null;   // the patch before the change under way (a drag)
    this.comparing = false;
    this.channel = 0;     // the song's channel of the patch (0 for a bank's)
    this.controls = new Map();  // parameter index -> {input, output}
    this.build();
  }

  $(id) {
    return this.root.querySelector(`#${id}`);
  }

  addBank(bank, select = false) {
    bank.edited = new Map();
    this.banks.push(bank);
    this.fillSources();
    if (select) this.choose(`bank:${this.banks.length - 1}:0`);
  }

  // The song's channels, each with the patch of its first program.
  setSong(channels) {
    this.songSources = channels;
    // A bank patch being worked on stays open; otherwise the song's first.
    const s = this.source;
    const keep = s && s.kind === 'bank' && (this.undo.length || this.banks[s.bank].edited.size) ? this.sourceValue() : null;
    this.fillSources();
    if (keep) this.$('patch-source').value = keep;
    else if (channels.length) this.choose('song:0');
    else if (this.banks.length) this.choose('bank:0:0');
  }

  // The song was built again (from an edit here or in its text): its
  // channels' patches are the new ones; a song patch being edited stays
  // open with its history.
  updateSong(channels) {
    const s = this.source;
    const was = s && s.kind === 'song' ? this.songSources[s.index] : null;
    const stored = new Map(this.songSources.map((x) => [x.channel, x.stored]));
    this.songSources = channels;
    for (const c of channels) c.stored = stored.get(c.channel);
    if (was) for (const c of channels) if (c.channel === was.channel) c.written = was.written;
    const index = was ? channels.findIndex((c) => c.channel === was.channel) : -1;
    if (was && index >= 0) {
      this.source = { kind: 'song', index };
      channels[index].stored = this.stored;
      this.fillSources();
      const now = channels[index].patch;
      if (!samePatch(now, was.patch) && !(was.written && samePatch(now, was.written)) && !samePatch(now, this.patch)) {
        // Changed in the text: that is the patch now.
        this.undo.push(clonePatch(this.patch));
        this.redo = [];
        this.patch = clonePatch(channels[index].patch);
        this.showAll();
      }
      return;
    }
    this.setSong(channels);
  }

  sourceValue() {
    const s = this.source;
    return s.kind === 'song' ? `song:${s.index}` : `bank:${s.bank}:${s.index}`;
  }

  fillSources() {
    const select = this.$('patch-source');
    select.replaceChildren();
    const group = (label, items) => {
      if (!items.length) return;
      const g = document.createElement('optgroup');
      g.label = label;
      for (const [value, text] of items) {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = text;
        g.append(o);
      }
      select.append(g);
    };
    group('The song', this.songSources.map((s, i) => [`song:${i}`, `channel ${s.channel + 1}: ${s.name}`]));
    this.banks.forEach((b, k) => group(b.label || b.name, b.patches.map((p, i) => [`bank:${k}:${i}`,
      `${p.category ? `${p.category}: ` : ''}${p.name}`])));
    if (this.source) select.value = this.sourceValue();
  }

  // Opens a patch of a source ("song:I" or "bank:K:I") for editing.
  choose(value) {
    const [kind, a, b] = value.split(':');
    if (kind === 'song') {
      const s = this.songSources[Number(a)];
      if (!s) return;
      this.source = { kind, index: Number(a) };
      this.stored = clonePatch(s.stored || s.patch);
      s.stored = this.stored;
      this.patch = clonePatch(s.patch);
      this.channel = s.channel;
    } else {
      const bank = this.banks[Number(a)];
      const p = bank && bank.patches[Number(b)];
      if (!p) return;
      this.source = { kind, bank: Number(a), index: Number(b) };
      this.stored = clonePatch(p);
      this.patch = clonePatch(bank.edited.get(p.name) || p);
      this.channel = 0;
    }
    this.undo = [];
    this.redo = [];
    this.comparing = false;
    this.$('patch-source').value = value;
    this.$('patch-channel').textContent = `channel ${this.channel + 1}`;
    this.showAll();
    this.sound('instrument');
  }

  current() {
    return this.comparing ? this.stored : this.patch;
  }

  // The instrument hears the patch; for the song's own patches the song
  // hears it too ('preview', in place), and an edit that is done
  // ('commit') is written into the song.
  sound(mode) {
    const p = this.current();
    this.host.instrument({ type: 'livePatch', channel: kInstrumentChannel, bytes: encodePatch(p).buffer });
    if (mode === 'instrument') return;
    if (this.source && this.source.kind === 'song') {
      const s = this.songSources[this.source.index];
      if (mode === 'commit') s.written = clonePatch(p);
      this.host.songPatch(s, p, mode === 'commit');
    } else if (this.source) {
      const bank = this.banks[this.source.bank];
      const name = bank.patches[this.source.index].name;
      if (samePatch(this.patch, this.stored)) bank.edited.delete(name);
      else bank.edited.set(name, clonePatch(this.patch));
    }
  }

  // A change begins (the first of a drag's inputs) and is done.
  begin() {
    if (!this.before) this.before = clonePatch(this.patch);
  }

  commit() {
    if (!this.before) return;
    if (!samePatch(this.before, this.patch)) {
      this.undo.push(this.before);
      this.redo = [];
    }
    this.before = null;
    this.showHistory();
    this.sound('commit');
  }

  change(f) {
    if (this.comparing || !this.patch) return;
    this.begin();
    f(this.patch);
    this.sound('preview');
  }

  // Puts another patch's sound in place of the one being edited (a preset
  // loaded onto it), as one edit that undo takes back.
  replaceWith(other) {
    if (this.comparing || !this.patch) return;
    this.begin();
    const name = this.patch.name;
    this.patch = clonePatch(other);
    this.patch.name = name;
    this.commit();
    this.showAll();
  }

  stepHistory(from, to) {
    if (!from.length || this.comparing) return;
    to.push(clonePatch(this.patch));
    this.patch = from.pop();
    this.before = null;
    this.showAll();
    this.sound('commit');
  }

  setComparing(on) {
    this.comparing = on;
    this.showAll();
    this.sound('preview');
  }

  savePatch() {
    const p = this.patch;
    const text = layoutJson(this.M, JSON.stringify({ patches: [JSON.parse(patchText(this.M, p))] })) + '\n';
    this.host.download(`${fileName(p.name)}.bank.json`, text);
  }

  saveBank() {
    const s = this.source;
    if (!s) return;
    if (s.kind === 'song') {
      // The song's patches as a bank of their own.
      const text = layoutJson(this.M, JSON.stringify({
        patches: this.songSources.filter((x, i, all) => all.findIndex((y) => y.name === x.name) === i)
            .map((x) => JSON.parse(patchText(this.M, { ...x.patch, name: x.name }))),
      })) + '\n';
      this.host.download('song-patches.bank.json', text);
      return;
    }
    const bank = this.banks[s.bank];
    this.host.download(bank.name.replace(/^.*\//, ''), bankText(this.M, bank, bank.edited));
  }

  // ---- building and showing -------------------------------------------------------

  build() {
    const params = this.$('params');
    params.replaceChildren();
    const byName = new Map(this.params.map((p, i) => [p.name, i]));
    for (const group of kGroups) {
      const section = document.createElement('section');
      section.className = group.units.includes('routes') ? 'param-group wide' : 'param-group';
      const h = document.createElement('h3');
      h.textContent = group.title;
      section.append(h);
      if (group.note) {
        const n = document.createElement('p');
        n.className = 'note';
        n.textContent = group.note;
        section.append(n);
      }
      const loose = [];
      const flush = () => {
        if (!loose.length) return;
        const set = document.createElement('div');
        set.className = 'unit';
        for (const row of loose) set.append(row);
        section.append(set);
        loose.length = 0;
      };
      for (const unit of group.units) {
        if (unit === 'routes') {
          flush();
          section.append(this.buildRoutes());
        } else if (unit === 'maxPolyphony') {
          loose.push(this.buildPolyphony());
        } else if (byName.has(unit)) {
          loose.push(this.buildParam(byName.get(unit)));
        } else {
          flush();
          const set = document.createElement('fieldset');
          set.className = 'unit';
          const legend = document.createElement('legend');
          legend.textContent = kUnitTitles[unit] || unit;
          set.append(legend);
          this.params.forEach((p, i) => { if (p.name.startsWith(`${unit}.`)) set.append(this.buildParam(i)); });
          section.append(set);
        }
      }
      flush();
      params.append(section);
    }
  }

  // A row of the editor: the label, the control, its value and its range.
  // `apply` makes the change the control's value asks for, heard at once;
  // the change is committed (an undo step) when the control lets go.
  controlRow(text, title, input, rangeText, apply) {
    const row = document.createElement('div');
    row.className = 'param';
    const label = document.createElement('label');
    label.htmlFor = input.id;
    label.textContent = text;
    label.title = title;
    const output = document.createElement('output');
    output.htmlFor = input.id;
    const range = document.createElement('span');
    range.className = 'range';
    range.textContent = rangeText;
    input.addEventListener('input', apply);
    input.addEventListener('change', () => {
      apply();
      this.commit();
    });
    row.append(label, input, output, range);
    return { row, output };
  }

  buildParam(index) {
    const p = this.params[index];
    let input;
    if (p.kind === 'enum') {
      input = document.createElement('select');
      p.names.forEach((n, i) => {
        const o = document.createElement('option');
        o.value = String(i);
        o.textContent = n;
        input.append(o);
      });
    } else if (p.kind === 'bool') {
      input = document.createElement('input');
      input.type = 'checkbox';
    } else {
      input = document.createElement('input');
      input.type = 'range';
      input.min = p.kind === 'bipolar' ? '-64' : '0';
      input.max = p.kind === 'bipolar' ? '64' : '128';
      input.step = '1';
    }
    input.id = `param-${p.name.replace(/\./g, '-')}`;
    input.dataset.param = p.name;
    const byte = () => {
      if (p.kind === 'enum') return Number(input.value);
      if (p.kind === 'bool') return input.checked ? 1 : 0;
      return Number(input.value) + (p.kind === 'bipolar' ? 64 : 0);
    };
    const rangeText = p.kind === 'bipolar' ? '−64..64' : p.kind === 'plain' ? '0..128' : '';
    const { row, output } = this.controlRow(labelOf(p.name), p.name, input, rangeText, () => {
      this.change((patch) => { patch.bytes[index] = byte(); });
      this.showParam(index);
    });
    this.controls.set(index, { input, output, param: p });
    return row;
  }

  buildPolyphony() {
    const input = document.createElement('input');
    Object.assign(input, { type: 'range', min: '1', max: '16', step: '1', id: 'param-maxPolyphony' });
    input.dataset.param = 'maxPolyphony';
    const { row, output } = this.controlRow('voices', 'maxPolyphony', input, '1..16', () => {
      this.change((patch) => { patch.maxPolyphony = Number(input.value); });
      this.showPolyphony();
    });
    this.polyphony = { input, output };
    return row;
  }

  buildRoutes() {
    const box = document.createElement('div');
    box.className = 'routes';
    const list = document.createElement('div');
    list.id = 'routes-list';
    list.setAttribute('role', 'list');
    const add = document.createElement('button');
    add.type = 'button';
    add.id = 'route-add';
    add.textContent = 'add a route';
    add.addEventListener('click', () => {
      this.change((patch) => { patch.routes.push([0, 64, this.params.findIndex((x) => x.name === 'filter1.cutoff')]); });
      this.commit();
      this.showRoutes();
      const rows = this.$('routes-list').children;
      rows[rows.length - 1]?.querySelector('select')?.focus();
    });
    const help = document.createElement('p');
    help.className = 'note';
    help.textContent = 'Each route adds a source times amount/64 to a parameter, in order, each result kept within 0..128; ' +
                       'channel parameters take only velocity and controller routes.';
    box.append(help, list, add);
    return box;
  }

  showRoutes() {
    const list = this.$('routes-list');
    list.replaceChildren();
    const patch = this.current();
    patch.routes.forEach((r, i) => {
      const row = document.createElement('div');
      row.className = 'route';
      row.setAttribute('role', 'listitem');
      const n = i + 1;
      const source = document.createElement('select');
      source.setAttribute('aria-label', `route ${n} source`);
      const sources = this.sources.slice();
      if (r[0] >= sources.length) sources[r[0]] = `source ${r[0]}`;
      sources.forEach((name, k) => {
        if (name === undefined) return;
        const o = document.createElement('option');
        o.value = String(k);
        o.textContent = name;
        source.append(o);
      });
      source.value = String(r[0]);
      const dest = document.createElement('select');
      dest.setAttribute('aria-label', `route ${n} destination`);
      this.params.forEach((p, k) => {
        const o = document.createElement('option');
        o.value = String(k);
        o.textContent = p.name;
        dest.append(o);
      });
      if (r[2] >= this.params.length) {
        const o = document.createElement('option');
        o.value = String(r[2]);
        o.textContent = `destination ${r[2]} (reaches nothing)`;
        dest.append(o);
      }
      dest.value = String(r[2]);
      const amount = document.createElement('input');
      Object.assign(amount, { type: 'range', min: '-64', max: '191', step: '1', value: String(r[1] - 64) });
      amount.setAttribute('aria-label', `route ${n} amount`);
      const shown = document.createElement('output');
      shown.textContent = String(r[1] - 64);
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = '✕';
      remove.setAttribute('aria-label', `remove route ${n}`);
      const edit = (f, done) => {
        this.change((patch) => f(patch.routes[i]));
        if (done) this.commit();
      };
      source.addEventListener('change', () => edit((x) => { x[0] = Number(source.value); }, true));
      dest.addEventListener('change', () => edit((x) => { x[2] = Number(dest.value); }, true));
      amount.addEventListener('input', () => {
        edit((x) => { x[1] = Number(amount.value) + 64; }, false);
        shown.textContent = amount.value;
        amount.setAttribute('aria-valuetext', amount.value);
      });
      amount.addEventListener('change', () => this.commit());
      remove.addEventListener('click', () => {
        this.change((patch) => patch.routes.splice(i, 1));
        this.commit();
        this.showRoutes();
        this.$('route-add').focus();
      });
      for (const c of [source, dest, amount, remove]) c.disabled = this.comparing;
      row.append(source, dest, amount, shown, remove);
      list.append(row);
    });
    if (!patch.routes.length) {
      const none = document.createElement('p');
      none.className = 'note';
      none.textContent = 'no routes';
      list.append(none);
    }
    this.$('route-add').disabled = this.comparing;
  }

  showParam(index) {
    const { input, output, param } = this.controls.get(index);
    const byte = this.current().bytes[index];
    if (param.kind === 'enum') {
      if (byte >= param.names.length && !input.querySelector(`option[value="${byte}"]`)) {
        const o = document.createElement('option');
        o.value = String(byte);
        o.textContent = `raw ${byte}`;
        input.append(o);
      }
      input.value = String(byte);
    } else if (param.kind === 'bool') {
      input.checked = byte !== 0;
    } else {
      input.value = String(songValue(param, Math.min(byte, 128)));
    }
    if (param.kind === 'enum' || param.kind === 'bool') {
      output.textContent = byte > (param.kind === 'bool' ? 1 : param.names.length - 1) ? `raw ${byte}` : '';
    } else {
      // The song value, and its meaning in units where that says more.
      const v = songValue(param, byte);
      const value = byte > 128 ? `raw ${byte}` : param.kind === 'bipolar' && v > 0 ? `+${v}` : String(v);
      const text = describeValue(param, byte);
      output.textContent = text.startsWith(value) ? text : `${value} · ${text}`;
    }
    if (input.type === 'range') input.setAttribute('aria-valuetext', output.textContent);
    input.title = `${param.name}: ${param.kind === 'bipolar' ? '−64..64' : param.kind === 'plain' ? '0..128' : param.kind}`;
    input.disabled = this.comparing;
    input.closest('.param').classList.toggle('changed', byte !== this.stored.bytes[index]);
  }

  showPolyphony() {
    const v = this.current().maxPolyphony;
    this.polyphony.input.value = String(Math.max(1, Math.min(16, v)));
    this.polyphony.output.textContent = v > 16 || v < 1 ? `raw ${v}` : `${v}`;
    this.polyphony.input.setAttribute('aria-valuetext', `${v} voices`);
    this.polyphony.input.disabled = this.comparing;
  }

  showHistory() {
    this.$('undo').disabled = !this.undo.length || this.comparing;
    this.$('redo').disabled = !this.redo.length || this.comparing;
    this.$('compare').setAttribute('aria-pressed', String(this.comparing));
    this.$('compare').textContent = this.comparing ? 'B: stored' : 'A: edited';
    const changed = this.patch && this.stored && !samePatch(this.patch, this.stored);
    this.$('patch-changed').textContent = changed ? 'changed' : 'as stored';
  }

  showAll() {
    if (!this.patch) return;
    for (const i of this.controls.keys()) this.showParam(i);
    this.showPolyphony();
    this.showRoutes();
    this.showHistory();
    const s = this.source;
    let about = '';
    if (s && s.kind === 'bank') {
      const p = this.banks[s.bank].patches[s.index];
      about = [p.category, p.description, p.tags.length ? `tags: ${p.tags.join(', ')}` : ''].filter(Boolean).join(' · ');
    } else if (s) {
      about = 'a patch of the song: heard in the song as it plays';
    }
    this.$('patch-about').textContent = about;
  }
}

// A file name from a patch name.
function fileName(name) {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'patch';
}

