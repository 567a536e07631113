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
//   replace {id, bytes, length}: the song rebuilt: the playing song goes on
//        while the new one is rendered up to where it plays, then the new
//        one takes over at that sample (answered by replaced {id, from})
//   songPatch {program, bytes}: puts a patch (engine form) in place of the
//        playing song's program `program` (answered by songPatch {applied})
// The patch editor's instrument, on the node's second output:
//   livePatch {channel, bytes}, liveMaster {bytes (a module, or none)},
//   liveRestart, midi {status, data1, data2, frame} (at output frame
//   `frame` of the context, or at once)
//   preview {bytes, length} (bytes null: stop): plays a module once beside
//        the song, on the second output (a preset's demo)
//   renderLive {job, patches [{channel, bytes}], master, samples, events
//        [{at, status, data1, data2}]}: renders a new instrument with those
//        patches and master settings playing the events at their samples,
//        as the instrument plays what it is sent; answered as render is
// Messages to the page: started (the player is up), status {song, position,
// playing, ended, prepared, levels (each channel's peak, falling slowly),
// seeks (the seq of the last seek taken), live (the instrument sounds),
// liveLevels, preview (a demo plays)}, ended {song, seeks}, error {song, text} (error {fatal, text}
// when the player could not start: nothing plays then).
import { startViradazNow, withHeap } from './wasm.js';

const kQuantum = 128;     // samples per process call
const kStatusEvery = 8;   // quanta between status messages (about 23 ms)
const kPrepareEvery = 4;  // quanta between steps of rendering ahead for seeks
const kFall = 0.97;       // meters fall by this per call (48 dB in about half a second)
const kChannels = 16;
const kRate = 44100;
const kSilent = 0.5 / 32768;  // below this a sample is 0 in 16 bits
const kCatchUp = 2048;        // samples a rebuilt song renders per call to catch up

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
    this.player = withHeap(M, new Uint8Array(song.bytes), (at, n) => M._vzPlayerOpen(at, n));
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

  // Where prepare has rendered to.
  ahead() {
    return this.player ? this.M._vzPlayerAhead(this.player) : 0;
  }

  // One step of rendering ahead for seeks, up to the end of the song once
  // that is known.
  prepare() {
    if (this.player && (this.length === 0 || this.prepared < this.length)) {
      this.prepared = this.M._vzPlayerPrepare(this.player);
    }
  }
}

// The patch editor's instrument: it renders while notes are played on it
// and until its sound has died away (a second of 16-bit silence with no key
// held); resting, its engine stands still. One that is `steady` renders
// every sample from its start, as a module plays, so that its control
// frames fall where a module's do.
class Instrument {
  constructor(M, steady = false) {
    this.M = M;
    this.live = M._vzLiveOpen();
    this.steady = steady;
    this.active = steady;
    this.held = new Set();  // channel * 128 + key of the keys held
    this.quiet = 0;         // samples of silence since the last sound
    this.levels = new Float32Array(kChannels);
  }

  close() {
    if (this.live) this.M._vzLiveClose(this.live);
    this.live = 0;
  }

  withBytes(bytes, f) {
    return withHeap(this.M, new Uint8Array(bytes), f);
  }

  setPatch(channel, bytes) {
    return this.withBytes(bytes, (at, n) => this.M._vzLiveSetPatch(this.live, channel, at, n));
  }

  setMaster(bytes) {
    this.withBytes(bytes || new ArrayBuffer(0), (at, n) => this.M._vzLiveSetMaster(this.live, at, n));
  }

  restart() {
    this.M._vzLiveRestart(this.live);
    this.held.clear();
    this.active = this.steady;
    this.levels.fill(0);
  }

  event(offset, status, data1, data2) {
    const kind = status & 0xf0;
    const id = (status & 15) * 128 + data1;
    if (kind === 0x90 && data2 > 0) this.held.add(id);
    else if (kind === 0x80 || kind === 0x90) this.held.delete(id);
    else if (kind === 0xb0 && (data1 === 120 || data1 === 123)) {
      // All notes off: released as note-offs, for the keys held.
      for (const h of this.held) {
        if (h >> 7 === (status & 15)) this.M._vzLiveEvent(this.live, offset, 0x80 | (h >> 7), h & 127, 0);
      }
      for (const h of [...this.held]) if (h >> 7 === (status & 15)) this.held.delete(h);
      return;
    }
    this.M._vzLiveEvent(this.live, Math.max(0, offset), status, data1, data2);
    this.active = true;
    this.quiet = 0;
  }

  fill(left, right, n) {
    if (!this.active) {
      left.fill(0);
      right.fill(0);
      for (let c = 0; c < kChannels; ++c) this.levels[c] *= kFall;
      return;
    }
    const M = this.M;
    M._vzLiveRender(this.live, n);
    const heap = M.HEAPF32;
    let i = M._vzLiveBuffer(this.live) >> 2;
    let loud = false;
    for (let k = 0; k < n; ++k) {
      const l = heap[i++];
      const r = heap[i++];
      left[k] = l;
      right[k] = r;
      if (Math.abs(l) >= kSilent || Math.abs(r) >= kSilent) loud = true;
    }
    const at = M._vzLivePeaks(this.live) >> 2;
    for (let c = 0; c < kChannels; ++c) this.levels[c] = Math.max(this.levels[c] * kFall, heap[at + c]);
    this.quiet = loud ? 0 : this.quiet + n;
    if (this.quiet >= kRate && this.held.size === 0 && !this.steady) this.active = false;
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
    this.pending = null;     // a rebuilt song on its way to take over
    this.instrument = null;
    this.preview = null;     // a demo playing beside the song
    this.previewLeft = new Float32Array(kQuantum);
    this.previewRight = new Float32Array(kQuantum);
    this.port.onmessage = (e) => this.onMessage(e.data);
    try {
      this.M = startViradazNow(options.processorOptions.wasmModule);
      this.instrument = new Instrument(this.M);
      if (!this.instrument.live) throw new Error('not enough memory for the instrument');
    } catch (err) {
      this.M = null;
      this.port.postMessage({ type: 'error', fatal: true, text: String(err && err.message || err) });
      return;
    }
    this.port.postMessage({ type: 'started' });
  }

  // The rebuilt song takes the place of the playing one from the sample it
  // has reached, with its state (playing, loop, mutes).
  takeOver() {
    const next = this.pending;
    const deck = this.deck;
    this.pending = null;
    next.playing = deck.playing;
    next.loop = deck.loop;
    next.frame = deck.frame;
    next.firstFrame = deck.firstFrame;
    next.ended = deck.ended;
    next.mute(this.muted);
    deck.close();
    this.deck = next;
    this.port.postMessage({ type: 'replaced', id: next.id, from: next.position() });
  }

  // One step of the rebuilt song towards the playing one: snapshots up to
  // about a second before where it plays, a seek to the last of them, then
  // rendering on (unheard) until it is at the same sample, so that the
  // take-over itself costs no more than a call. A paused song is caught up
  // at once.
  stepPending(now) {
    const next = this.pending;
    if (!this.deck) {
      this.deck = next;
      this.pending = null;
      return;
    }
    const target = this.deck.position();
    if (now) {
      next.seekTo(target);
      this.takeOver();
      return;
    }
    if (!next.caughtUp) {
      if (next.prepared + kRate < target) {
        const ahead = next.ahead();
        next.prepare();
        if (next.ahead() > ahead) return;  // more to come
      }
      next.seekTo(Math.min(next.prepared, target));
      next.caughtUp = true;
      return;
    }
    const gap = target - next.position();
    if (gap < 0 || gap > 2 * kRate) {
      next.caughtUp = false;  // the playing song was moved: again from the snapshots
      return;
    }
    if (gap > 0) this.M._vzPlayerRender(next.player, Math.min(gap, kCatchUp));
    if (next.position() === target) this.takeOver();
  }

  load(song) {
    if (this.deck) this.deck.close();
    if (this.pending) this.pending.close();
    this.deck = null;
    this.pending = null;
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

  // A whole render of a new instrument playing scripted events, in quanta
  // as the output asks for them, each event at its sample.
  renderLiveJob(m) {
    const instrument = new Instrument(this.M, true);
    if (!instrument.live) {
      this.port.postMessage({ type: 'error', job: m.job, text: 'not enough memory for the instrument' });
      return;
    }
    for (const p of m.patches || []) instrument.setPatch(p.channel, p.bytes);
    instrument.setMaster(m.master);
    instrument.restart();
    const events = (m.events || []).slice().sort((a, b) => a.at - b.at);
    const out = new Float32Array(2 * m.samples);
    const left = new Float32Array(kQuantum);
    const right = new Float32Array(kQuantum);
    let e = 0;
    for (let at = 0; at < m.samples; at += kQuantum) {
      const n = Math.min(kQuantum, m.samples - at);
      for (; e < events.length && events[e].at < at + n; ++e) {
        const v = events[e];
        instrument.event(v.at - at, v.status, v.data1, v.data2 ?? 0);
      }
      instrument.fill(left, right, n);
      for (let k = 0; k < n; ++k) {
        out[2 * (at + k)] = left[k];
        out[2 * (at + k) + 1] = right[k];
      }
    }
    instrument.close();
    this.port.postMessage({ type: 'rendered', job: m.job, samples: out, firstFrame: 0 }, [out.buffer]);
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
      case 'renderLive':
        this.renderLiveJob(m);
        return;
      case 'replace': {
        if (this.pending) this.pending.close();
        const next = new Deck(this.M, { id: m.id, bytes: m.bytes, length: m.length });
        if (!next.player) {
          this.pending = null;
          this.port.postMessage({ type: 'error', song: m.id, text: 'the playback could not be opened' });
          return;
        }
        this.pending = next;
        if (!deck || !deck.playing) this.stepPending(true);
        break;
      }
      case 'songPatch': {
        // The song that plays and the one on its way to take over (built
        // from an earlier text) both sound the edit until the song is built
        // with it.
        const put = (d) => (d ? this.instrument.withBytes(m.bytes, (at, n) => this.M._vzPlayerSetPatch(d.player, m.program, at, n)) : 0);
        const applied = put(deck);
        put(this.pending);
        this.port.postMessage({ type: 'songPatch', applied: !!applied });
        return;
      }
      case 'preview': {
        if (this.preview) this.preview.close();
        this.preview = null;
        if (m.bytes) {
          const demo = new Deck(this.M, { bytes: m.bytes, length: m.length, playing: true });
          if (demo.player) this.preview = demo;
        }
        this.sendStatus();
        return;
      }
      case 'livePatch':
        this.instrument.setPatch(m.channel, m.bytes);
        return;
      case 'liveMaster':
        this.instrument.setMaster(m.bytes);
        this.instrument.restart();
        return;
      case 'liveRestart':
        this.instrument.restart();
        return;
      case 'midi':
        this.instrument.event(m.frame === undefined ? 0 : m.frame - currentFrame, m.status, m.data1, m.data2 ?? 0);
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
        if (this.pending && m.id === this.pending.id) this.pending.length = m.samples;
        break;
      case 'mute':
        this.muted = m.mask >>> 0;
        if (deck) deck.mute(this.muted);
        break;
      case 'close':
        if (deck) deck.close();
        if (this.pending) this.pending.close();
        this.deck = null;
        this.pending = null;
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
      live: !!this.instrument && this.instrument.active || !!this.preview,
      preview: !!this.preview,
      liveLevels: this.instrument ? this.instrument.levels : null,
    });
  }

  process(inputs, outputs) {
    if (!this.M) return true;
    try {
      return this.run(outputs);
    } catch (err) {
      // Said once, and the processor stops: the page shows it.
      this.port.postMessage({ type: 'error', fatal: true, text: `the audio worklet failed: ${err && err.stack || err}` });
      this.M = null;
      return false;
    }
  }

  run(outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    if (outputs[1]) {
      const live = outputs[1];
      const l = live[0];
      const r = live[1] || live[0];
      const wasActive = this.instrument.active;
      this.instrument.fill(l, r, l.length);
      if (wasActive && !this.instrument.active) this.sendStatus();
      if (this.preview) {
        const pl = this.previewLeft;
        const pr = this.previewRight;
        const ended = this.preview.fill(pl, pr, l.length);
        for (let k = 0; k < l.length; ++k) {
          l[k] += pl[k];
          if (r !== l) r[k] += pr[k];
        }
        const peaks = this.preview.peaks();
        for (let c = 0; c < kChannels; ++c) this.instrument.levels[c] = Math.max(this.instrument.levels[c], peaks[c]);
        if (ended) {
          this.preview.close();
          this.preview = null;
          this.sendStatus();
        }
      }
    }
    if (this.pending) this.stepPending(false);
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
    if (deck && !this.pending && this.quanta % kPrepareEvery === 0) deck.prepare();
    if ((deck || this.instrument.active || this.preview) && this.quanta % kStatusEvery === 0) this.sendStatus();
    return true;
  }
}

registerProcessor('viradaz', ViradazProcessor);
