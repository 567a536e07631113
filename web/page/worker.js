// Whole renders, off the page's thread: the song's length (where `ktz
// render` ends it, player/song_length.h) and the WAV download, both rendered
// by the WebAssembly build exactly as `ktz render` renders them.
//
// Messages in: {id, type: 'init', wasmModule}, {id, type: 'length', bytes},
// {id, type: 'wav', bytes, float}. Out: {id, end, lastEvent, tailLimited}
// or {id, samples, wav} (an ArrayBuffer holding the whole file), or {id,
// error}.
import { startViradaz, takeText, withHeap } from './wasm.js';

let ready = null;

function start(wasmModule) {
  ready = startViradaz(wasmModule);
  ready.catch(() => {});  // each call reports it
}

// A WAV file laid out as `ktz render` writes it: the RIFF header, a fmt
// chunk (16-bit PCM, or 32-bit IEEE float followed by a fact chunk and a
// padding chunk that puts the samples at byte 88) and the interleaved stereo
// samples.
function wavFile(data, samples, float) {
  const bytesPerSample = float ? 4 : 2;
  const dataBytes = samples * 2 * bytesPerSample;
  const header = float ? 88 : 44;
  const out = new ArrayBuffer(header + dataBytes);
  const v = new DataView(out);
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF');
  v.setUint32(4, header - 8 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, float ? 3 : 1, true);
  v.setUint16(22, 2, true);
  v.setUint32(24, 44100, true);
  v.setUint32(28, 44100 * 2 * bytesPerSample, true);
  v.setUint16(32, 2 * bytesPerSample, true);
  v.setUint16(34, 8 * bytesPerSample, true);
  let at = 36;
  if (float) {
    text(36, 'fact');
    v.setUint32(40, 4, true);
    v.setUint32(44, samples, true);
    text(48, 'PAD ');
    v.setUint32(52, 24, true);
    at = 80;
  }
  text(at, 'data');
  v.setUint32(at + 4, dataBytes, true);
  new Uint8Array(out, header).set(data);
  return out;
}

self.onmessage = async (e) => {
  const m = e.data;
  if (m.type === 'init') {
    start(m.wasmModule);
    return;
  }
  try {
    const M = await ready;
    const module = new Uint8Array(m.bytes);
    if (m.type === 'length') {
      const text = withHeap(M, module, (at, size) => takeText(M, M._vzSongLength(at, size)));
      if (!text) throw new Error('the length could not be measured');
      self.postMessage({ id: m.id, ...JSON.parse(text) });
    } else if (m.type === 'wav') {
      const r = withHeap(M, module, (at, size) => M._vzRender(at, size, m.float ? 1 : 0));
      if (!r) throw new Error('the module could not be rendered');
      const samples = M._vzRenderSamples(r);
      const bytes = samples * 2 * (m.float ? 4 : 2);
      const data = M.HEAPU8.subarray(M._vzRenderData(r), M._vzRenderData(r) + bytes);
      const wav = wavFile(data, samples, m.float);
      M._vzRenderFree(r);
      self.postMessage({ id: m.id, samples, wav }, [wav]);
    }
  } catch (err) {
    self.postMessage({ id: m.id, error: String(err && err.message || err) });
  }
};
