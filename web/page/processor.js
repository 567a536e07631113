// The audio worklet: renders the song in real time with the WebAssembly
// build of the player, 128 samples per call, exactly the samples `ktz render`
// writes. The page compiles the WebAssembly module and passes it here (this
// scope cannot fetch); the processor instantiates it once and plays one song
// after another in it. Whole renders for tests and tools run here too, in
// the same instance and through the same code as the song that plays, so a
// page makes one player and reuses it however often it renders.
//
// processorOptions:
//   wasmModule  the compiled WebAssembly.Module of viradaz.wasm
//
// Messages from the page:
//   load {id, bytes, length, playing, loop, seq}: plays the validated module
//        `bytes` (an ArrayBuffer) from its first sample; `length` is the
//        song's length in samples (where `ktz render` ends it) when known,
//        else 0 until a length message says it
//   play, pause, seek {sample, seq}, loop {on}, length {id, samples}, mute {mask},
//   close (lets the song go), report (asks for a status)
//   render {job, bytes, samples, length, loop, seeks, mutes}: renders
//        `samples` samples of the module `bytes` as a new song played from
//        its first sample would sound, with the scripted seeks [{at, to}]
//        (at output frame `at`, seek to sample `to`) and mutes [{at, mask}];
//        answered by rendered {job, samples (interleaved Float32Array),
//        firstFrame} or error {job, text}
// Messages to the page: started (the player is up), status {song, position,
// playing, ended, prepared, levels (each channel's peak, falling slowly),
// seeks (the seq of the last seek taken)},
// ended {song}, error {song, text} (error {fatal, text} when the player
// could not start: nothing plays then).
import { startViradazNow } from './wasm.js';

const kQuantum = 128;     // samples per process call
const kStatusEvery = 8;   // quanta between status messages (about 23 ms)
const kPrepareEvery = 4;  // quanta between steps of rendering ahead for seeks
const kFall = 0.97;       // meters fall by this per call (48 dB in about half a second)
const kChannels = 16;

// One song in the instance: its playback, where it ends, whether it loops,
// and what a script asks of it at given output frames.
class Deck {
  constructor(M, song, script = []) {
    this.M = M;
    this.id = song.id ?? null;
    this.length = song.length || 0;
    this.playing = !!song.playing;
    this.loop = !!song.loop;
    this.ended = false;
    this.prepared = 0;
    this.frame = 0;        // output frames this deck has been asked for
    this.firstFrame = -1;  // the output frame of its first sample
    this.script = script;  // [{at, seek} | {at, mute}], in frame order
    const bytes = new Uint8Array(song.bytes);
    const at = M._malloc(bytes.length);
    M.HEAPU8.set(bytes, at);
    this.player = M._vzPlayerOpen(at, bytes.length);
    M._free(at);
  }

  close() {
    if (this.player) this.M._vzPlayerClose(this.player);
    this.player = 0;
  }

  mute(mask) {
    if (this.player) this.M._vzPlayerMute(this.player, mask >>> 0);
  }

  position() {
    return this.player ? this.M._vzPlayerPosition(this.player) : 0;
  }

  seekTo(sample) {
    if (!this.player) return;
    if (this.length > 0) sample = Math.min(sample, this.length);
    this.M._vzPlayerSeek(this.player, sample);
    this.ended = this.length > 0 && sample >= this.length;
  }

  // Renders `count` samples into left and right from `offset`.
  renderInto(left, right, offset, count) {
    const M = this.M;
    M._vzPlayerRender(this.player, count);
    const heap = M.HEAPF32;
    let i = M._vzPlayerBuffer(this.player) >> 2;
    for (let k = offset; k < offset + count; ++k) {
      left[k] = heap[i++];
      right[k] = heap[i++];
    }
  }

  // Fills `n` output frames (silence where the song does not play); true
  // when the song ended in them.
  fill(left, right, n) {
    let done = 0;
    let ended = false;
    while (this.player && this.playing && done < n) {
      // A scripted seek or mute falls due within this call.
      const next = this.script.length ? this.script[0].at - (this.frame + done) : Infinity;
      if (next <= 0) {
        const e = this.script.shift();
        if (e.seek !== undefined) this.seekTo(e.seek);
        else this.mute(e.mute);
        continue;
      }
      let count = Math.min(n - done, next);
      if (this.length > 0) {
        const rest = this.length - this.position();
        if (rest <= 0) {
          if (this.loop) {
            this.seekTo(0);
            continue;
          }
          this.playing = false;
          this.ended = true;
          ended = true;
          break;
        }
        count = Math.min(count, rest);
      }
      if (this.firstFrame < 0) this.firstFrame = this.frame + done;
      this.renderInto(left, right, done, count);
      done += count;
    }
    left.fill(0, done);
    if (right !== left) right.fill(0, done);
    this.frame += n;
    return ended;
  }

  // The channels' peaks in the last render: 16 floats.
  peaks() {
    const at = this.M._vzPlayerPeaks(this.player) >> 2;
    return this.M.HEAPF32.subarray(at, at + kChannels);
  }

  // One step of rendering ahead for seeks, up to the end of the song once
  // that is known.
  prepare() {
    if (this.player && (this.length === 0 || this.prepared < this.length)) {
      this.prepared = this.M._vzPlayerPrepare(this.player);
    }
  }
}

// A scripted run: seeks and mutes by output frame.
function scriptOf(seeks = [], mutes = []) {
  return seeks.map((e) => ({ at: e.at, seek: e.to }))
      .concat(mutes.map((e) => ({ at: e.at, mute: e.mask })))
      .sort((a, b) => a.at - b.at);
}

class ViradazProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.quanta = 0;
    this.M = null;
    this.deck = null;
    this.muted = 0;  // channels left out of the mix, bit ch for channel ch + 1
    this.seeks = 0;  // the page's count of seeks when it sent the last one taken
    this.levels = new Float32Array(kChannels);
    this.port.onmessage = (e) => this.onMessage(e.data);
    try {
      this.M = startViradazNow(options.processorOptions.wasmModule);
    } catch (err) {
      this.port.postMessage({ type: 'error', fatal: true, text: String(err && err.message || err) });
      return;
    }
    this.port.postMessage({ type: 'started' });
  }

  load(song) {
    if (this.deck) this.deck.close();
    this.deck = null;
    this.levels.fill(0);
    const deck = new Deck(this.M, song);
    if (!deck.player) {
      this.port.postMessage({ type: 'error', song: deck.id, text: 'the playback could not be opened' });
      return;
    }
    deck.mute(this.muted);
    this.deck = deck;
  }

  // A whole render of a module as a new song would play it, in quanta as
  // the output asks for them.
  renderJob(m) {
    const deck = new Deck(this.M, { bytes: m.bytes, length: m.length, loop: m.loop, playing: true },
                          scriptOf(m.seeks, m.mutes));
    if (!deck.player) {
      this.port.postMessage({ type: 'error', job: m.job, text: 'the playback could not be opened' });
      return;
    }
    const out = new Float32Array(2 * m.samples);
    const left = new Float32Array(kQuantum);
    const right = new Float32Array(kQuantum);
    for (let at = 0; at < m.samples; at += kQuantum) {
      const n = Math.min(kQuantum, m.samples - at);
      deck.fill(left, right, n);
      for (let k = 0; k < n; ++k) {
        out[2 * (at + k)] = left[k];
        out[2 * (at + k) + 1] = right[k];
      }
    }
    const firstFrame = deck.firstFrame;
    deck.close();
    this.port.postMessage({ type: 'rendered', job: m.job, samples: out, firstFrame }, [out.buffer]);
  }

  onMessage(m) {
    if (!this.M) {
      if (m.type === 'render') this.port.postMessage({ type: 'error', job: m.job, text: 'the player did not start' });
      return;
    }
    const deck = this.deck;
    switch (m.type) {
      case 'load':
        this.load(m);
        this.seeks = m.seq;
        break;
      case 'render':
        this.renderJob(m);
        return;
      case 'play':
        if (deck) {
          if (deck.ended) deck.seekTo(0);
          deck.playing = true;
        }
        break;
      case 'pause':
        if (deck) deck.playing = false;
        break;
      case 'seek':
        if (deck) deck.seekTo(Math.max(0, Math.floor(m.sample)));
        this.seeks = m.seq;
        break;
      case 'loop':
        if (deck) deck.loop = !!m.on;
        break;
      case 'length':
        if (deck && m.id === deck.id) deck.length = m.samples;
        break;
      case 'mute':
        this.muted = m.mask >>> 0;
        if (deck) deck.mute(this.muted);
        break;
      case 'close':
        if (deck) deck.close();
        this.deck = null;
        break;
    }
    this.sendStatus();
  }

  sendStatus() {
    const deck = this.deck;
    this.port.postMessage({
      type: 'status',
      song: deck ? deck.id : null,
      position: deck ? deck.position() : 0,
      playing: !!deck && deck.playing,
      ended: !!deck && deck.ended,
      prepared: deck ? deck.prepared : 0,
      levels: this.levels,
      seeks: this.seeks,
    });
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    const deck = this.deck;
    if (deck && deck.playing) {
      if (deck.fill(left, right, left.length)) this.port.postMessage({ type: 'ended', song: deck.id, seeks: this.seeks });
      const peaks = deck.peaks();
      for (let c = 0; c < kChannels; ++c) this.levels[c] = Math.max(this.levels[c] * kFall, peaks[c]);
    } else {
      left.fill(0);
      if (right !== left) right.fill(0);
      for (let c = 0; c < kChannels; ++c) this.levels[c] *= kFall;
    }
    ++this.quanta;
    if (deck && this.quanta % kPrepareEvery === 0) deck.prepare();
    if (deck && this.quanta % kStatusEvery === 0) this.sendStatus();
    return true;
  }
}

registerProcessor('viradaz', ViradazProcessor);
