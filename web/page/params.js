// How the patch editor shows each parameter: the groups the synthesizer is
// built of, in its order, and each value in the units of docs/parameters.md
// (the names, kinds, value names and defaults come from the WebAssembly
// build, which has the song format's own table).
//
// Where docs/parameters.md gives a table of values (cutoff in Hz, times),
// values between its rows are interpolated on a logarithmic scale, and the
// figure is shown as approximate as the table is.

// [byte, value] rows of the tables in docs/parameters.md.
const kCutoffHz = [[0, 14], [16, 33], [32, 78], [48, 184], [64, 439], [80, 1040], [96, 2490],
  [104, 3840], [112, 5950], [120, 9270], [128, 14700]];
const kAttackSeconds = [[0, 0.0058], [16, 0.017], [32, 0.041], [48, 0.1], [64, 0.27], [80, 0.69],
  [96, 1.8], [112, 4.6], [127, 11], [128, 11.6]];
const kFallSeconds = [[1, 0.004], [16, 0.07], [32, 0.2], [48, 0.5], [64, 1.3], [72, 2], [80, 3],
  [88, 4.7], [96, 7], [104, 11], [112, 17], [127, 39], [128, 41]];
const kLfoHz = [[0, 0.084], [16, 0.2], [24, 0.31], [32, 0.48], [48, 1.1], [64, 2.7], [72, 4.2],
  [80, 6.4], [96, 15], [112, 36], [127, 82], [128, 85]];
const kSweepHz = [[0, 0.02], [32, 0.11], [64, 0.63], [96, 3.6], [128, 20]];
const kThresholdDb = [[0, -42], [32, -27], [64, -12], [80, -4.5], [86, -1.7], [90, 0], [128, 18]];
const kCompAttackMs = [[1, 0.02], [32, 0.2], [64, 1.4], [96, 12], [128, 93]];
const kCompReleaseMs = [[1, 0.5], [64, 6], [80, 23], [96, 93], [128, 1500]];
const kReverbSeconds = [[1, 0.05], [15, 0.4], [31, 1.5], [40, 2.5], [48, 3.5], [56, 4.8], [63, 6],
  [80, 10], [127, 24], [128, 24.2]];

// The value at `x` of a table, geometrically between its rows (linearly
// where a row is not positive).
function lookup(table, x) {
  if (x <= table[0][0]) return table[0][1];
  for (let i = 1; i < table.length; ++i) {
    const [x1, y1] = table[i];
    if (x <= x1) {
      const [x0, y0] = table[i - 1];
      const t = (x - x0) / (x1 - x0);
      return y0 > 0 && y1 > 0 ? y0 * Math.pow(y1 / y0, t) : y0 + (y1 - y0) * t;
    }
  }
  return table[table.length - 1][1];
}

// Three significant figures, as the tables have them.
function figure(x) {
  const a = Math.abs(x);
  if (a >= 100) return Math.round(x).toString();
  if (a >= 10) return x.toFixed(1).replace(/\.0$/, '');
  return x.toFixed(2).replace(/0$/, '').replace(/\.0$/, '');
}

const signed = (x, unit) => `${x > 0 ? '+' : ''}${figure(x)}${unit}`;
const db = (ratio) => (ratio > 0 ? signed(20 * Math.log10(ratio), ' dB') : '−∞ dB');
const hz = (x) => (x >= 1000 ? `${figure(x / 1000)} kHz` : `${figure(x)} Hz`);
const seconds = (x) => (x < 1 ? `${figure(1000 * x)} ms` : `${figure(x)} s`);
const percent = (x) => `${Math.round(100 * x)} %`;

// Shows a stored byte `b` (0..255; 0..128 from the controls) in the
// parameter's units.
const kUnits = {
  transpose: (b) => signed(b - 64, ' st'),
  detune: (b) => signed(((b - 64) * 50) / 64, ' cents'),
  color: (b) => `${percent(b / 128)}`,
  volume: (b) => db(b / 128),
  cutoff: (b) => `≈ ${hz(lookup(kCutoffHz, b))}`,
  resonance: (b) => (b >= 128 ? 'self-oscillating' : `${b}`),
  inputGain: (b) => `×${figure(Math.pow(2, (b - 32) / 16))}`,
  attack: (b) => `≈ ${seconds(lookup(kAttackSeconds, b))}`,
  fall: (b) => (b === 0 ? 'at once' : `≈ ${seconds(lookup(kFallSeconds, b))} to −60 dB`),
  level: (b) => db(b / 128),
  slope: (b) => (b === 64 ? 'holds' : signed(((b - 64) * 129) / 64, ' dB/s')),
  lfoRate: (b) => `≈ ${hz(lookup(kLfoHz, b))}`,
  phase: (b) => `${Math.round((b / 128) * 360)}°`,
  pan: (b) => (b === 64 ? 'centre' : b < 64 ? `left ${64 - b}` : `right ${b - 64}`),
  gain: (b) => db((0.6 * b) / 128),
  send: (b) => `${percent(b / 128)} of the fader`,
  boost: (b) => (b === 0 ? 'off' : signed((12 * b) / 128, ' dB')),
  mix: (b) => (b === 64 ? 'off' : `${b < 64 ? 'inverted ' : ''}${percent(Math.abs(b - 64) / 64)} wet`),
  feedback: (b) => (Math.abs(b - 64) >= 64 ? 'endless' : signed((b - 64) / 64, '')),
  delayMs: (b) => `${figure(0.1814 * b)} ms`,
  sweepRate: (b) => `≈ ${hz(lookup(kSweepHz, b))}`,
  stereoPhase: (b) => `${Math.round(((b - 64) / 64) * 180)}°`,
  lookahead: (b) => `${b} ms`,
  threshold: (b) => `≈ ${signed(lookup(kThresholdDb, b), ' dB')}`,
  ratio: (b) => (b === 0 ? 'none' : b >= 128 ? 'limiting' : `${b}`),
  compAttack: (b) => (b === 0 ? 'at once' : `≈ ${figure(lookup(kCompAttackMs, b))} ms`),
  compRelease: (b) => (b === 0 ? 'at once' : `≈ ${seconds(lookup(kCompReleaseMs, b) / 1000)}`),
  outputGain: (b) => signed((6.02 * (b - 64)) / 16, ' dB'),
  echoMs: (b) => seconds((5.62 * b) / 1000),
  reverbTime: (b) => (b === 0 ? 'silent' : `≈ ${seconds(lookup(kReverbSeconds, b))}`),
  plain: (b) => `${b}`,
};

// The unit of each parameter, by the last part of its name (and the unit
// it belongs to where that decides).
function unitOf(name) {
  const last = name.split('.').pop();
  if (/^env\d\./.test(name)) {
    return { attack: 'attack', decay: 'fall', release: 'fall', sustain: 'level', sustainSlope: 'slope', amplitude: 'plain' }[last];
  }
  if (/^lfo\d\./.test(name)) return { rate: 'lfoRate', startPhase: 'phase' }[last] || 'plain';
  if (/compressor\./.test(name)) {
    return { threshold: 'threshold', ratio: 'ratio', attack: 'compAttack', release: 'compRelease',
      outputGain: 'outputGain', lookahead: 'lookahead' }[last] || 'plain';
  }
  if (/delay\./.test(name)) {
    const master = !name.startsWith('channel.');
    return { mix: 'mix', feedback: 'feedback', lengthLeft: master ? 'echoMs' : 'delayMs',
      lengthRight: master ? 'echoMs' : 'delayMs', rate: 'sweepRate', depth: 'delayMs',
      stereoPhase: 'stereoPhase' }[last];
  }
  if (name === 'voice.pan') return 'pan';
  if (name === 'channel.gain') return 'gain';
  if (name === 'channel.reverbSend' || name === 'channel.delaySend') return 'send';
  if (name === 'channel.boost') return 'boost';
  if (name === 'reverb.time') return 'reverbTime';
  return { transpose: 'transpose', detune: 'detune', color: 'color', volume: 'volume', cutoff: 'cutoff',
    resonance: 'resonance', inputGain: 'inputGain' }[last] || 'plain';
}

// The text a stored byte shows as: a mode's name, on or off, or the value
// and its unit.
export function describeValue(param, byte) {
  if (param.kind === 'enum') return param.names[byte] ?? `raw ${byte}`;
  if (param.kind === 'bool') return byte === 0 ? 'off' : byte === 1 ? 'on' : `raw ${byte}`;
  if (byte > 128) return `raw ${byte}`;
  return kUnits[unitOf(param.name)](byte);
}

// The song value of a stored byte, as the editor's controls show it: the
// byte (amounts), the byte less 64 (centred values).
export function songValue(param, byte) {
  return param.kind === 'bipolar' ? byte - 64 : byte;
}

// The groups of the patch editor, in the order a voice and then its
// channel's strip are built; each lists its units and their parameters'
// last names (null: the unit's every parameter, in its own order).
export const kGroups = [
  { title: 'Oscillators', units: ['osc1', 'osc2', 'osc3'] },
  { title: 'Filters', units: ['voice.filterRouting', 'filter1', 'filter2'] },
  { title: 'Distortion', units: ['distortion'] },
  { title: 'Envelopes', units: ['env1', 'env2'],
    note: 'env1 shapes the loudness and ends the voice; env2 only modulates.' },
  { title: 'LFOs', units: ['lfo1', 'lfo2'], note: 'Heard only through routes; they swing from 0 up to their amplitude.' },
  { title: 'Voice', units: ['voice.pan', 'voice.keySync', 'maxPolyphony'] },
  { title: 'Modulation routes', units: ['routes'] },
  { title: 'Channel strip', units: ['channel.compressor', 'channel.boost', 'channel.fxOrder',
    'channel.distortion', 'channel.delay', 'channel.reverbSend', 'channel.delaySend', 'channel.gain'],
    note: 'Compressor, bass boost, then distortion and delay in the order set, then the sends and the fader.' },
];

// The unit headings.
export const kUnitTitles = {
  osc1: 'Oscillator 1', osc2: 'Oscillator 2', osc3: 'Oscillator 3',
  filter1: 'Filter 1', filter2: 'Filter 2', distortion: 'Voice distortion',
  env1: 'Envelope 1 (amplitude)', env2: 'Envelope 2', lfo1: 'LFO 1', lfo2: 'LFO 2',
  'channel.compressor': 'Compressor', 'channel.distortion': 'Channel distortion',
  'channel.delay': 'Channel delay (chorus, flanger, slapback)',
};

// A parameter's label within its unit: "cutoff", "sustain slope".
export function labelOf(name) {
  const last = name.split('.').pop();
  const words = {
    filterRouting: 'filter routing', keySync: 'key sync', envMode: 'one cycle',
    sustainSlope: 'sustain slope', startPhase: 'start phase', inputGain: 'input gain',
    modeParam1: 'mode setting 1', modeParam2: 'mode setting 2', reverbSend: 'reverb send',
    delaySend: 'delay send', fxOrder: 'effect order', lengthLeft: 'length left',
    lengthRight: 'length right', stereoPhase: 'stereo phase', autoGain: 'auto gain',
    outputGain: 'output gain', color: 'colour', pan: 'pan',
  };
  return words[last] || last;
}
