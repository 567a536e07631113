// The page: opens files through the WebAssembly build of the player (the
// native loader, validator and song reader), plays them in an audio worklet,
// draws the time, the channel meters and the spectrum, and answers the keys
// of `ktz play`.
import { Editor, decodePatch, encodePatch, kInstrumentChannel, layoutJson, patchText, readBank } from './editor.js';
import { field, parse as parseJson, withPatch } from './jsontext.js';
import { Keyboard } from './keyboard.js';
import { Presets } from './presets.js';
import { SongText } from './songtext.js';
import { cString, compileViradaz, startViradaz, takeText, withHeap } from './wasm.js';

const kRate = 44100;
const kSeekStep = 5 * kRate;        // ← →
const kLongSeekStep = 60 * kRate;   // ↑ ↓, Page Up and Page Down on the position slider
const kSeekRun = 400;               // ms: seek keys pressed this close add up
const kVolumeStep = 5;              // percent, + −
const kMaxVolume = 200;             // percent
const kChannels = 16;
const kChannelKeys = '123456789abcdefg';
const kMaxTail = 30 * kRate;        // `ktz render` ends a song at most this long after its last event

const $ = (id) => document.getElementById(id);

const state = {
  wasmModule: null,
  M: null,             // the page's own instance: loading and facts
  worker: null,        // whole renders
  workerCalls: new Map(),
  workerNext: 1,
  ctx: null,           // AudioContext at 44100 Hz
  fade: null,          // pause and resume fades
  gain: null,          // the volume
  pauseTimer: 0,
  analyser: null,
  audio: null,         // the promise of the playback node, or of why there is none
  node: null,          // the playback's AudioWorkletNode, once it has started
  nodeCalls: new Map(),  // whole renders asked of the node, by job
  nodeNext: 1,
  song: null,          // {id, name, title, bytes, info, infoText, notes, length}
  songs: 0,            // songs loaded so far, for their ids
  status: { position: 0, playing: false, ended: false, prepared: 0, levels: new Float32Array(16) },
  loop: false,
  volume: 100,
  muted: 0,
  solo: 0,
  soloArmed: false,    // the next channel key solos
  soloMode: false,     // the channel buttons solo instead of muting
  lastSeek: { at: -Infinity, target: 0 },
  seeks: 0,            // seeks sent to the worklet
  liveActive: false,   // the editor's instrument sounds
  liveLevels: new Float32Array(16),
  midiLog: [],         // the last channel messages sent to the instrument
  lengths: new Map(),  // measured lengths by song version id
  loads: 0,
};

// ---- the WebAssembly module -------------------------------------------------

async function startWasm() {
  state.wasmModule = await compileViradaz();
  state.M = await startViradaz(state.wasmModule, { printErr: (text) => console.warn(text) });
  state.worker = new Worker('worker.js', { type: 'module' });
  state.worker.onmessage = (e) => {
    const call = state.workerCalls.get(e.data.id);
    state.workerCalls.delete(e.data.id);
    if (!call) return;
    if (e.data.error) call.reject(new Error(e.data.error));
    else call.resolve(e.data);
  };
  state.worker.postMessage({ type: 'init', wasmModule: state.wasmModule });
}

function workerCall(message) {
  const id = state.workerNext++;
  return new Promise((resolve, reject) => {
    state.workerCalls.set(id, { resolve, reject });
    state.worker.postMessage({ id, ...message, bytes: message.bytes.slice(0) });
  });
}

// ---- opening files ------------------------------------------------------------

const isSong = (name) => /\.json$/i.test(name);
const baseName = (path) => path.split('/').filter(Boolean).pop() || 'file';

// The file to play among those given: a module, a MIDI file or a song; a
// bank given with a song is only read by it.
function mainFile(files) {
  const playable = files.filter((f) => !/(^|\/)bank[^/]*\.json$/i.test(f.name) || files.length === 1);
  return playable.find((f) => !isSong(f.name)) || playable.find((f) => /\.song\.json$/i.test(f.name)) ||
         playable[0] || files[0];
}

// The bank files a song names, as relative paths (banks at absolute paths
// or outside the song's folder cannot come from the page).
function banksOf(data) {
  try {
    const doc = JSON.parse(new TextDecoder().decode(data));
    if (!Array.isArray(doc.banks)) return [];
    return doc.banks.filter((b) => typeof b === 'string' && b && !b.startsWith('/') &&
                                   !b.split('/').includes('..'));
  } catch {
    return [];  // the song reader says what is wrong with it
  }
}

// A song's title, for the heading (the module has no place for it).
function titleOf(data) {
  try {
    const doc = JSON.parse(new TextDecoder().decode(data));
    return typeof doc.title === 'string' ? doc.title : '';
  } catch {
    return '';
  }
}

function writeTree(M, dir, path, data) {
  const parts = path.split('/').filter(Boolean);
  let at = dir;
  for (const part of parts.slice(0, -1)) {
    at += '/' + part;
    if (!M.FS.analyzePath(at).exists) M.FS.mkdir(at);
  }
  M.FS.writeFile(`${dir}/${parts.join('/')}`, data);
}

function removeTree(M, path) {
  const node = M.FS.analyzePath(path);
  if (!node.exists) return;
  if (M.FS.isDir(node.object.mode)) {
    for (const entry of M.FS.readdir(path)) {
      if (entry !== '.' && entry !== '..') removeTree(M, `${path}/${entry}`);
    }
    M.FS.rmdir(path);
  } else {
    M.FS.unlink(path);
  }
}

// Reads files ([{name, data: ArrayBuffer}], `main` among them) as `ktz`
// would: {bytes, info, infoText, notes} of the module they make, or {error}.
function buildFiles(files, main) {
  const M = state.M;
  const dir = `/in${++state.loads}`;
  M.FS.mkdir(dir);
  const notes = [];
  try {
    try {
      for (const f of files) writeTree(M, dir, f.name, new Uint8Array(f.data));
    } catch (err) {
      // Out of memory, most likely: the file is far larger than any module.
      return { error: `${baseName(main.name)}: cannot be held in the page (${err.message || err})` };
    }
    if (isSong(main.name)) {
      for (const bank of banksOf(main.data)) {
        if (!M.FS.analyzePath(`${dir}/${bank}`).exists && baseName(bank) === 'bank.json') {
          writeTree(M, dir, bank, new TextEncoder().encode(M.UTF8ToString(M._vzBuiltinBank())));
          notes.push(`${bank}: the bundled bank (examples/bank.json)`);
        }
      }
    }
    const path = cString(M, `${dir}/${main.name}`);
    const name = cString(M, baseName(main.name));
    const loaded = M._vzLoad(path, name);
    M._free(path);
    M._free(name);
    const error = M.UTF8ToString(M._vzLoadedError(loaded));
    const warnings = M.UTF8ToString(M._vzLoadedNotes(loaded)).split('\n').filter(Boolean);
    if (error) {
      M._vzLoadedFree(loaded);
      return { error };
    }
    const at = M._vzLoadedBytes(loaded);
    const built = {
      bytes: M.HEAPU8.slice(at, at + M._vzLoadedSize(loaded)).buffer,
      info: JSON.parse(M.UTF8ToString(M._vzLoadedInfoJson(loaded))),
      infoText: M.UTF8ToString(M._vzLoadedInfoText(loaded)),
      notes: warnings.concat(notes),
    };
    M._vzLoadedFree(loaded);
    return built;
  } finally {
    removeTree(M, dir);
  }
}

// Opens files ([{name, data: ArrayBuffer}]): the native loader reads them
// from the in-memory file system. A refused file leaves the song that plays
// as it is. Returns true when a new song was loaded.
async function openFiles(files) {
  if (!files.length) return false;
  await ready;
  const main = mainFile(files);
  const built = buildFiles(files, main);
  if (built.error) {
    showMessage(built.error);
    return false;
  }
  const song = {
    name: baseName(main.name),
    title: isSong(main.name) ? titleOf(main.data) : '',
    ...built,
    length: 0,
    files,                 // what it was built from, for building it again
    main: main.name,
    text: isSong(main.name) ? new TextDecoder().decode(main.data) : null,
  };
  showMessage('');
  try {
    await startSong(song);
  } catch (err) {
    showMessage(`${song.name}: ${err.message}`);
    return false;
  }
  return true;
}

// Opens a file beside the page (or anywhere the page may fetch from), with
// the banks a song names beside it.
async function openUrl(url) {
  const where = new URL(url, location.href);
  const name = decodeURIComponent(baseName(where.pathname));
  const get = async (u, label) => {
    let response;
    try {
      response = await fetch(u);
    } catch (err) {
      throw new Error(`${label}: cannot fetch it (${err.message})`);
    }
    if (!response.ok) throw new Error(`${label}: cannot fetch it (HTTP ${response.status})`);
    return response.arrayBuffer();
  };
  try {
    const files = [{ name, data: await get(where, name) }];
    if (isSong(name)) {
      for (const bank of banksOf(files[0].data)) {
        try {
          files.push({ name: bank, data: await get(new URL(bank, where), bank) });
        } catch {
          // left to the song reader, which names the bank it cannot read
        }
      }
    }
    return await openFiles(files);
  } catch (err) {
    showMessage(err.message);
    return false;
  }
}

async function openFileList(list) {
  const files = [];
  for (const file of list) files.push({ name: file.name, data: await file.arrayBuffer() });
  return openFiles(files);
}


function showMessage(text) {
  const m = $('message');
  m.textContent = text;
  m.hidden = !text;
}

// ---- playing ------------------------------------------------------------------

const kInsecure = 'playing needs a secure page: browsers run audio worklets only on pages ' +
                  'served over HTTPS or from localhost (docs/web.md); the facts and the WAV ' +
                  'downloads work here';

// The playback node, started on first use: resolves to the node once its
// processor has started the player, rejects with the reason it cannot.
function audio() {
  if (!state.audio) {
    state.audio = startAudio(state.wasmModule);
    state.audio.catch(() => {});  // the callers say why
  }
  return state.audio;
}

async function startAudio(wasmModule) {
  if (!window.isSecureContext || !window.AudioWorkletNode) throw new Error(kInsecure);
  const ctx = new AudioContext({ sampleRate: kRate, latencyHint: 'playback' });
  state.ctx = ctx;
  state.fade = ctx.createGain();
  state.gain = ctx.createGain();
  state.fade.connect(state.gain);
  state.analyser = ctx.createAnalyser();
  state.analyser.fftSize = 4096;
  state.analyser.smoothingTimeConstant = 0.75;
  state.gain.connect(state.analyser);
  state.analyser.connect(ctx.destination);
  setVolume(state.volume);
  await ctx.audioWorklet.addModule('processor.js');
  // Output 0 is the song (faded by pause and resume), output 1 the
  // editor's instrument.
  const node = new AudioWorkletNode(ctx, 'viradaz', {
    numberOfInputs: 0,
    numberOfOutputs: 2,
    outputChannelCount: [2, 2],
    processorOptions: { wasmModule },
  });
  await new Promise((resolve, reject) => {
    node.onprocessorerror = () => reject(new Error('the audio worklet failed'));
    node.port.onmessage = (e) => {
      if (e.data.type === 'started') resolve();
      else if (e.data.type === 'error' && e.data.fatal) reject(new Error(e.data.text));
    };
  }).catch((err) => {
    ctx.close();
    throw new Error(`the player could not start in the audio worklet: ${err.message}`);
  });
  node.port.onmessage = (e) => onNodeMessage(e.data);
  node.onprocessorerror = () => {
    showMessage('The audio worklet failed: reload the page to play again');
    state.status.playing = false;
    showTransport();
  };
  node.connect(state.fade, 0);
  node.connect(state.gain, 1);
  state.node = node;
  syncInstrument();
  return node;
}

// Starts the audio again, with another compiled module when one is given
// (tests give one that cannot start); the song, if any, is loaded again.
async function restartAudio(wasmModule = state.wasmModule) {
  if (state.ctx && state.ctx.state !== 'closed') await state.ctx.close();
  state.ctx = null;
  state.node = null;
  state.audio = startAudio(wasmModule);
  state.audio.catch(() => {});
  const song = state.song;
  if (song) await connectSong(song);
  else await state.audio.catch((err) => showMessage(`The player could not start: ${err.message}`));
  if (state.node) showMessage('');
  return !!state.node;
}

async function startSong(song) {
  song.id = ++state.songs;
  state.song = song;
  state.status = { position: 0, playing: false, ended: false, prepared: 0, levels: new Float32Array(16) };
  if (song.text == null) exportText(song);
  showSong(song);
  measureLength(song);
  songText.set(song.text);
  $('save-song').disabled = $('save-module').disabled = false;
  editor.setSong(songChannels(song));
  presets.refresh();
  await connectSong(song);
}

// A module or a MIDI file as a song's text, as `ktz export` writes it (with
// the bundled bank), so that it too can be edited as text.
function exportText(song) {
  const M = state.M;
  const text = withHeap(M, new Uint8Array(song.bytes), (at, n) => takeText(M, M._vzExportSong(at, n)));
  if (!text) return;
  song.text = text;
  song.files = [];
  song.main = song.name.replace(/(\.song)?\.(json|ktz|midi?)$/i, '') + '.song.json';
}

// The song's length, the one `ktz info` and every other program show: the
// audible end of `ktz render`'s render, measured by rendering in the worker.
function measureLength(song, version = { id: song.id, bytes: song.bytes }) {
  workerCall({ type: 'length', bytes: version.bytes }).then((r) => {
    state.lengths.set(version.id, r);
    if (state.node) state.node.port.postMessage({ type: 'length', id: version.id, samples: r.end });
    if (state.song !== song || song.id !== version.id) return;  // an earlier or a coming version
    song.length = r.end;
    song.tailLimited = r.tailLimited;
    const M = state.M;
    song.infoText = withHeap(M, new Uint8Array(song.bytes),
                             (at, n) => takeText(M, M._vzInfoText(at, n, r.end, r.tailLimited ? 1 : 0)));
    showFacts(song);
    showLength();
    redraw();
  }, (err) => showMessage(`${song.name}: ${err.message}`));
}

// Song length as ktz info writes it, m:ss.mmm.
function duration(samples) {
  return takeText(state.M, state.M._vzDuration(samples));
}

// Loads the song into the playback node and plays it; without a node, says why.
async function connectSong(song) {
  let node;
  try {
    node = await audio();
  } catch (err) {
    if (state.song === song) {
      state.status.playing = false;
      showMessage(`${song.name}: ${err.message}`);
      showTransport();
    }
    return;
  }
  if (state.song !== song) return;
  const bytes = song.bytes.slice(0);
  node.port.postMessage({ type: 'load', id: song.id, bytes, length: song.length, playing: false, loop: state.loop, seq: state.seeks },
                        [bytes]);
  sendMute();
  syncInstrument();
  showTransport();
  // Not waited for: without a click on the page the browser may hold the
  // sound back until the play button is pressed.
  play();
}

function onNodeMessage(m) {
  if (m.type === 'error' && m.fatal) {
    showMessage(`The player stopped: ${m.text}; reload the page to play again`);
    state.status.playing = false;
    showTransport();
    return;
  }
  if (m.job !== undefined) {
    const call = state.nodeCalls.get(m.job);
    state.nodeCalls.delete(m.job);
    if (call && m.type === 'error') call.reject(new Error(m.text));
    else if (call) call.resolve(m);
    return;
  }
  if (m.type === 'status') {
    state.liveActive = m.live;
    if (!m.preview && presets) presets.stopped();
    if (m.liveLevels) state.liveLevels = m.liveLevels;
    if (m.live) redraw();
    else if (!state.status.playing) rest();
  }
  if (m.type === 'replaced') {
    tookOver(m.id);
    return;
  }
  if (m.type === 'songPatch') return;
  const song = state.song;
  if (!song || m.song !== song.id) return;  // about a song played before
  if (m.type === 'status') {
    // Whether the song plays is the page's to say (a pause reaches the
    // worklet only after its fade), unless the song has ended.
    const playing = state.status.playing && !m.ended;
    const before = state.status;
    state.status = { ...m, playing, levels: playing ? m.levels : new Float32Array(kChannels) };
    // A status sent before the worklet took the last seek: the position
    // and the end are the seek's.
    if (m.seeks !== state.seeks) {
      state.status.position = before.position;
      state.status.ended = before.ended;
    }
    redraw();
  } else if (m.type === 'ended' && m.seeks === state.seeks) {
    state.status.playing = false;
    state.status.ended = true;
    state.status.levels = new Float32Array(kChannels);
    rest();
    redraw();
  } else if (m.type === 'error') {
    showMessage(`${song.name}: ${m.text}`);
  }
  showTransport();
}

// Pause and resume fade the sound out and in over a few milliseconds (the
// song itself goes on from where it stopped, without a gap): the worklet
// stops once the fade is out, and the audio thread sleeps.
const kFade = 0.004;        // seconds, time constant of the fade
const kFadeOutMs = 30;      // the worklet pauses this long after the key

function fadeTo(value) {
  const t = state.ctx.currentTime;
  state.fade.gain.cancelScheduledValues(t);
  state.fade.gain.setValueAtTime(state.fade.gain.value, t);
  state.fade.gain.setTargetAtTime(value, t, kFade);
}

// Nothing sounds: the audio thread is suspended until the next play.
function rest() {
  if (state.ctx && state.ctx.state === 'running' && !state.status.playing && !state.liveActive) state.ctx.suspend();
}

async function play() {
  if (!state.song || !state.node) return;
  clearTimeout(state.pauseTimer);
  state.node.port.postMessage({ type: 'play' });
  state.status.playing = true;
  state.status.ended = false;
  showTransport();
  fadeTo(1);
  redraw();
  await state.ctx.resume();
}

function pause() {
  if (!state.song || !state.node) return;
  state.status.playing = false;
  showTransport();
  fadeTo(0);
  clearTimeout(state.pauseTimer);
  state.pauseTimer = setTimeout(() => {
    state.node.port.postMessage({ type: 'pause' });
    state.status.levels = new Float32Array(kChannels);
    rest();
    redraw();
  }, kFadeOutMs);
}

function togglePlay() {
  if (state.status.playing) pause();
  else play();
}

// The song's length for seeking: the measured one, else as far as `ktz
// render` could go on after the last event.
function seekLength() {
  const song = state.song;
  if (!song) return 0;
  return song.length || song.info.lastEventSamples + kMaxTail;
}

function seekTo(sample) {
  if (!state.song || !state.node) return;
  const target = Math.max(0, Math.min(Math.round(sample), seekLength()));
  state.node.port.postMessage({ type: 'seek', sample: target, seq: ++state.seeks });
  state.status.position = target;
  state.status.ended = false;
  state.lastSeek = { at: performance.now(), target };
  showTransport();
  redraw();
}

function seekBy(step) {
  const now = performance.now();
  const from = now - state.lastSeek.at < kSeekRun ? state.lastSeek.target : heardPosition();
  seekTo(from + step);
}

// Back to the first sample; a paused song stays paused, as in ktz play.
function restart() {
  seekTo(0);
}

function setLoop(on) {
  state.loop = on;
  if (state.node) state.node.port.postMessage({ type: 'loop', on });
  showTransport();
}

function setVolume(percent) {
  state.volume = Math.max(0, Math.min(kMaxVolume, percent));
  if (state.gain) state.gain.gain.setTargetAtTime(state.volume / 100, state.ctx.currentTime, kFade);
  $('volume').value = state.volume;
  $('volume').setAttribute('aria-valuetext', `${state.volume}%`);
  $('volume-value').textContent = `${state.volume}%`;
}

function muteMask() {
  return (state.muted | (state.solo ? ~state.solo : 0)) & 0xffff;
}

function sendMute() {
  if (state.node) state.node.port.postMessage({ type: 'mute', mask: muteMask() });
  showMeters();
}

function toggleMute(channel) {
  state.muted ^= 1 << channel;
  sendMute();
}

function toggleSolo(channel) {
  state.solo ^= 1 << channel;
  sendMute();
}

function setSoloMode(on) {
  state.soloMode = on;
  $('solo-mode').setAttribute('aria-pressed', String(on));
  showMeters();
}

async function download(float) {
  const song = state.song;
  if (!song) return;
  const button = $(float ? 'download-float' : 'download');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'rendering…';
  try {
    const r = await workerCall({ type: 'wav', bytes: song.bytes, float });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([r.wav], { type: 'audio/wav' }));
    a.download = song.name.replace(/(\.song)?\.(json|ktz|midi?)$/i, '') + (float ? '-float.wav' : '.wav');
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } catch (err) {
    showMessage(`${song.name}: ${err.message}`);
  } finally {
    button.textContent = label;
    button.disabled = !state.song;
  }
}

// ---- showing --------------------------------------------------------------------

// A time as the player's clock shows it, m:ss.t, the tenths cut off as
// `ktz play` cuts them.
function formatTime(samples) {
  const tenths = Math.floor((Math.max(0, samples) * 10) / kRate);
  const m = Math.floor(tenths / 600);
  const s = tenths - 600 * m;
  return `${m}:${String(Math.floor(s / 10)).padStart(2, '0')}.${s % 10}`;
}

// The sample being heard: what the worklet has rendered, less what the
// output still holds.
function heardPosition() {
  const s = state.status;
  if (!state.ctx || !s.playing) return s.position;
  const latency = (state.ctx.outputLatency || 0) + (state.ctx.baseLatency || 0);
  return Math.max(0, s.position - Math.round(latency * kRate));
}

function fact(list, name, value) {
  const dt = document.createElement('dt');
  dt.textContent = name;
  const dd = document.createElement('dd');
  dd.textContent = value;
  list.append(dt, dd);
}

function showSong(song) {
  $('title').textContent = song.title || song.name;
  $('file-name').textContent = song.title ? song.name : '';
  showFacts(song);
  for (const id of ['download', 'download-float']) $(id).disabled = false;
  buildMeters(song.info);
  showLength();
  showTransport();
  redraw();
}

// The facts of `ktz info`.
function showFacts(song) {
  const info = song.info;
  const list = $('facts-list');
  list.replaceChildren();
  const bpm = (x) => (Math.round(x * 1000) / 1000).toString();
  fact(list, 'file size', `${info.fileSize} bytes`);
  fact(list, 'time division', `${info.timeDivision} ticks per quarter`);
  fact(list, 'tempo', info.tempoRangeBpm[0] === info.tempoRangeBpm[1]
      ? `${bpm(info.firstTempoBpm)} BPM`
      : `${bpm(info.tempoRangeBpm[0])} to ${bpm(info.tempoRangeBpm[1])} BPM`);
  if (info.timeSignatures.length) {
    fact(list, 'time signature', info.timeSignatures.slice(0, 4)
        .map((t) => `${t.numerator}/${t.denominator}`).join(', ') + (info.timeSignatures.length > 4 ? ', …' : ''));
  }
  fact(list, 'length', song.length
      ? `${duration(song.length)} (${song.length} samples)${song.tailLimited ? ', cut 30 s after the last event' : ''}`
      : 'measuring…');
  fact(list, 'last event', `${duration(info.lastEventSamples)} (tick ${info.lastEventTick}, sample ${info.lastEventSamples})`);
  const used = info.channels.map((c, i) => (c.noteOns ? i + 1 : 0)).filter(Boolean);
  fact(list, 'channels', used.length ? used.join(' ') : 'none');
  fact(list, 'notes', String(info.channels.reduce((n, c) => n + c.noteOns, 0)));
  fact(list, 'programs used', info.programsUsed.join(' '));
  fact(list, 'patch map', `${info.patchMapEntries} entries`);
  fact(list, 'tempo events', String(info.tempoEvents));
  $('info-text').textContent = song.infoText;
  const notes = $('notes');
  notes.textContent = song.notes.join('\n');
  notes.hidden = !song.notes.length;
}

function showLength() {
  const song = state.song;
  $('length').textContent = !song ? '–' : song.length ? formatTime(song.length) : '…';
  $('length').title = song && !song.length ? 'measuring the length' : 'the length: where the sound ends';
  $('last-event').textContent = song ? `last event ${formatTime(song.info.lastEventSamples)}` : '';
  $('progress').setAttribute('aria-valuemax', String(seekLength()));
}

function showTransport() {
  const playing = state.status.playing;
  const playable = !!(state.song && state.node);
  for (const id of ['play', 'restart', 'loop']) $(id).disabled = !playable;
  $('play').textContent = playing ? '❚❚' : '▶';
  $('play').setAttribute('aria-label', playing ? 'Pause' : 'Play');
  $('loop').setAttribute('aria-pressed', String(state.loop));
}

function buildMeters(info) {
  const meters = $('meters');
  meters.replaceChildren();
  for (let c = 0; c < kChannels; ++c) {
    const m = document.createElement('button');
    m.type = 'button';
    m.className = 'meter';
    m.dataset.channel = String(c);
    if (!info || !info.channels[c].noteOns) m.classList.add('unused');
    m.innerHTML = `<span class="well" aria-hidden="true"><span class="bar"></span></span>` +
                  `<span class="label" aria-hidden="true">${c + 1}</span>` +
                  `<span class="key" aria-hidden="true">${kChannelKeys[c]}</span>`;
    m.addEventListener('click', () => (state.soloMode ? toggleSolo(c) : toggleMute(c)));
    meters.append(m);
  }
  showMeters();
}

// Each channel is a toggle button: "Mute channel N", pressed while muted,
// or in solo mode "Solo channel N", pressed while soloed.
function showMeters() {
  const mask = muteMask();
  for (const m of $('meters').children) {
    const c = Number(m.dataset.channel);
    const muted = (mask & (1 << c)) !== 0;
    const solo = (state.solo & (1 << c)) !== 0;
    m.classList.toggle('muted', muted);
    m.classList.toggle('solo', solo);
    const unused = m.classList.contains('unused') ? ', no notes' : '';
    m.setAttribute('aria-label', state.soloMode ? `Solo channel ${c + 1}${unused}` : `Mute channel ${c + 1}${unused}`);
    m.setAttribute('aria-pressed', String(state.soloMode ? solo : muted));
    m.title = `channel ${c + 1}${muted ? ' (muted)' : ''}${solo ? ' (solo)' : ''}: key ${kChannelKeys[c]} mutes, ` +
              `s then ${kChannelKeys[c]} solos`;
  }
}

// A meter's height in percent for a peak: -48 dB to 0 dB, as ktz play's.
function meterHeight(peak) {
  if (!(peak > 0)) return 0;
  const db = Math.max(-48, Math.min(0, 20 * Math.log10(peak)));
  return Math.round(((db + 48) / 48) * 100);
}

// The drawing runs only while something on screen changes: while the song
// plays, and once after anything else changes it (a seek, a pause, a song).
// The browser itself holds it back while the page is hidden.
let drawPending = false;
function redraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(draw);
}

let spectrum = null;
let waveform = null;

function draw() {
  drawPending = false;
  const song = state.song;
  const position = song ? heardPosition() : 0;
  $('time').textContent = formatTime(position);
  const length = seekLength();
  $('progress-fill').style.width = length ? `${Math.min(100, (100 * position) / length)}%` : '0';
  $('progress-prepared').style.width = length ? `${Math.min(100, (100 * state.status.prepared) / length)}%` : '0';
  $('progress').setAttribute('aria-valuenow', String(Math.round(position)));
  $('progress').setAttribute('aria-valuetext', formatTime(position));
  const levels = state.status.levels;
  const bars = $('meters').querySelectorAll('.bar');
  bars.forEach((bar, c) => { bar.style.height = `${meterHeight(levels[c] || 0)}%`; });
  drawScope();
  const live = Math.max(0, ...state.liveLevels);
  $('live-bar').style.width = `${meterHeight(live)}%`;
  if (state.status.playing || state.liveActive) redraw();
}

function drawScope() {
  const canvas = $('scope');
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const g = canvas.getContext('2d');
  g.fillStyle = '#0d1116';
  g.fillRect(0, 0, width, height);
  g.strokeStyle = '#1f2731';
  g.lineWidth = 1;
  for (const f of [100, 1000, 10000]) {
    const x = Math.round(width * Math.log(f / 30) / Math.log(20000 / 30)) + 0.5;
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(x, height);
    g.stroke();
  }
  if (!state.analyser || !(state.song && state.status.playing || state.liveActive)) return;
  const a = state.analyser;
  if (!spectrum) {
    spectrum = new Float32Array(a.frequencyBinCount);
    waveform = new Float32Array(a.fftSize);
  }
  a.getFloatFrequencyData(spectrum);
  a.getFloatTimeDomainData(waveform);
  // The spectrum: bars on a logarithmic frequency scale, 30 Hz to 20 kHz,
  // -100 to 0 dB.
  const bands = 120;
  const binHz = kRate / a.fftSize;
  const barWidth = width / bands;
  for (let b = 0; b < bands; ++b) {
    const lo = 30 * Math.pow(20000 / 30, b / bands);
    const hi = 30 * Math.pow(20000 / 30, (b + 1) / bands);
    let peak = -Infinity;
    for (let k = Math.floor(lo / binHz); k <= Math.ceil(hi / binHz) && k < spectrum.length; ++k) {
      peak = Math.max(peak, spectrum[k]);
    }
    const v = Math.max(0, Math.min(1, (peak + 100) / 100));
    const h = v * height;
    g.fillStyle = `hsl(${165 - 120 * v}, 60%, ${35 + 25 * v}%)`;
    g.fillRect(b * barWidth + 1, height - h, Math.max(1, barWidth - 2), h);
  }
  // The waveform over it.
  g.strokeStyle = 'rgba(227, 179, 65, 0.85)';
  g.lineWidth = Math.max(1, ratio);
  g.beginPath();
  const step = waveform.length / width;
  for (let x = 0; x < width; ++x) {
    const y = height / 2 - waveform[Math.floor(x * step)] * (height / 2);
    if (x === 0) g.moveTo(x, y);
    else g.lineTo(x, y);
  }
  g.stroke();
}

// ---- input ----------------------------------------------------------------------

const isTextField = (t) => t instanceof HTMLTextAreaElement || t.isContentEditable ||
    (t instanceof HTMLInputElement && !['range', 'button', 'checkbox', 'radio', 'file'].includes(t.type));

// Keys on the focused position slider, as sliders answer them.
function onSliderKey(e) {
  switch (e.key) {
    case 'ArrowLeft': case 'ArrowDown': seekBy(-kSeekStep); break;
    case 'ArrowRight': case 'ArrowUp': seekBy(kSeekStep); break;
    case 'PageDown': seekBy(-kLongSeekStep); break;
    case 'PageUp': seekBy(kLongSeekStep); break;
    case 'Home': seekTo(0); break;
    case 'End': seekTo(seekLength()); break;
    default: return false;
  }
  return true;
}

function onKey(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.target.closest && e.target.closest('#panel-patch') &&
      !isTextField(e.target)) {
    const key = e.key.toLowerCase();
    if (key === 'z' && !e.shiftKey) editor.stepHistory(editor.undo, editor.redo);
    else if (key === 'z' || key === 'y') editor.stepHistory(editor.redo, editor.undo);
    else return;
    e.preventDefault();
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
  const help = $('help');
  if (help.open) {
    // Escape closes it as any dialog; ? as it opened it.
    if (e.key === '?') {
      help.close();
      e.preventDefault();
    }
    return;
  }
  const t = e.target;
  if (isTextField(t) || t.closest && t.closest('[data-keys="piano"]')) return;
  // A focused control keeps the keys it answers: a slider its arrows,
  // Home, End and pages, a button Enter and space.
  if ((t instanceof HTMLInputElement && t.type === 'range' || t instanceof HTMLSelectElement) &&
      ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'].includes(e.key)) return;
  if (t instanceof HTMLInputElement && t.type === 'checkbox' && e.key === ' ') return;
  if (t instanceof HTMLSelectElement && (e.key === ' ' || e.key === 'Enter')) return;
  if (t.getAttribute && t.getAttribute('role') === 'tab' &&
      ['ArrowLeft', 'ArrowRight', 'Home', 'End', ' ', 'Enter'].includes(e.key)) return;
  if ((t instanceof HTMLButtonElement || t instanceof HTMLAnchorElement || t instanceof HTMLElement && t.tagName === 'SUMMARY') &&
      (e.key === ' ' || e.key === 'Enter')) return;
  if (t === $('progress') && onSliderKey(e)) {
    e.preventDefault();
    return;
  }
  const key = e.key;
  if (state.soloArmed) {
    state.soloArmed = false;
    const c = kChannelKeys.indexOf(key.toLowerCase());
    if (c >= 0 && key.length === 1) toggleSolo(c);
    e.preventDefault();
    return;
  }
  let handled = true;
  switch (key) {
    case ' ': togglePlay(); break;
    case 'ArrowLeft': seekBy(-kSeekStep); break;
    case 'ArrowRight': seekBy(kSeekStep); break;
    case 'ArrowUp': seekBy(-kLongSeekStep); break;
    case 'ArrowDown': seekBy(kLongSeekStep); break;
    case 'Home': case '0': restart(); break;
    case 'l': case 'L': setLoop(!state.loop); break;
    case '+': case '=': setVolume(state.volume + kVolumeStep); break;
    case '-': case '_': setVolume(state.volume - kVolumeStep); break;
    case 's': case 'S': state.soloArmed = true; break;
    case '?': help.showModal(); break;
    default: {
      const c = kChannelKeys.indexOf(key.toLowerCase());
      if (c >= 0 && key.length === 1) toggleMute(c);
      else handled = false;
    }
  }
  if (handled) e.preventDefault();
}

function wire() {
  const input = $('file-input');
  $('open').addEventListener('click', () => input.click());
  input.addEventListener('change', (e) => {
    openFileList([...e.target.files]);
    e.target.value = '';
  });
  for (const a of document.querySelectorAll('a[data-example]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      history.replaceState(null, '', a.getAttribute('href'));
      openUrl(new URL(a.href).searchParams.get('file'));
    });
  }
  const help = $('help');
  const buttons = {
    play: togglePlay,
    restart,
    loop: () => setLoop(!state.loop),
    download: () => download(false),
    'download-float': () => download(true),
    'help-button': () => help.showModal(),
    'help-close': () => help.close(),
    'solo-mode': () => setSoloMode(!state.soloMode),
  };
  for (const [id, action] of Object.entries(buttons)) $(id).addEventListener('click', action);
  // A click on the backdrop lands on the dialog itself, outside its box.
  help.addEventListener('click', (e) => {
    const r = help.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (e.target === help && !inside) help.close();
  });
  $('volume').addEventListener('input', (e) => setVolume(Number(e.target.value)));

  const progress = $('progress');
  let dragging = false;
  const seekAt = (e) => {
    const box = progress.getBoundingClientRect();
    seekTo(((e.clientX - box.left) / box.width) * seekLength());
  };
  progress.addEventListener('pointerdown', (e) => {
    dragging = true;
    progress.setPointerCapture(e.pointerId);
    seekAt(e);
  });
  progress.addEventListener('pointermove', (e) => { if (dragging) seekAt(e); });
  progress.addEventListener('pointerup', () => { dragging = false; });
  progress.addEventListener('pointercancel', () => { dragging = false; });

  document.addEventListener('keydown', onKey);
  window.addEventListener('resize', redraw);

  const overlay = $('drop-overlay');
  let depth = 0;
  document.addEventListener('dragenter', (e) => { e.preventDefault(); overlay.hidden = ++depth <= 0; });
  document.addEventListener('dragleave', () => { overlay.hidden = --depth <= 0; });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    overlay.hidden = true;
    openFileList([...e.dataTransfer.files]);
  });
  buildMeters(null);
  redraw();
}

// ---- the workbench: patch editor, instrument, song text ---------------------------

let editor = null;
let keyboard = null;
let songText = null;
let presets = null;

// Plays the demo of bank k's patch i (as edited, if it was): the module in
// which it plays its category's phrase, beside the song. True when it plays.
function playDemo(k, i) {
  const M = state.M;
  const bank = editor.banks[k];
  const patch = bank.patches[i];
  const edited = bank.edited.get(patch.name);
  const bytes = edited ? encodePatch(edited) : new Uint8Array(0);
  const texts = [JSON.stringify(bank.raw), bank.name, patch.name].map((t) => cString(M, t));
  const loaded = withHeap(M, bytes, (at, n) => M._vzDemoModule(texts[0], texts[1], texts[2], at, n));
  for (const t of texts) M._free(t);
  const error = M.UTF8ToString(M._vzLoadedError(loaded));
  if (error) {
    M._vzLoadedFree(loaded);
    showMessage(error);
    return false;
  }
  const from = M._vzLoadedBytes(loaded);
  const demo = M.HEAPU8.slice(from, from + M._vzLoadedSize(loaded)).buffer;
  const info = JSON.parse(M.UTF8ToString(M._vzLoadedInfoJson(loaded)));
  M._vzLoadedFree(loaded);
  state.lastDemo = demo.slice(0);
  audio().then((node) => {
    if (state.ctx.state !== 'running') state.ctx.resume();
    // Played to a little past its last note, for the release.
    node.port.postMessage({ type: 'preview', bytes: demo, length: info.lastEventSamples + 2 * kRate }, [demo]);
    state.liveActive = true;
    redraw();
  }, (err) => showMessage(err.message));
  return true;
}

function startWorkbench() {
  const M = state.M;
  state.params = JSON.parse(M.UTF8ToString(M._vzParamTable()));
  state.bundled = readBank(M, M.UTF8ToString(M._vzBuiltinBank()), 'bank.json');
  state.bundled.label = 'the bundled bank';
  editor = new Editor({
    M,
    params: state.params,
    instrument: (message) => { if (state.node) state.node.port.postMessage(message); },
    songPatch: songPatchEdited,
    download: downloadText,
  }, $('panel-patch'));
  editor.addBank(state.bundled);
  editor.choose('bank:0:0');
  keyboard = new Keyboard($('panel-patch'), (status, d1, d2, frame) => sendMidi(status | kInstrumentChannel, d1, d2, frame));
  songText = new SongText($('panel-song'), rebuildSong);
  presets = new Presets($('panel-presets'), {
    banks: () => editor.banks,
    play: playDemo,
    stop: () => state.node && state.node.port.postMessage({ type: 'preview', bytes: null }),
    open: (k, i) => {
      editor.choose(`bank:${k}:${i}`);
      $('tab-patch').click();
    },
    songChannels: () => editor.songSources,
    toChannel: (k, i, channel) => {
      const index = editor.songSources.findIndex((c) => c.channel === channel);
      if (index < 0) return;
      editor.choose(`song:${index}`);
      editor.replaceWith(editor.banks[k].edited.get(editor.banks[k].patches[i].name) || editor.banks[k].patches[i]);
      $('tab-patch').click();
    },
  });
  presets.refresh();

  $('patch-source').addEventListener('change', (e) => editor.choose(e.target.value));
  $('undo').addEventListener('click', () => editor.stepHistory(editor.undo, editor.redo));
  $('redo').addEventListener('click', () => editor.stepHistory(editor.redo, editor.undo));
  $('compare').addEventListener('click', () => editor.setComparing(!editor.comparing));
  $('save-patch').addEventListener('click', () => editor.savePatch());
  $('save-bank').addEventListener('click', () => editor.saveBank());
  const bankInput = $('bank-input');
  $('load-bank').addEventListener('click', () => bankInput.click());
  bankInput.addEventListener('change', async (e) => {
    for (const f of e.target.files) await loadBank(f.name, await f.text());
    e.target.value = '';
  });
  $('midi').addEventListener('click', async () => {
    if (!navigator.requestMIDIAccess) {
      $('midi-status').textContent = 'MIDI: this browser has no Web MIDI';
      return;
    }
    try {
      useMidi(await navigator.requestMIDIAccess());
    } catch (err) {
      $('midi-status').textContent = `MIDI: ${err.message}`;
    }
  });
  $('save-song').addEventListener('click', () => state.song && downloadText(state.song.main.split('/').pop(), songText.text));
  $('save-module').addEventListener('click', () => state.song && downloadBytes(
      state.song.name.replace(/(\.song)?\.(json|ktz|midi?)$/i, '') + '.ktz', state.song.bytes));
  wireTabs();
}

// The workbench's tabs: arrows move between them, as tabs do.
function wireTabs() {
  const tabs = [...document.querySelectorAll('#workbench [role="tab"]')];
  const select = (tab, focus) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      $(t.getAttribute('aria-controls')).hidden = !on;
    }
    if (focus) tab.focus();
  };
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (e) => {
      const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      select(tabs[(to + tabs.length) % tabs.length], true);
    });
  });
}

async function loadBank(name, text) {
  try {
    const bank = readBank(state.M, text, name);
    editor.addBank(bank, true);
    presets.refresh();
    showMessage('');
    return true;
  } catch (err) {
    showMessage(err.message);
    return false;
  }
}

// What the instrument needs to play as the editor sounds: the patch being
// edited on its channel, and the song's master settings.
function syncInstrument() {
  if (!state.node) return;
  const bytes = state.song ? state.song.bytes.slice(0) : null;
  state.node.port.postMessage({ type: 'liveMaster', bytes });
  if (editor && editor.patch) {
    state.node.port.postMessage({ type: 'livePatch', channel: kInstrumentChannel, bytes: encodePatch(editor.current()).buffer });
  }
}

// A channel message for the instrument, at output frame `frame` of the
// context (undefined: at once). The audio starts on the first one.
async function sendMidi(status, data1, data2, frame) {
  state.midiLog.push([status, data1, data2]);
  if (state.midiLog.length > 64) state.midiLog.shift();
  let node = state.node;
  if (!node) {
    try {
      node = await audio();
      syncInstrument();
    } catch (err) {
      showMessage(err.message);
      return;
    }
  }
  if (state.ctx.state !== 'running') state.ctx.resume();
  node.port.postMessage({ type: 'midi', status, data1, data2, frame });
  state.liveActive = true;
  redraw();
}

// Time stamps of MIDI messages (the page's clock) as output frames, a
// little ahead so that notes keep their spacing.
function midiFrame(timeStamp) {
  const ctx = state.ctx;
  if (!ctx || ctx.state !== 'running') return undefined;
  const t = ctx.getOutputTimestamp();
  const heard = t.contextTime + (timeStamp - t.performanceTime) / 1000;
  const ahead = (ctx.outputLatency || 0) + (ctx.baseLatency || 0) + 0.01;
  return Math.round((heard + ahead) * kRate);
}

function useMidi(access) {
  return keyboard.useMidi(access, midiFrame);
}

// The patch of program `program` in module bytes.
function modulePatch(bytes, program, name) {
  const M = state.M;
  const text = withHeap(M, new Uint8Array(bytes), (at, n) => takeText(M, M._vzModulePatch(at, n, program)));
  return text ? decodePatch(name, JSON.parse(text).bytes) : null;
}

// The song's channels with notes, each with the patch of the first program
// it plays and that patch's name in the song's text.
function songChannels(song) {
  const names = new Map();
  try {
    const doc = JSON.parse(song.text);
    for (const c of doc.channels || []) {
      if (Number.isInteger(c.channel) && typeof c.patch === 'string' && !names.has(c.channel - 1)) names.set(c.channel - 1, c.patch);
    }
  } catch {
    // no text, or not JSON: the programs name them
  }
  const out = [];
  song.info.channels.forEach((c, channel) => {
    if (!c.noteOns) return;
    const program = c.programs.length ? c.programs[0] : 0;
    const name = names.get(channel) || `program ${program}`;
    const patch = modulePatch(song.bytes, program, name);
    if (patch) out.push({ channel, program, name, patch });
  });
  return out;
}

// The banks a song's text can draw its patches from: its bank files, and
// the bundled bank for "bank.json".
function songBanks(song) {
  if (song.banks) return song.banks;
  song.banks = [];
  for (const f of song.files || []) {
    if (f.name === song.main) continue;
    try {
      song.banks.push(readBank(state.M, new TextDecoder().decode(f.data), f.name));
    } catch {
      // the song reader says what is wrong with it
    }
  }
  song.banks.push(state.bundled);
  return song.banks;
}

// The song form of a song's patch edited in the editor: the song's own
// patch object (its notes kept) or, for a bank patch, a patch that names it
// as its base with only what differs.
function songPatchText(song, name, patch) {
  const M = state.M;
  let existing = null;
  try {
    const patches = field(parseJson(song.text), 'patches');
    const node = patches && patches.items && patches.items.find((p) => field(p, 'name')?.value === name);
    if (node) existing = JSON.parse(song.text.slice(node.start, node.end));
  } catch {
    return null;
  }
  const bankPatch = (n) => songBanks(song).map((b) => b.patches.find((p) => p.name === n)).find(Boolean);
  if (existing) {
    // Against its base where that is a bank's patch, as it was written.
    const base = typeof existing.base === 'string' ? bankPatch(existing.base) : null;
    const out = JSON.parse(patchText(M, { ...patch, name }, base));
    for (const k of ['program', 'description', 'comment', 'keys']) if (existing[k] !== undefined) out[k] = existing[k];
    return layoutJson(M, JSON.stringify(out));
  }
  return patchText(M, { ...patch, name }, bankPatch(name) || null);
}

let songPatchTimer = 0;

// A patch of the song changed in the editor: heard at once in place, and
// written into the song's text, which is built again and takes over from
// where the song is.
function songPatchEdited(source, patch, committed) {
  if (state.node) {
    state.node.port.postMessage({ type: 'songPatch', program: source.program, bytes: encodePatch(patch).buffer });
  }
  if (!committed) return;
  clearTimeout(songPatchTimer);
  songPatchTimer = setTimeout(() => {
    const song = state.song;
    if (!song || song.text == null) return;
    const text = songPatchText(song, source.name, patch);
    if (!text) return;
    const next = withPatch(song.text, source.name, text);
    songText.replace(next);
    songText.rebuild();
  }, 250);
}

// Builds the song's text again; null when it built (and takes over where
// the song plays), else the error.
async function rebuildSong(text) {
  const song = state.song;
  if (!song) return 'no song loaded';
  const data = new TextEncoder().encode(text).buffer;
  const files = (song.files || []).filter((f) => f.name !== song.main).concat([{ name: song.main, data }]);
  const built = buildFiles(files, files[files.length - 1]);
  if (built.error) return built.error;
  song.text = text;
  song.files = files;
  song.banks = null;
  replaceSong(song, built);
  return null;
}

// A rebuilt song takes the place of the one playing, from the same sample.
function replaceSong(song, built) {
  const id = ++state.songs;
  song.pending = { id, ...built };
  measureLength(song, song.pending);
  if (!state.node) {
    tookOver(id);
    return;
  }
  const known = state.lengths.get(id);
  state.node.port.postMessage({ type: 'replace', id, bytes: built.bytes.slice(0), length: known ? known.end : 0 });
}

function tookOver(id) {
  const song = state.song;
  if (!song || !song.pending || song.pending.id !== id) return;
  const { bytes, info, infoText, notes } = song.pending;
  song.pending = null;
  Object.assign(song, { id, bytes, info, infoText, notes });
  const length = state.lengths.get(id);
  song.length = length ? length.end : 0;
  song.tailLimited = length ? length.tailLimited : false;
  showFacts(song);
  showLength();
  for (const m of $('meters').children) m.classList.toggle('unused', !info.channels[Number(m.dataset.channel)].noteOns);
  showMeters();
  editor.updateSong(songChannels(song));
  presets.refresh();
  syncInstrument();
}

function downloadBytes(name, data, type = 'application/octet-stream') {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([data], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function downloadText(name, text) {
  downloadBytes(name, text, 'application/json');
}

// ---- renders for tests and tools ----------------------------------------------

async function digestChunks(interleaved, chunkSamples) {
  const out = [];
  for (let at = 0; at < interleaved.length; at += 2 * chunkSamples) {
    const part = interleaved.subarray(at, Math.min(interleaved.length, at + 2 * chunkSamples));
    const hash = await crypto.subtle.digest('SHA-256', part);
    out.push([...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join(''));
  }
  return out;
}

// Renders `samples` samples of the loaded song as the playback node plays
// it, in its processor (the page's one player, which every render reuses):
// {samples, firstFrame, chunks} with the SHA-256 of each `chunk` samples of
// the interleaved float output.
async function renderOffline(options) {
  const song = state.song;
  if (!song) throw new Error('no song loaded');
  return renderModule(song.bytes, { ...options, length: options.length ?? song.length });
}

async function renderModule(module, { samples, seeks = [], mutes = [], loop = false, length = 0, chunk = kRate }) {
  if (!module) throw new Error('nothing to render');
  const node = await audio();
  const job = state.nodeNext++;
  const bytes = module.slice(0);
  const r = await new Promise((resolve, reject) => {
    state.nodeCalls.set(job, { resolve, reject });
    node.port.postMessage({ type: 'render', job, bytes, samples, length, loop, seeks, mutes }, [bytes]);
  });
  return { samples, firstFrame: r.firstFrame, chunks: await digestChunks(r.samples, chunk) };
}

// Renders `samples` samples of a new instrument with the editor's patch on
// its channel (and the song's master settings, when a song is loaded)
// playing `events` ([{at, status, data1, data2}], status without the
// channel), in the same processor as the instrument the editor plays.
async function renderLive({ samples, events = [], chunk = kRate }) {
  const node = await audio();
  const job = state.nodeNext++;
  const channel = kInstrumentChannel;
  const r = await new Promise((resolve, reject) => {
    state.nodeCalls.set(job, { resolve, reject });
    node.port.postMessage({
      type: 'renderLive', job, samples,
      patches: [{ channel, bytes: encodePatch(editor.current()).buffer }],
      master: state.song ? state.song.bytes.slice(0) : null,
      events: events.map((e) => ({ ...e, status: e.status | channel })),
    });
  });
  return { samples, chunks: await digestChunks(r.samples, chunk) };
}

// ---- start ------------------------------------------------------------------------

const ready = startWasm().then(() => startWorkbench());

window.viradaz = {
  ready,
  openUrl,
  openFiles,
  renderOffline,
  restartAudio: (wasmModule) => ready.then(() => restartAudio(wasmModule)),
  renderLive,
  patchParams: () => state.params.patch.map((p) => p.name),
  // The last demo played, rendered as renderOffline renders the song.
  renderDemo: (options) => renderModule(state.lastDemo, options),
  useMidi: (access) => ready.then(() => useMidi(access)),
  loadBank: (name, text) => ready.then(() => loadBank(name, text)),
  editor: () => editor && {
    source: editor.sourceValue(), channel: editor.channel, comparing: editor.comparing,
    undo: editor.undo.length, redo: editor.redo.length,
    patch: editor.patch && Array.from(encodePatch(editor.patch)),
    stored: editor.stored && Array.from(encodePatch(editor.stored)),
  },
  songText: () => songText && { text: songText.text, error: songText.error.hidden ? '' : songText.error.textContent,
    errorLine: songText.errorAt, state: songText.state.textContent },
  state: () => ({
    song: state.song && {
      name: state.song.name, title: state.song.title, length: state.song.length,
      bytes: state.song.bytes.byteLength, info: state.song.info,
    },
    position: state.status.position,
    heard: heardPosition(),
    playing: state.status.playing,
    ended: state.status.ended,
    prepared: state.status.prepared,
    loop: state.loop,
    volume: state.volume,
    muted: muteMask(),
    levels: Array.from(state.status.levels || []),
    message: $('message').hidden ? '' : $('message').textContent,
    audio: state.ctx ? state.ctx.state : 'none',
    drawing: drawPending,
    live: state.liveActive,
    liveLevels: Array.from(state.liveLevels),
    midi: state.midiLog.slice(),
    songId: state.song ? state.song.id : 0,
  }),
};

wire();
ready.then(() => {
  document.querySelector('.brand').title = `viradaz ${state.M.UTF8ToString(state.M._vzVersion())}`;
  const file = new URLSearchParams(location.search).get('file');
  if (file) openUrl(file);
}, (err) => showMessage(`The player could not start: ${err.message}`));
