// The audio worklet: renders the song in real time with the WebAssembly
// build of the player, 128 samples per call, exactly the samples `ktz render`
// writes. The page compiles the WebAssembly module and passes it here (this
// scope cannot fetch); the processor instantiates it for itself.
//
// processorOptions:
//   wasmModule  the compiled WebAssembly.Module of viradaz.wasm
//   bytes       the validated module (ArrayBuffer)
//   length      the song's length in samples when known (the render length
//               of `ktz render`), else 0: the end is then found later
//   playing     start at once (else wait for a "play" message)
//   loop        start over at the end
//   seeks       [{at, to}]: at output frame `at` (counted from the first
//               frame this node renders), seek to sample `to`; for tests
//
// Messages from the page: play, pause, seek {sample}, loop {on},
// length {samples}, mute {mask}. Messages to the page: ready, status
// {position, playing, levels, prepared, ended}, error {text}.
import createViradaz from './viradaz.js';

const kStatusEvery = 8;   // quanta between status messages (about 23 ms)
const kPrepareEvery = 4;  // quanta between steps of rendering ahead for seeks

class ViradazProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.length = o.length || 0;
    this.playing = !!o.playing;
    this.loop = !!o.loop;
    this.seeks = (o.seeks || []).slice().sort((a, b) => a.at - b.at);
    this.frame = 0;  // output frames rendered by this node
    this.quanta = 0;
    this.ended = false;
    this.prepared = 0;
    this.levels = new Float32Array(16);
    this.port.onmessage = (e) => this.onMessage(e.data);
    this.M = null;
    this.player = 0;
    this.firstFrame = -1;  // the output frame of the song's first sample
    // Instantiating a compiled module is synchronous, so the runtime is
    // normally up before this constructor returns and the first call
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
    if (settings.calledRun) this.open(settings, o.bytes);
    else started.then((M) => this.open(M, o.bytes));
  }

  open(M, buffer) {
    if (this.M) return;
    const bytes = new Uint8Array(buffer);
    const at = M._malloc(bytes.length);
    M.HEAPU8.set(bytes, at);
    this.player = M._vzPlayerOpen(at, bytes.length);
    M._free(at);
    if (!this.player) {
      this.port.postMessage({ type: 'error', text: 'the playback could not be opened' });
      return;
    }
    this.M = M;
    this.port.postMessage({ type: 'ready' });
  }

  onMessage(m) {
    switch (m.type) {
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
        this.length = m.samples;
        break;
      case 'mute':
        if (this.M && this.M._vzPlayerMute) this.M._vzPlayerMute(this.player, m.mask >>> 0);
        break;
      case 'close':
        if (this.M && this.player) this.M._vzPlayerClose(this.player);
        this.player = 0;
        this.M = null;
        break;
    }
    this.sendStatus();
  }

  seekTo(sample) {
    if (!this.M) return;
    if (this.length > 0) sample = Math.min(sample, this.length);
    this.M._vzPlayerSeek(this.player, sample);
    this.ended = this.length > 0 && sample >= this.length;
  }

  position() {
    return this.M ? this.M._vzPlayerPosition(this.player) : 0;
  }

  sendStatus() {
    this.port.postMessage({
      type: 'status',
      position: this.position(),
      playing: this.playing,
      ended: this.ended,
      prepared: this.prepared,
      levels: this.levels,
      frame: this.frame,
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
    if (this.M && this.playing) {
      while (done < n) {
        let count = n - done;
        // A scripted seek falls due within this call.
        const next = this.seeks.length ? this.seeks[0].at - (this.frame + done) : Infinity;
        if (next <= 0) {
          this.seekTo(this.seeks.shift().to);
          continue;
        }
        count = Math.min(count, next);
        if (this.length > 0) {
          const left_ = this.length - this.position();
          if (left_ <= 0) {
            if (this.loop) {
              this.seekTo(0);
              continue;
            }
            this.playing = false;
            this.ended = true;
            this.port.postMessage({ type: 'ended' });
            break;
          }
          count = Math.min(count, left_);
        }
        if (this.firstFrame < 0) this.firstFrame = this.frame + done;
        this.renderInto(left, right, done, count);
        done += count;
      }
      const levels = this.M.HEAPF32.subarray(
          this.M._vzPlayerLevels(this.player) >> 2, (this.M._vzPlayerLevels(this.player) >> 2) + 16);
      for (let c = 0; c < 16; ++c) this.levels[c] = Math.max(this.levels[c] * 0.9, levels[c]);
    } else {
      for (let c = 0; c < 16; ++c) this.levels[c] *= 0.9;
    }
    left.fill(0, done);
    if (right !== left) right.fill(0, done);
    this.frame += n;
    ++this.quanta;
    if (this.M && this.quanta % kPrepareEvery === 0 && this.prepared < this.prepareLimit()) {
      this.prepared = this.M._vzPlayerPrepare(this.player);
    }
    if (this.quanta % kStatusEvery === 0) this.sendStatus();
    return true;
  }

  // Rendering ahead stops at the end of the song, once that is known.
  prepareLimit() {
    return this.length > 0 ? this.length : Infinity;
  }
}

registerProcessor('viradaz', ViradazProcessor);
