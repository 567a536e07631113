// The one place that loads the WebAssembly build: the page fetches and
// compiles it once, and hands the compiled module to its worker and its
// audio worklet, which instantiate it (the worklet cannot fetch). Which file
// is loaded is decided here only.
import createViradaz from './viradaz.js';

// viradaz-simd.wasm, whose engine runs its four-lane code, where the browser
// has SIMD128; viradaz.wasm, the reference path, elsewhere or with simd=0 in
// the page's address. One runtime, viradaz.js, runs either.
const kSimdProbe = new Uint8Array([  // a function returning v128.const 0
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 22, 1, 20, 0, 253, 12,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11,
]);
const kSimdRefused = globalThis.location !== undefined &&
    new URLSearchParams(globalThis.location.search).get('simd') === '0';
export const kWasmFile = !kSimdRefused && WebAssembly.validate(kSimdProbe) ? 'viradaz-simd.wasm'
                                                                            : 'viradaz.wasm';

// Fetches and compiles the page's WebAssembly module.
export async function compileViradaz() {
  const response = await fetch(kWasmFile);
  if (!response.ok) throw new Error(`${kWasmFile}: HTTP ${response.status}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

// An instance of the runtime around a compiled module, resolved when it is
// up, rejected when the module cannot be instantiated. Messages of the
// runtime go to `printErr` (default: dropped).
export function startViradaz(wasmModule, { printErr = () => {} } = {}) {
  return new Promise((resolve, reject) => {
    createViradaz({
      instantiateWasm: (imports, receive) => {
        WebAssembly.instantiate(wasmModule, imports)
            .then((instance) => receive(instance, wasmModule))
            .catch(reject);
        return {};
      },
      locateFile: (file) => file,
      print: () => {},
      printErr,
    }).then(resolve, reject);
  });
}

// The same, synchronously, for the audio worklet, whose first call should
// already render: instantiating a compiled module needs no waiting, so the
// runtime is up when this returns. Throws, with the runtime's reason, when
// the module cannot be instantiated.
export function startViradazNow(wasmModule) {
  const said = [];
  const settings = {
    instantiateWasm: (imports, receive) => {
      const instance = new WebAssembly.Instance(wasmModule, imports);
      receive(instance, wasmModule);
      return instance.exports;
    },
    locateFile: (file) => file,  // this scope has no URL to resolve it with
    print: () => {},
    printErr: (text) => said.push(text),
  };
  createViradaz(settings).catch((err) => said.push(String(err && err.message || err)));
  if (!settings.calledRun) {
    throw new Error(said.join('; ').replace(/^Module\.instantiateWasm callback failed with error: /, '') ||
                    'the runtime did not start');
  }
  return settings;
}

// ---- the module's memory ------------------------------------------------------

// Calls f(address, length) with `bytes` copied into the module's memory,
// freed again when f returns.
export function withHeap(M, bytes, f) {
  const at = M._malloc(Math.max(1, bytes.length));
  M.HEAPU8.set(bytes, at);
  try {
    return f(at, bytes.length);
  } finally {
    M._free(at);
  }
}

// A C string in the module's memory; free it with M._free.
export function cString(M, text) {
  const bytes = new TextEncoder().encode(text);
  const at = M._malloc(bytes.length + 1);
  M.HEAPU8.set(bytes, at);
  M.HEAPU8[at + bytes.length] = 0;
  return at;
}

// The string of a Text the module returned, which this frees.
export function takeText(M, t) {
  const s = M.UTF8ToString(M._vzText(t));
  M._vzTextFree(t);
  return s;
}
