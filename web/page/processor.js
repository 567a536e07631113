// The audio worklet: renders the song in real time with the WebAssembly
// build of the player, 128 samples per call, exactly the samples `ktz render`
// writes. The page compiles the WebAssembly module and passes it here (this
// scope cannot fetch); the processor instantiates it once and plays one song
// after another in it.
//
// processorOptions:
//   wasmModule  the compiled WebAssembly.Module of viradaz.wasm
//   song        optional, the song to start with: as the load message below
//   seeks       [{at, to}]: at output frame `at` (counted from the first
//               frame this node renders), seek to sample `to`; for tests
//   mutes       [{at, mask}]: at output frame `at`, mute the channels of
//               `mask`; for tests
//
// Messages from the page:
//   load {id, bytes, length, playing, loop}: plays the validated module
//        `bytes` (an ArrayBuffer) from its first sample; `length` is the
//        song's length in samples (where `ktz render` ends it) when known,
//        else 0 until a length message says it
//   play, pause, seek {sample}, loop {on}, length {id, samples}, mute {mask},
//   close (lets the song go), report (asks for a status)
// Messages to the page: status {song, position, playing, ended, prepared,
// levels (each channel's peak, falling slowly), firstFrame}, ended {song},
// error {song, text}.
import createViradaz from './viradaz.js';

const kStatusEvery = 8;   // quanta between status messages (about 23 ms)
const kPrepareEvery = 4;  // quanta between steps of rendering ahead for seeks
const kFall = 0.97;       // meters fall by this per call (48 dB in about half a second)

class ViradazProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    // What the tests script, in the order of the frames it happens at.
    this.script = (o.seeks || []).map((e) => ({ at: e.at, seek: e.to }))
        .concat((o.mutes || []).map((e) => ({ at: e.at, mute: e.mask })))
        .sort((a, b) => a.at - b.at);
    this.frame = 0;        // output frames rendered by this node
    this.quanta = 0;
    this.firstFrame = -1;  // the output frame of the first song's first sample
    this.M = null;
    this.player = 0;
    this.song = null;
    this.muted = 0;        // channels left out of the mix, bit ch for channel ch + 1
    this.pending = o.song || null;  // a song given before the module is up
    this.reset();
    this.port.onmessage = (e) => this.onMessage(e.data);
    // Instantiating a compiled module is synchronous, so the runtime is
    // normally up before this constructor returns, and the first call
    // already renders the song.
    const settings = {
      locateFile: (file) => file,  // this scope has no URL to resolve it with
      instantiateWasm: (imports, receive) => {
        const instance = new WebAssembly.Instance(o.wasmModule, imports);
        receive(instance, o.wasmModule);
        return instance.exports;
      },
      print: () => {},
      printErr: () => {},
    };
    const started = createViradaz(settings);
    if (settings.calledRun) this.started(settings);
    else started.then((M) => this.started(M));
  }

  reset() {
    this.length = 0;
    this.playing = false;
    this.loop = false;
    this.ended = false;
    this.prepared = 0;
    this.levels = new Float32Array(16);
  }

  started(M) {
    if (this.M) return;
    this.M = M;
    if (this.pending) this.load(this.pending);
    this.pending = null;
  }

  load(song) {
    if (!this.M) {
      this.pending = song;
      return;
    }
    this.close();
    this.reset();
    const M = this.M;
    const bytes = new Uint8Array(song.bytes);
    const at = M._malloc(bytes.length);
    M.HEAPU8.set(bytes, at);
    this.player = M._vzPlayerOpen(at, bytes.length);
    M._free(at);
    this.song = song.id ?? null;
    if (!this.player) {
      this.port.postMessage({ type: 'error', song: this.song, text: 'the playback could not be opened' });
      return;
    }
    this.M._vzPlayerMute(this.player, this.muted);
    this.length = song.length || 0;
    this.playing = !!song.playing;
    this.loop = !!song.loop;
  }

  close() {
    if (this.player) this.M._vzPlayerClose(this.player);
    this.player = 0;
  }

  onMessage(m) {
    switch (m.type) {
      case 'load':
        this.load(m);
        break;
      case 'play':
        if (this.ended) this.seekTo(0);
        this.playing = true;
        break;
      case 'pause':
        this.playing = false;
        break;
      case 'seek':
        this.seekTo(Math.max(0, Math.floor(m.sample)));
        break;
      case 'loop':
        this.loop = !!m.on;
        break;
      case 'length':
        if (m.id === this.song) this.length = m.samples;
        break;
      case 'mute':
        this.muted = m.mask >>> 0;
        if (this.player) this.M._vzPlayerMute(this.player, this.muted);
        break;
      case 'close':
        this.close();
        break;
    }
    this.sendStatus();
  }

  seekTo(sample) {
    if (!this.player) return;
    if (this.length > 0) sample = Math.min(sample, this.length);
    this.M._vzPlayerSeek(this.player, sample);
    this.ended = this.length > 0 && sample >= this.length;
  }

  position() {
    return this.player ? this.M._vzPlayerPosition(this.player) : 0;
  }

  sendStatus() {
    this.port.postMessage({
      type: 'status',
      song: this.song,
      position: this.position(),
      playing: this.playing,
      ended: this.ended,
      prepared: this.prepared,
      levels: this.levels,
      firstFrame: this.firstFrame,
    });
  }

  // Renders `count` samples into the outputs from `offset`.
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

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    const n = left.length;
    let done = 0;
    if (this.player && this.playing) {
      while (done < n) {
        // A scripted seek or mute falls due within this call.
        const next = this.script.length ? this.script[0].at - (this.frame + done) : Infinity;
        if (next <= 0) {
          const e = this.script.shift();
          if (e.seek !== undefined) this.seekTo(e.seek);
          else this.onMessage({ type: 'mute', mask: e.mute });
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
            this.port.postMessage({ type: 'ended', song: this.song });
            break;
          }
          count = Math.min(count, rest);
        }
        if (this.firstFrame < 0) this.firstFrame = this.frame + done;
        this.renderInto(left, right, done, count);
        done += count;
      }
      const at = this.M._vzPlayerPeaks(this.player) >> 2;
      const peaks = this.M.HEAPF32.subarray(at, at + 16);
      for (let c = 0; c < 16; ++c) this.levels[c] = Math.max(this.levels[c] * kFall, peaks[c]);
    } else {
      for (let c = 0; c < 16; ++c) this.levels[c] *= kFall;
    }
    left.fill(0, done);
    if (right !== left) right.fill(0, done);
    this.frame += n;
    ++this.quanta;
    // Rendering ahead for seeks, up to the end of the song once that is known.
    if (this.player && this.quanta % kPrepareEvery === 0 &&
        (this.length === 0 || this.prepared < this.length)) {
      this.prepared = this.M._vzPlayerPrepare(this.player);
    }
    if (this.quanta % kStatusEvery === 0) this.sendStatus();
    return true;
  }
}

registerProcessor('viradaz', ViradazProcessor);
