// Notes for the editor's instrument: the on-screen keyboard (mouse and
// touch), the computer keyboard while the on-screen one has the focus (the
// home row as white keys, the row above as black keys, z and x an octave
// down and up, c and v the velocity), and Web MIDI inputs, the page's own
// or any source object with the same shape (tests give one).

const kWhite = [0, 2, 4, 5, 7, 9, 11];
// Computer keys by semitone from the keyboard's lowest C.
const kKeys = { a: 0, w: 1, s: 2, e: 3, d: 4, f: 5, t: 6, g: 7, y: 8, h: 9, u: 10, j: 11,
  k: 12, o: 13, l: 14, p: 15, ';': 16, "'": 17 };
const kNames = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const keyName = (key) => `${kNames[key % 12]}${Math.floor(key / 12) - 1}`;

export class Keyboard {
  // send(status, data1, data2, frame): a channel message for the instrument
  // (status without the channel; frame: when, in the context's frames).
  constructor(root, send) {
    this.root = root;
    this.send = send;
    this.octave = 4;      // the lowest C shown is C4 (key 60)
    this.velocity = 100;
    this.octaves = 2;
    this.held = new Map();  // what holds each key: pointer ids and computer keys -> key
    this.midiInputs = [];
    this.build();
  }

  $(id) {
    return this.root.querySelector(`#${id}`);
  }

  noteOn(key, velocity = this.velocity, frame) {
    if (key < 0 || key > 127) return;
    this.send(0x90, key, velocity, frame);
    this.light(key, true);
  }

  noteOff(key, frame) {
    if (key < 0 || key > 127) return;
    this.send(0x80, key, 0, frame);
    this.light(key, false);
  }

  light(key, on) {
    const k = this.root.querySelector(`.piano-key[data-key="${key}"]`);
    if (k) k.classList.toggle('down', on);
  }

  press(holder, key) {
    if (this.held.has(holder)) return;
    this.held.set(holder, key);
    this.noteOn(key);
  }

  release(holder) {
    const key = this.held.get(holder);
    if (key === undefined) return;
    this.held.delete(holder);
    this.noteOff(key);
  }

  releaseAll() {
    for (const holder of [...this.held.keys()]) this.release(holder);
  }

  setOctave(octave) {
    this.releaseAll();
    this.octave = Math.max(0, Math.min(8, octave));
    this.buildKeys();
  }

  setVelocity(v) {
    this.velocity = Math.max(1, Math.min(127, v));
    this.$('velocity-value').textContent = String(this.velocity);
  }

  build() {
    this.$('octave-down').addEventListener('click', () => this.setOctave(this.octave - 1));
    this.$('octave-up').addEventListener('click', () => this.setOctave(this.octave + 1));
    const piano = this.$('piano');
    piano.addEventListener('keydown', (e) => this.onKey(e, true));
    piano.addEventListener('keyup', (e) => this.onKey(e, false));
    piano.addEventListener('blur', () => this.releaseAll());
    piano.addEventListener('pointerdown', (e) => {
      const k = e.target.closest('.piano-key');
      if (!k) return;
      e.preventDefault();
      piano.focus();
      piano.setPointerCapture(e.pointerId);
      this.press(`p${e.pointerId}`, Number(k.dataset.key));
    });
    // Sliding a finger or the mouse along the keys plays the keys it reaches.
    piano.addEventListener('pointermove', (e) => {
      if (!this.held.has(`p${e.pointerId}`)) return;
      const k = document.elementFromPoint(e.clientX, e.clientY)?.closest('.piano-key');
      if (!k || Number(k.dataset.key) === this.held.get(`p${e.pointerId}`)) return;
      this.release(`p${e.pointerId}`);
      this.press(`p${e.pointerId}`, Number(k.dataset.key));
    });
    for (const type of ['pointerup', 'pointercancel']) {
      piano.addEventListener(type, (e) => this.release(`p${e.pointerId}`));
    }
    this.setVelocity(this.velocity);
    this.buildKeys();
  }

  buildKeys() {
    const piano = this.$('piano');
    piano.replaceChildren();
    const low = 12 * (this.octave + 1);
    const whites = [];
    for (let o = 0; o < this.octaves; ++o) for (const w of kWhite) whites.push(low + 12 * o + w);
    whites.push(low + 12 * this.octaves);
    whites.forEach((key, i) => {
      const k = document.createElement('span');
      k.className = 'piano-key white';
      k.dataset.key = String(key);
      k.style.left = `${(100 * i) / whites.length}%`;
      k.style.width = `${100 / whites.length}%`;
      k.textContent = key % 12 === 0 ? keyName(key) : '';
      piano.append(k);
      if (key % 12 !== 4 && key % 12 !== 11 && i < whites.length - 1) {
        const b = document.createElement('span');
        b.className = 'piano-key black';
        b.dataset.key = String(key + 1);
        b.style.left = `${(100 * (i + 0.68)) / whites.length}%`;
        b.style.width = `${64 / whites.length}%`;
        piano.append(b);
      }
    });
    piano.setAttribute('aria-label', `Keyboard from ${keyName(low)}: play with the keys a to ' and w to p; ` +
                       `z and x change the octave, c and v the velocity`);
    this.$('octave-value').textContent = keyName(low);
  }

  onKey(e, down) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const key = e.key.toLowerCase();
    if (down && !e.repeat) {
      if (key === 'z') this.setOctave(this.octave - 1);
      else if (key === 'x') this.setOctave(this.octave + 1);
      else if (key === 'c') this.setVelocity(this.velocity - 16);
      else if (key === 'v') this.setVelocity(this.velocity + 16);
    }
    if (key in kKeys) {
      if (down && !e.repeat) this.press(`k${key}`, 12 * (this.octave + 1) + kKeys[key]);
      else if (!down) this.release(`k${key}`);
    } else if (!['z', 'x', 'c', 'v'].includes(key)) {
      return;  // Tab and the rest do what they do
    }
    e.preventDefault();
  }

  // Listens to every input of a MIDI access object (navigator's, or a
  // stand-in with the same shape: {inputs: iterable of [id, input]} or of
  // inputs, each with an onmidimessage to set and a name). The messages
  // reach the instrument at the sample their time stamps give (toFrame maps
  // a time stamp to a frame).
  useMidi(access, toFrame) {
    for (const input of this.midiInputs) input.onmidimessage = null;
    this.midiInputs = [];
    const inputs = access.inputs.values ? [...access.inputs.values()] : [...access.inputs];
    for (const input of inputs) {
      input.onmidimessage = (e) => this.onMidi(e, toFrame);
      this.midiInputs.push(input);
    }
    this.$('midi-status').textContent = inputs.length
      ? `MIDI: ${inputs.map((i) => i.name || 'input').join(', ')}`
      : 'MIDI: no inputs';
    return inputs.length;
  }

  // Any channel's messages play the instrument's channel; the live path
  // maps them as an import maps a MIDI file (the sustain pedal, the mod
  // wheel, volume and expression, pitch bend). Program changes are left
  // out: they would put a bank's patch in place of the one being edited.
  onMidi(e, toFrame) {
    const [status, data1 = 0, data2 = 0] = e.data;
    const kind = status & 0xf0;
    if (status < 0x80 || kind === 0xf0 || kind === 0xc0) return;
    const frame = e.timeStamp ? toFrame(e.timeStamp) : undefined;
    if (kind === 0x90 && data2 > 0) this.noteOn(data1, data2, frame);
    else if (kind === 0x80 || kind === 0x90) this.noteOff(data1, frame);
    else this.send(kind, data1, data2, frame);
  }
}
