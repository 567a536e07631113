// The page in a real headless Chromium: its renders equal `ktz render
// --float` bit for bit (the example songs, built by the song reader in the
// page, and the golden fixtures, one per unit and variant of the sound
// path), its seeks and loops are exact, refused files show the validator's
// reason and leave the page working, its downloads are the files `ktz
// render` writes, and the page in use answers its keys, works by keyboard
// alone, names its controls in the accessibility tree, fits a phone, rests
// when nothing plays and opens files on an insecure origin. Screenshots of
// it with a song playing are kept in ARTIFACTS.
//
// Environment: WEB_DIST (the page, from make web), KTZ, VIRADAZ_TESTS (the
// test program, which writes the golden fixtures), EXAMPLES (the example
// modules of the native build), ARTIFACTS (where the screenshot goes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Browser } from './cdp.mjs';
import { serve } from '../serve.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the tests run under ctest)`);
  return v;
};
const dist = env('WEB_DIST');
const ktz = env('KTZ');
const examples = env('EXAMPLES');
const artifacts = env('ARTIFACTS');
const kRate = 44100;
const kFloatData = 88;  // where `ktz render --float` puts the samples

// Skipped without a page, unless the run wants every test (make test sets
// VIRADAZ_NO_SKIP, having built the page): then a missing page is a failure.
if (!fs.existsSync(path.join(dist, 'viradaz.wasm'))) {
  if (process.env.VIRADAZ_NO_SKIP) {
    console.log(`failed: no page in ${dist}, though make web ran before the tests`);
    process.exit(1);
  }
  console.log(`skipped: no page in ${dist} (make web builds it)`);
  process.exit(77);
}

let work;     // fixtures and renders
let server;
let base;     // the page's URL
let browser;
let page;

// The interleaved float samples of a `ktz render --float` file.
function floatsOf(wav) {
  const bytes = fs.readFileSync(wav);
  assert.equal(bytes.toString('ascii', 80, 84), 'data', `${wav}: samples at byte 88`);
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset + kFloatData, bytes.byteOffset + bytes.length));
}

// SHA-256 of each `chunk` samples of interleaved floats, as the page computes them.
function digests(floats, chunk = kRate) {
  const out = [];
  for (let at = 0; at < floats.length; at += 2 * chunk) {
    const part = floats.subarray(at, Math.min(floats.length, at + 2 * chunk));
    out.push(crypto.createHash('sha256').update(new Uint8Array(part.buffer, part.byteOffset, part.byteLength)).digest('hex'));
  }
  return out;
}

function render(files, extra = []) {
  execFileSync(ktz, ['render', '--float', '--force', '-q', ...extra, ...files], { stdio: 'inherit' });
}

// Loads a file served beside the page (at the server's root) into it; true
// when it loaded.
function open(url) {
  return page.evaluate(`viradaz.openUrl(${JSON.stringify(new URL(url, base).href)})`);
}

// Renders the loaded song in the page through an OfflineAudioContext.
function renderInPage(options) {
  return page.evaluate(`viradaz.renderOffline(${JSON.stringify(options)})`);
}

// Where the render of the loaded song first differs from `expected`, or null.
async function differences(expected, options = {}) {
  const samples = expected.length / 2;
  const r = await renderInPage({ samples, ...options });
  if (r.firstFrame !== 0) return `the song began at frame ${r.firstFrame}`;
  const want = digests(expected);
  const i = want.findIndex((d, k) => d !== r.chunks[k]);
  return i < 0 ? null : `second ${i} differs (of ${want.length})`;
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'viradaz-web-'));
  fs.mkdirSync(path.join(work, 'golden'));
  execFileSync(env('VIRADAZ_TESTS'), ['--gtest_filter=GoldenRender.*', '--gtest_brief=1'], {
    env: { ...process.env, VIRADAZ_WRITE_SEEDS: path.join(work, 'golden') },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (const name of fs.readdirSync(examples).filter((n) => n.endsWith('.ktz'))) {
    fs.copyFileSync(path.join(examples, name), path.join(work, name));
  }
  const modules = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.ktz')).map((n) => path.join(dir, n));
  render([...modules(work), ...modules(path.join(work, 'golden'))]);
  ({ server, url: base } = await serve(dist, {
    mounts: { '/fixtures/': work, '/hosted/under/a/path/': dist },
  }));
  browser = await Browser.launch();
  await browser.downloadsTo(path.join(work, 'downloads'));
  page = await browser.newPage();
  await page.goto(base);
  await page.evaluate('viradaz.ready.then(() => true)');
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the example songs, read by the song reader in the page, render as ktz render --float writes them', async () => {
  for (const song of ['flagship', 'small-hours']) {
    assert.ok(await open(`examples/${song}.song.json`), song);
    assert.equal(await differences(floatsOf(path.join(work, `${song}.wav`))), null, song);
  }
  // The module the native build made of the flagship loads and plays the same.
  assert.ok(await open('fixtures/flagship.ktz'));
  assert.equal(await differences(floatsOf(path.join(work, 'flagship.wav'))), null);
});

// The .wasm files the page in `page` has loaded.
const wasmLoaded = () => page.evaluate(
    "performance.getEntriesByType('resource').map((e) => e.name.split('/').pop())" +
    ".filter((n) => n.endsWith('.wasm')).join()");

test('the reference build, for browsers without SIMD128, renders as the SIMD build and ktz render', async () => {
  assert.equal(await wasmLoaded(), 'viradaz-simd.wasm');
  await page.goto(`${base}?simd=0`);
  await page.evaluate('viradaz.ready.then(() => true)');
  try {
    assert.equal(await wasmLoaded(), 'viradaz.wasm');
    assert.ok(await open('fixtures/flagship.ktz'));
    assert.equal(await differences(floatsOf(path.join(work, 'flagship.wav'))), null);
    const dir = path.join(work, 'golden');
    const failures = [];
    for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.ktz')).sort()) {
      if (!(await open(`fixtures/golden/${name}`))) {
        failures.push(`${name}: refused`);
        continue;
      }
      const d = await differences(floatsOf(path.join(dir, name.replace(/\.ktz$/, '.wav'))));
      if (d) failures.push(`${name}: ${d}`);
    }
    assert.deepEqual(failures, []);
  } finally {
    await page.goto(base);
    await page.evaluate('viradaz.ready.then(() => true)');
  }
});

// A format-0 Standard MIDI File: a tempo, a program change, a few notes.
function midiFile() {
  const track = [
    0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20,   // 120 BPM
    0x00, 0xc0, 0x05,                           // program 5
    0x00, 0x90, 0x3c, 0x64, 0x60, 0x80, 0x3c, 0x00,
    0x00, 0x90, 0x40, 0x50, 0x00, 0x43, 0x50,   // two at once, running status
    0x81, 0x40, 0x80, 0x40, 0x00, 0x00, 0x43, 0x00,
    0x00, 0xff, 0x2f, 0x00,
  ];
  const header = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96];
  const length = [0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, track.length];
  return Buffer.from([...header, ...length, ...track]);
}

test('a MIDI file opens as ktz import-midi builds it', async () => {
  fs.writeFileSync(path.join(work, 'tune.mid'), midiFile());
  execFileSync(ktz, ['import-midi', '--force', '-q', path.join(work, 'tune.mid'), '-o', path.join(work, 'tune.ktz')]);
  render([path.join(work, 'tune.ktz')]);
  assert.ok(await open('fixtures/tune.mid'));
  assert.equal(await differences(floatsOf(path.join(work, 'tune.wav'))), null);
});

test('every golden fixture renders in the page as ktz render --float writes it', async () => {
  const dir = path.join(work, 'golden');
  const names = fs.readdirSync(dir).filter((n) => n.endsWith('.ktz')).sort();
  assert.ok(names.length >= 40, `golden fixtures: ${names.length}`);
  const failures = [];
  for (const name of names) {
    if (!(await open(`fixtures/golden/${name}`))) {
      failures.push(`${name}: refused`);
      continue;
    }
    const d = await differences(floatsOf(path.join(dir, name.replace(/\.ktz$/, '.wav'))));
    if (d) failures.push(`${name}: ${d}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('seeks in the page are exact: forward past what is prepared, back, to the last samples', async () => {
  assert.ok(await open('examples/flagship.song.json'));
  const song = floatsOf(path.join(work, 'flagship.wav'));
  const length = song.length / 2;
  // Output frame at which each seek happens, and its target.
  const seeks = [
    { at: 30000, to: 2000000 },       // far ahead: rendered up to, nothing prepared there yet
    { at: 52050, to: 4410 },          // back before the first second
    { at: 98000, to: 1234567 },       // between two snapshots
    { at: 140000, to: length - 7000 },  // the last samples, then silence at the end
  ];
  const total = 160000;
  const expected = new Float32Array(2 * total);
  let from = 0;
  let source = 0;
  for (const { at, to } of [...seeks, { at: total, to: 0 }]) {
    const n = at - from;
    const piece = song.subarray(2 * source, Math.min(song.length, 2 * (source + n)));
    expected.set(piece, 2 * from);  // past the end: silence, as the page plays it
    from = at;
    source = to;
  }
  assert.equal(await differences(expected, { seeks, length }), null);
});

test('a muted channel is left out, and after the unmute the song is exactly itself again', async () => {
  assert.ok(await open('examples/small-hours.song.json'));
  const song = floatsOf(path.join(work, 'small-hours.wav'));
  const mutes = [{ at: 4 * kRate, mask: 0b0110 }, { at: 6 * kRate, mask: 0 }];
  const r = await renderInPage({ samples: 9 * kRate, mutes });
  const want = digests(song.subarray(0, 2 * 9 * kRate));
  const same = r.chunks.map((d, i) => d === want[i]);
  assert.deepEqual(same, [true, true, true, true, false, false, true, true, true]);
});

test('a looping song starts again with its first sample', async () => {
  assert.ok(await open('fixtures/golden/busy.ktz'));
  const song = floatsOf(path.join(work, 'golden', 'busy.wav'));
  const length = song.length / 2;
  const r = await renderInPage({ samples: 2 * length + 1000, loop: true, length, chunk: length });
  assert.equal(r.firstFrame, 0);
  const whole = digests(song, length)[0];
  assert.equal(r.chunks[0], whole);
  assert.equal(r.chunks[1], whole);
  assert.equal(r.chunks[2], digests(song.subarray(0, 2000), 1000)[0]);
});

test('refused files show the validator\'s one-line reason and leave the song playing', async () => {
  assert.ok(await open('examples/small-hours.song.json'));
  await page.until('viradaz.state().position > 4410');
  const flagship = fs.readFileSync(path.join(work, 'flagship.ktz'));
  const damaged = path.join(work, 'damaged');
  fs.mkdirSync(damaged);
  const zeroDivision = Buffer.from(flagship);
  zeroDivision.writeUInt32LE(0, 0);
  const cases = {
    'truncated.ktz': flagship.subarray(0, 1000),
    'zero-division.ktz': zeroDivision,
    'empty.ktz': Buffer.alloc(0),
    'notes.ktz': Buffer.from('these are not the notes you are looking for\n'),
    'bad.song.json': Buffer.from('{"tempo": [}\n'),
    'unknown.song.json': Buffer.from('{"ticksPerQuarter": 0, "chanels": []}\n'),
  };
  for (const [name, bytes] of Object.entries(cases)) fs.writeFileSync(path.join(damaged, name), bytes);
  for (const name of Object.keys(cases)) {
    const command = name.endsWith('.json') ? ['build', name, '-o', '-'] : ['check', name];
    const native = spawnSync(ktz, command, { cwd: damaged, encoding: 'utf8' });
    assert.notEqual(native.status, 0, name);
    const reason = native.stderr.split('\n')[0];
    await page.evaluate('document.getElementById("message").textContent = ""');
    await page.setFiles('#file-input', [path.join(damaged, name)]);
    const shown = await page.until('viradaz.state().message');
    // A song's first error is shown; the count of the others follows it.
    assert.ok(shown === reason || shown.startsWith(reason + ' (and '), `${name}: shown "${shown}", ktz: "${reason}"`);
    const s = await page.evaluate('viradaz.state()');
    assert.equal(s.song.name, 'small-hours.song.json', name);
    assert.ok(s.playing, name);
  }
  const before = await page.evaluate('viradaz.state().position');
  await page.until(`viradaz.state().position > ${before + 4410}`);
  // A good file after them loads, and the message goes.
  await page.setFiles('#file-input', [path.join(work, 'flagship.ktz')]);
  await page.until('viradaz.state().song.name === "flagship.ktz" && !viradaz.state().message');
  assert.deepEqual(page.errors, []);
});

test('downloads are the files ktz render writes, byte for byte', async () => {
  const name = 'strip_echo_feedback';
  render([path.join(work, 'golden', `${name}.ktz`)], ['-o', path.join(work, `${name}-float.wav`)]);
  execFileSync(ktz, ['render', '--force', '-q', path.join(work, 'golden', `${name}.ktz`), '-o', path.join(work, `${name}-pcm.wav`)]);
  assert.ok(await open(`fixtures/golden/${name}.ktz`));
  for (const [button, file, reference] of [
    ['download', `${name}.wav`, `${name}-pcm.wav`],
    ['download-float', `${name}-float.wav`, `${name}-float.wav`],
  ]) {
    const done = browser.waitFor('Browser.downloadProgress', { test: (p) => p.state === 'completed' });
    await page.evaluate(`document.getElementById(${JSON.stringify(button)}).click()`);
    await done;
    const got = fs.readFileSync(path.join(work, 'downloads', file));
    const want = fs.readFileSync(path.join(work, reference));
    assert.equal(got.length, want.length, file);
    assert.ok(got.equals(want), `${file} differs from ktz render's`);
  }
});

test('the page in use: the keys of ktz play, the meters, the spectrum, and a screenshot', async () => {
  // Hosted below the server's root, as static hosts often have it.
  await page.goto(`${base}hosted/under/a/path/?file=examples/flagship.song.json`);
  await page.until('viradaz.state().song && viradaz.state().song.length > 0 && viradaz.state().position > 2 * 44100');
  const state = () => page.evaluate('viradaz.state()');
  const settle = () => new Promise((r) => setTimeout(r, 250));

  await page.press(' ');
  await settle();
  const paused = await state();
  assert.equal(paused.playing, false);
  await settle();
  assert.equal((await state()).position, paused.position, 'pause holds the position');
  await page.press(' ');
  await page.until('viradaz.state().playing');

  const at = (await state()).position;
  await page.press('ArrowRight');
  await page.until(`viradaz.state().position >= ${at + 5 * kRate}`);
  await page.press('ArrowDown');
  await page.until(`viradaz.state().position >= ${at + 65 * kRate}`);
  await page.press('ArrowUp');
  await page.until(`viradaz.state().position < ${at + 60 * kRate}`);
  await page.press('Home');
  await page.until(`viradaz.state().position < ${3 * kRate}`);

  // A click on the progress bar seeks there; the worklet then plays on from it.
  const bar = await page.evaluate(`(() => { const r = document.getElementById('progress').getBoundingClientRect();
    return { x: r.left, y: r.top + r.height / 2, width: r.width }; })()`);
  const length = (await state()).song.length;
  await page.click(bar.x + bar.width / 2, bar.y);
  const half = length / 2;
  await page.until(`(() => { const p = viradaz.state().position;
    return p > ${half - kRate} && p < ${half + kRate}; })()`);
  await new Promise((r) => setTimeout(r, 200));
  const after = (await state()).position;
  assert.ok(after > half - kRate && after < half + 2 * kRate, `after the click: ${after}, half: ${half}`);

  await page.press('l');
  assert.equal((await state()).loop, true);
  await page.press('+');
  assert.equal((await state()).volume, 105);
  await page.press('-');
  await page.press('-');
  assert.equal((await state()).volume, 95);
  await page.press('8');
  assert.equal((await state()).muted, 1 << 7);
  await page.press('8');
  assert.equal((await state()).muted, 0);
  await page.press('s');
  await page.press('8');
  assert.equal((await state()).muted, 0xffff & ~(1 << 7), 'solo 8 mutes the others');
  await page.press('s');
  await page.press('8');
  assert.equal((await state()).muted, 0);
  // The help closes by its close button, by a click on the backdrop and by
  // Escape (and ? again); other keys leave it open.
  const helpOpen = () => page.evaluate('document.getElementById("help").open');
  for (const close of [
    () => page.clickOn('#help-close'),
    () => page.click(5, 5),
    () => page.press('Escape'),
    () => page.press('?'),
  ]) {
    await page.press('?');
    assert.ok(await helpOpen());
    await page.press('x');
    assert.ok(await helpOpen(), 'x leaves it open');
    await close();
    await page.until('!document.getElementById("help").open', { timeout: 2000 });
  }
  assert.equal((await state()).muted, 0, 'keys pressed in the help do nothing else');

  // Meters move for channels with notes and stay down for those without.
  await page.until(`(() => { const s = viradaz.state();
    return s.levels.some((v, c) => v > 0.05 && s.song.info.channels[c].noteOns > 0); })()`);
  const s = await state();
  s.levels.forEach((v, c) => { if (s.song.info.channels[c].noteOns === 0) assert.equal(v, 0, `channel ${c + 1}`); });

  // Muting the loudest channel empties its meter while the others play on;
  // unmuted, it comes back.
  const loud = s.levels.indexOf(Math.max(...s.levels));
  await page.press('123456789abcdefg'[loud]);
  await page.until(`(() => { const l = viradaz.state().levels;
    return l[${loud}] < 0.001 && l.some((v, c) => c !== ${loud} && v > 0.01); })()`);
  await page.press('123456789abcdefg'[loud]);
  await page.until(`viradaz.state().levels[${loud}] > 0.01`);

  // The spectrum is drawn: many pixels of the canvas differ from its background.
  await page.until(`(() => { const c = document.getElementById('scope');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = 0; for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) ++lit;
    return lit > c.width * c.height / 50; })()`);

  fs.mkdirSync(artifacts, { recursive: true });
  const shot = await page.screenshot();
  fs.writeFileSync(path.join(artifacts, 'desktop-player.png'), shot);
  assert.equal(shot.readUInt32BE(16), 1280);
  assert.equal(shot.readUInt32BE(20), 900);
  // What the screenshot shows: each element on screen and not covered.
  const missing = await page.evaluate(`(() => {
    const want = { '#title': 'Glass Harbour', '#time': /^\\d+:\\d\\d\\.\\d$/, '#length': '1:25.2', '#last-event': 'last event 1:16.0',
      '#play': null, '#restart': null, '#loop': null, '#volume': null, '#download': null,
      '#download-float': null, '#progress': null, '#scope': null, '#meters': null, '#facts-list': /Glass|96 ticks/ };
    const bad = [];
    for (const [sel, text] of Object.entries(want)) {
      const e = document.querySelector(sel);
      const r = e && e.getBoundingClientRect();
      if (!r || r.width < 4 || r.height < 4 || r.bottom > innerHeight || r.right > innerWidth) { bad.push(sel + ' not on screen'); continue; }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(e === hit || e.contains(hit) || hit.contains(e))) bad.push(sel + ' covered');
      if (typeof text === 'string' && e.textContent !== text) bad.push(sel + ': ' + e.textContent);
      if (text instanceof RegExp && !text.test(e.textContent)) bad.push(sel + ': ' + e.textContent);
    }
    if (document.querySelectorAll('#meters .meter').length !== 16) bad.push('16 meters');
    if (!document.getElementById('message').hidden) bad.push('a message: ' + document.getElementById('message').textContent);
    return bad;
  })()`);
  assert.deepEqual(missing, []);
  assert.deepEqual(page.errors, []);
});

test('200 renders in one page reuse its player and stay exact', async () => {
  const name = 'strip_echo_feedback';
  assert.ok(await open(`fixtures/golden/${name}.ktz`));
  const samples = 8192;
  const want = digests(floatsOf(path.join(work, 'golden', `${name}.wav`)).subarray(0, 2 * samples), samples)[0];
  const results = await page.evaluate(`(async () => {
    const out = [];
    for (let i = 0; i < 200; ++i) {
      const r = await viradaz.renderOffline({ samples: ${samples}, chunk: ${samples} });
      out.push(r.firstFrame === 0 ? r.chunks[0] : 'began at frame ' + r.firstFrame);
    }
    return out;
  })()`);
  assert.equal(results.length, 200);
  const wrong = results.map((d, i) => (d === want ? null : `render ${i + 1}: ${d}`)).filter(Boolean);
  assert.deepEqual(wrong, []);
});

test('a player that cannot start in the audio worklet says so, and the page recovers', async () => {
  assert.ok(await open('examples/small-hours.song.json'));
  // A module without the runtime's exports: the processor cannot start it.
  const started = await page.evaluate('viradaz.restartAudio(new WebAssembly.Module(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])))');
  assert.equal(started, false);
  const s = await page.evaluate('viradaz.state()');
  assert.match(s.message, /^small-hours\.song\.json: the player could not start in the audio worklet: \S/);
  assert.equal(s.playing, false);
  assert.ok(await page.evaluate('document.getElementById("play").disabled'), 'play is off');
  await assert.rejects(page.evaluate('viradaz.renderOffline({ samples: 128 })'), /could not start/);
  assert.equal(await page.evaluate('viradaz.restartAudio()'), true);
  await page.until('viradaz.state().playing && viradaz.state().position > 4410');
});

test('by keyboard alone: Tab reaches Open, focus stays put, sliders keep their keys, channels are named with their state', async () => {
  await page.goto(base);
  await page.evaluate('viradaz.ready.then(() => true)');
  await page.press('Tab');
  assert.equal(await page.evaluate('document.activeElement.id'), 'open', 'the first stop is Open…');
  await page.send('Page.setInterceptFileChooserDialog', { enabled: true });
  const chooser = browser.waitFor('Page.fileChooserOpened', { sessionId: page.sessionId, timeout: 5000 });
  await page.press('Enter');
  await chooser;
  await page.send('Page.setInterceptFileChooserDialog', { enabled: false });

  assert.ok(await open('examples/flagship.song.json'));
  await page.until('viradaz.state().song.length > 0 && viradaz.state().position > 2 * 44100');
  const state = () => page.evaluate('viradaz.state()');
  const focused = () => page.evaluate('document.activeElement.id');
  // Play and pause by Enter and space on the focused button: it keeps the focus.
  await page.evaluate('document.getElementById("play").focus()');
  await page.press('Enter');
  assert.equal((await state()).playing, false);
  assert.equal(await focused(), 'play');
  await page.press(' ');
  assert.equal((await state()).playing, true);
  assert.equal(await focused(), 'play');

  // Home and End on the volume slider move the volume, not the song.
  await page.evaluate('document.getElementById("volume").focus()');
  const before = (await state()).position;
  await page.press('Home');
  assert.equal((await state()).volume, 0);
  await page.press('End');
  assert.equal((await state()).volume, 200);
  assert.ok((await state()).position >= before, 'Home on the volume does not restart');

  // The position slider: End, Page Down, Home, Page Up, arrows.
  const length = (await state()).song.length;
  await page.evaluate('document.getElementById("progress").focus()');
  await page.press('End');
  assert.equal((await state()).position, length);
  await page.until('viradaz.state().ended');  // and there it stops
  await new Promise((r) => setTimeout(r, 450));  // apart from the seek run
  await page.press('PageDown');
  assert.equal((await state()).position, length - 60 * kRate);
  await page.press('Home');
  assert.equal((await state()).position, 0);
  await new Promise((r) => setTimeout(r, 450));
  await page.pressTogether(['PageUp', 'ArrowRight']);
  assert.equal((await state()).position, 65 * kRate, 'presses close together add up');
  await page.evaluate('document.getElementById("volume").focus()');
  await page.press('ArrowLeft');
  assert.equal((await state()).volume, 195);
  await page.evaluate('document.activeElement.blur()');

  // Shifted letters mute as the letters do.
  await page.press('A');
  assert.equal((await state()).muted, 1 << 9);

  // Every channel is a button named for what it does, pressed while muted.
  const channels = async () => (await page.accessibilityTree())
      .filter((n) => n.role === 'button' && /channel \d+/.test(n.name))
      .map((n) => [n.name.replace(/, no notes$/, ''), n.pressed]);
  const expect = (verb, pressed) => Array.from({ length: 16 }, (_, c) => [`${verb} channel ${c + 1}`, pressed(c)]);
  assert.deepEqual(await channels(), expect('Mute', (c) => (c === 9 ? 'true' : 'false')));
  await page.press('a');
  await page.press('s');
  await page.press('3');
  assert.equal((await state()).muted, 0xffff & ~(1 << 2));
  // In solo mode the same buttons solo, and say so.
  await page.clickOn('#solo-mode');
  assert.deepEqual(await channels(), expect('Solo', (c) => (c === 2 ? 'true' : 'false')));
  await page.clickOn('#meters .meter[data-channel="2"]');
  assert.equal((await state()).muted, 0);
  await page.clickOn('#solo-mode');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.failedRequests, []);
});

// The phone's size of the issue: 390 by 844, and the narrowest common one.
test('on a phone: no sideways scroll at 360 px, every control a 44 px target, solo by touch, and screenshots', async () => {
  const phone = await browser.newPage({ width: 360, height: 780, mobile: true });
  try {
    await phone.goto(`${base}?file=examples/flagship.song.json`);
    await phone.until('viradaz.state().song && viradaz.state().song.length > 0');
    const layout = () => phone.evaluate(`(() => {
      const small = [];
      for (const e of document.querySelectorAll('button, a, input, summary, [role="slider"]')) {
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0 || e.closest('dialog:not([open])') || e.classList.contains('visually-hidden')) continue;
        if (r.width < 44 || r.height < 44) small.push((e.id || e.textContent.trim() || e.tagName) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height));
      }
      return { scroll: document.documentElement.scrollWidth, width: innerWidth, small };
    })()`);
    for (const width of [360, 390]) {
      await phone.send('Emulation.setDeviceMetricsOverride', { width, height: 780, deviceScaleFactor: 1, mobile: true });
      const l = await layout();
      assert.equal(l.scroll, width, `page width at ${width} px`);
      assert.equal(l.width, width);
      assert.deepEqual(l.small, [], `targets under 44 px at ${width} px`);
    }
    // Solo by touch: the solo switch, then a channel.
    await phone.clickOn('#solo-mode', { touch: true });
    await phone.clickOn('#meters .meter[data-channel="4"]', { touch: true });
    assert.equal((await phone.evaluate('viradaz.state()')).muted, 0xffff & ~(1 << 4));
    await phone.clickOn('#meters .meter[data-channel="4"]', { touch: true });
    await phone.clickOn('#solo-mode', { touch: true });
    assert.equal((await phone.evaluate('viradaz.state()')).muted, 0);
    // The help closes by touch too.
    await phone.clickOn('#help-button', { touch: true });
    await phone.clickOn('#help-close', { touch: true });
    assert.equal(await phone.evaluate('document.getElementById("help").open'), false);
    await phone.until('viradaz.state().position > 44100');
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, 'phone-player.png'), await phone.screenshot());
    fs.writeFileSync(path.join(artifacts, 'phone-editor.png'), await phone.screenshot('#panel-patch'));
    assert.deepEqual(phone.errors, []);
    assert.deepEqual(phone.failedRequests, []);
  } finally {
    await phone.close();
  }
});

// Chromium's own count of the time the main thread spent in tasks, as a
// share of the wall time; with what the profiler saw run most, to say why
// when it is too much.
async function mainThreadShare(pages, seconds) {
  for (const p of pages) {
    await p.send('Profiler.enable');
    await p.send('Profiler.start');
  }
  const from = await Promise.all(pages.map((p) => p.mainThreadSeconds()));
  const start = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const to = await Promise.all(pages.map((p) => p.mainThreadSeconds()));
  const wall = (Date.now() - start) / 1000;
  const busiest = [];
  for (const p of pages) {
    const { profile } = await p.send('Profiler.stop');
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map();
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
      self.set(name, (self.get(name) || 0) + (profile.timeDeltas[i] || 0));
    });
    busiest.push([...self].filter(([n]) => !n.startsWith('(idle)')).sort((a, b) => b[1] - a[1]).slice(0, 4)
        .map(([n, us]) => `${n} ${(us / 1000).toFixed(0)} ms`).join(', '));
  }
  return to.map((t, i) => ({ share: (t - from[i]) / wall, busiest: busiest[i] }));
}

test('no work while nothing changes: paused or empty, the main thread idles', async () => {
  // Fresh pages, as a visitor has them: one paused in a song, one empty.
  const paused = await browser.newPage();
  const empty = await browser.newPage();
  try {
    await paused.goto(`${base}?file=examples/small-hours.song.json`);
    // Once the song is measured (the worker's answer changes the page).
    await paused.until('viradaz.state().song && viradaz.state().position > 44100 && viradaz.state().song.length > 0');
    await paused.press(' ');
    await empty.goto(base);
    await empty.evaluate('viradaz.ready.then(() => true)');
    await new Promise((r) => setTimeout(r, 3000));
    const [p, e] = await mainThreadShare([paused, empty], 2);
    // Under 2 % of a core; a page that draws every frame takes several times that.
    assert.ok(p.share < 0.02, `paused: ${(100 * p.share).toFixed(2)} % of a core (${p.busiest})`);
    assert.ok(e.share < 0.02, `empty: ${(100 * e.share).toFixed(2)} % of a core (${e.busiest})`);
    assert.equal((await paused.evaluate('viradaz.state()')).audio, 'suspended', 'the audio thread sleeps');
    assert.equal((await paused.evaluate('viradaz.state()')).playing, false);
    await paused.press(' ');
    await paused.until('viradaz.state().playing && viradaz.state().audio === "running"');
  } finally {
    await paused.close();
    await empty.close();
  }
});

test('on an insecure origin the facts and downloads work, and the page says why it cannot play', async () => {
  const name = 'master_reverb';
  execFileSync(ktz, ['render', '--force', '-q', path.join(work, 'golden', `${name}.ktz`), '-o', path.join(work, `${name}-pcm.wav`)]);
  const insecure = await browser.newPage();
  try {
    const port = new URL(base).port;
    await insecure.goto(`http://insecure.test:${port}/?file=fixtures/golden/${name}.ktz`);
    assert.equal(await insecure.evaluate('isSecureContext'), false);
    await insecure.until('viradaz.state().song && viradaz.state().song.length > 0');
    const s = await insecure.evaluate('viradaz.state()');
    assert.match(s.message, /playing needs a secure page: .*HTTPS or from localhost/);
    assert.ok(await insecure.evaluate('document.getElementById("play").disabled'));
    assert.match(await insecure.evaluate('document.getElementById("facts-list").textContent'), /ticks per quarter/);
    const done = browser.waitFor('Browser.downloadProgress', { test: (p) => p.state === 'completed' });
    await insecure.clickOn('#download');
    await done;
    assert.ok(fs.readFileSync(path.join(work, 'downloads', `${name}.wav`)).equals(fs.readFileSync(path.join(work, `${name}-pcm.wav`))));
    assert.deepEqual(insecure.errors, []);
  } finally {
    await insecure.close();
  }
});

// Clicks `selector` on `on` (the page) and resolves to the bytes of the
// file it downloads as `name`.
async function downloaded(on, selector, name) {
  const file = path.join(work, 'downloads', name);
  fs.rmSync(file, { force: true });
  const done = browser.waitFor('Browser.downloadProgress', { test: (p) => p.state === 'completed' });
  await on.clickOn(selector);
  await done;
  return fs.readFileSync(file);
}

// A song of one channel playing `notes` ([at, key, length, velocity] in
// samples: a tick is a sample at 441 ticks per quarter and 10 ms a quarter)
// with the patch `patch` of the banks `banks`.
function sampleSong(banks, patch, notes) {
  return JSON.stringify({
    ticksPerQuarter: 441,
    tempo: [{ time: 0, microsecondsPerQuarter: 10000 }],
    banks,
    channels: [{ channel: 1, patch, notes: notes.map(([at, key, length, velocity]) => [`${at} ticks`, key, `${length} ticks`, velocity]) }],
  });
}

// ktz build and ktz render --float of a song text: the render's digests.
function ktzRender(dir, name, text, seconds) {
  const song = path.join(dir, `${name}.song.json`);
  fs.writeFileSync(song, text);
  execFileSync(ktz, ['build', '--force', '-q', song, '-o', path.join(dir, `${name}.ktz`)]);
  render([path.join(dir, `${name}.ktz`)], ['--seconds', String(seconds)]);
  return digests(floatsOf(path.join(dir, `${name}.wav`)));
}

test('the patch editor: edits by keyboard and pointer sound as ktz renders the edited patch; undo restores it; the saved patch and bank build the same', async () => {
  await page.goto(base);
  await page.evaluate('viradaz.ready.then(() => true)');
  const dir = path.join(work, 'editor');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(dist, 'examples', 'bank.json'), path.join(dir, 'bank.json'));
  const editor = () => page.evaluate('viradaz.editor()');
  // Deep Bass of the bundled bank, on the instrument's channel 1.
  await page.evaluate(`(() => { const s = document.getElementById('patch-source'); s.value = 'bank:0:0'; s.dispatchEvent(new Event('change')); })()`);
  const stored = (await editor()).stored;
  const index = (name) => page.evaluate(`viradaz.patchParams().indexOf(${JSON.stringify(name)})`);
  const cutoff = await index('filter1.cutoff');
  const color = await index('osc1.color');

  // By keyboard: six steps up the cutoff slider, each one undoable.
  await page.evaluate('document.getElementById("param-filter1-cutoff").focus()');
  for (let i = 0; i < 6; ++i) await page.press('ArrowRight');
  let e = await editor();
  assert.equal(e.patch[cutoff], stored[cutoff] + 6);
  assert.equal(e.undo, 6);
  assert.match(await page.evaluate('document.querySelector("#param-filter1-cutoff + output").textContent'), /^\d+ · ≈ \d+ Hz$/);
  // By pointer: a click three quarters along the colour slider.
  const box = await page.evaluate(`(() => { const e = document.getElementById('param-osc1-color');
    e.scrollIntoView({ block: 'center' }); const r = e.getBoundingClientRect();
    return { x: r.left + 0.75 * r.width, y: r.top + r.height / 2 }; })()`);
  await page.click(box.x, box.y);
  e = await editor();
  assert.ok(Math.abs(e.patch[color] - 96) <= 3, `colour after the click: ${e.patch[color]}`);
  assert.equal(e.undo, 7);

  // The next notes: their samples are those of ktz render of a module with
  // the saved patch and the same notes at the same samples.
  const notes = [[1000, 'C3', 29000, 100], [20000, 'E3', 30000, 90], [20500, 'G3', 40000, 70]];
  const events = notes.flatMap(([at, key, length, velocity]) => {
    const k = { C3: 48, E3: 52, G3: 55 }[key];
    return [{ at, status: 0x90, data1: k, data2: velocity }, { at: at + length, status: 0x80, data1: k, data2: 0 }];
  });
  const live = () => page.evaluate(`viradaz.renderLive(${JSON.stringify({ samples: 2 * kRate, events })}).then((r) => r.chunks)`);
  const saved = await downloaded(page, '#save-patch', 'deep-bass.bank.json');
  fs.writeFileSync(path.join(dir, 'edited.bank.json'), saved);
  const edited = ktzRender(dir, 'edited', sampleSong(['edited.bank.json'], 'Deep Bass', notes), 2);
  assert.deepEqual(await live(), edited, 'the edited patch');
  const original = ktzRender(dir, 'original', sampleSong(['bank.json'], 'Deep Bass', notes), 2);
  assert.notDeepEqual(edited, original);

  // A/B: the stored patch, then the edited one again.
  await page.clickOn('#compare');
  assert.equal((await editor()).comparing, true);
  assert.deepEqual(await live(), original, 'B is the stored patch');
  await page.clickOn('#compare');
  assert.deepEqual(await live(), edited, 'A is the edited one');

  // Undo back to the stored patch, by the button and by Ctrl+Z: exactly it again.
  await page.clickOn('#undo');
  await page.evaluate('document.getElementById("param-filter1-cutoff").focus()');
  for (let i = 0; i < 6; ++i) {
    await page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'z', code: 'KeyZ', windowsVirtualKeyCode: 90, modifiers: 2 });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'z', code: 'KeyZ', windowsVirtualKeyCode: 90, modifiers: 2 });
  }
  e = await editor();
  assert.deepEqual(e.patch, stored);
  assert.equal(e.undo, 0);
  assert.deepEqual(await live(), original, 'undone');
  await page.clickOn('#redo');
  assert.equal((await editor()).patch[cutoff], stored[cutoff] + 1);

  // The saved bank: every other patch and mapping as it was, the edited
  // patch in its place, and a song with it renders as the instrument plays.
  const bank = JSON.parse(await downloaded(page, '#save-bank', 'bank.json'));
  const before = JSON.parse(fs.readFileSync(path.join(dir, 'bank.json')));
  assert.equal(bank.patches.length, before.patches.length);
  assert.deepEqual(bank.patches.slice(1), before.patches.slice(1));
  assert.deepEqual({ ...bank, patches: null }, { ...before, patches: null });
  assert.equal(bank.patches[0].description, before.patches[0].description);
  fs.mkdirSync(path.join(dir, 'saved'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'saved', 'bank.json'), JSON.stringify(bank));
  assert.deepEqual(await live(), ktzRender(dir, 'saved', sampleSong(['saved/bank.json'], 'Deep Bass', notes), 2));
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, 'desktop-editor.png'), await page.screenshot('#workbench'));
  assert.deepEqual(page.errors, []);
});

test('the instrument plays from the on-screen keys, the computer keys and a stand-in MIDI input', async () => {
  const log = () => page.evaluate('viradaz.state().midi');
  const count = (await log()).length;
  // A click on a key of the on-screen keyboard: on, then off.
  await page.clickOn('#piano .piano-key.white[data-key="62"]');
  // The computer's keys on the focused keyboard: a is its lowest C, w the
  // C sharp; x an octave up.
  await page.evaluate('document.getElementById("piano").focus()');
  await page.press('a');
  await page.press('x');
  await page.press('w');
  const ch = 0;  // the instrument's channel
  assert.deepEqual((await log()).slice(count), [
    [0x90 | ch, 62, 100], [0x80 | ch, 62, 0],
    [0x90 | ch, 60, 100], [0x80 | ch, 60, 0],
    [0x90 | ch, 73, 100], [0x80 | ch, 73, 0],
  ]);
  await page.press('z');
  // A stand-in MIDI input: messages of any channel play the instrument's,
  // all but program changes.
  const inputs = await page.evaluate(`(() => {
    window.standIn = { name: 'stand-in keys', onmidimessage: null };
    return viradaz.useMidi({ inputs: new Map([['1', window.standIn]]) });
  })()`);
  assert.equal(inputs, 1);
  assert.match(await page.evaluate('document.getElementById("midi-status").textContent'), /stand-in keys/);
  const from = (await log()).length;
  await page.evaluate(`(() => {
    for (const data of [[0x95, 57, 110], [0xb5, 1, 64], [0xe5, 0, 80], [0xc5, 3], [0x85, 57, 0]]) window.standIn.onmidimessage({ data: new Uint8Array(data) });
  })()`);
  assert.deepEqual((await log()).slice(from), [[0x90 | ch, 57, 110], [0xb0 | ch, 1, 64], [0xe0 | ch, 0, 80], [0x80 | ch, 57, 0]]);
  // And it sounds: the instrument's meter moves on the note, then rests.
  await page.evaluate('window.standIn.onmidimessage({ data: new Uint8Array([0x90, 45, 120]) })');
  await page.until(`viradaz.state().live && viradaz.state().liveLevels[${ch}] > 0.01`);
  await page.evaluate('window.standIn.onmidimessage({ data: new Uint8Array([0x80, 45, 0]) })');
  assert.deepEqual(page.errors, []);
});

test('a patch of the song edited while it plays: heard in place, written into the song, which builds and plays on', async () => {
  assert.ok(await open('examples/small-hours.song.json'));
  await page.until('viradaz.state().position > 2 * 44100 && viradaz.state().song.length > 0');
  const first = (await page.evaluate('viradaz.state()')).songId;
  await page.evaluate(`(() => { const s = document.getElementById('patch-source'); s.value = 'song:0'; s.dispatchEvent(new Event('change')); })()`);
  assert.equal((await page.evaluate('viradaz.editor()')).channel, 0);
  await page.evaluate('document.getElementById("param-filter1-cutoff").focus()');
  await page.press('PageUp');
  await page.until(`viradaz.state().songId !== ${first}`);
  const s = await page.evaluate('viradaz.state()');
  assert.ok(s.playing && s.position > 2 * kRate, `went on playing from ${s.position}`);
  // The text holds the edit in the song's own patch, against its base.
  const text = (await page.evaluate('viradaz.songText()')).text;
  const before = JSON.parse(fs.readFileSync(path.join(dist, 'examples', 'small-hours.song.json')));
  const after = JSON.parse(text);
  const keys = (doc) => doc.patches.find((p) => p.name === 'Night Keys');
  const cutoffOf = (p) => p['filter1.cutoff'] ?? p.filter1?.cutoff;
  const edited = (await page.evaluate('viradaz.editor()')).patch[await page.evaluate('viradaz.patchParams().indexOf("filter1.cutoff")')];
  assert.equal(cutoffOf(keys(after)), edited);
  assert.equal(keys(after).base, keys(before).base);
  assert.deepEqual({ ...after, patches: null }, { ...before, patches: null }, 'nothing else changed');
  assert.deepEqual(after.patches.slice(1), before.patches.slice(1));
  // The song text builds with ktz into the module the page now plays.
  const dir = path.join(work, 'in-song');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(dist, 'examples', 'bank.json'), path.join(dir, 'bank.json'));
  fs.writeFileSync(path.join(dir, 'edited.song.json'), text);
  execFileSync(ktz, ['build', '--force', '-q', path.join(dir, 'edited.song.json'), '-o', path.join(dir, 'edited.ktz')]);
  await page.clickOn('#tab-song');
  const module = await downloaded(page, '#save-module', 'small-hours.ktz');
  await page.clickOn('#tab-patch');
  assert.ok(module.equals(fs.readFileSync(path.join(dir, 'edited.ktz'))), 'the module is ktz build\'s');
  assert.deepEqual(page.errors, []);
});

test('the song text: a good edit plays on from the same place, a broken one keeps the last good version and shows its error at its line', async () => {
  assert.ok(await open('examples/flagship.song.json'));
  await page.until('viradaz.state().position > 3 * 44100');
  await page.clickOn('#tab-song');
  const type = (text) => page.evaluate(`(() => { const a = document.getElementById('song-text');
    a.value = ${JSON.stringify(text)}; a.dispatchEvent(new Event('input')); })()`);
  const original = (await page.evaluate('viradaz.songText()')).text;
  const lines = original.split('\n');
  const at = (await page.evaluate('viradaz.state()')).position;
  const id = (await page.evaluate('viradaz.state()')).songId;
  // A good edit: another tempo. Built when the typing stops, it takes over
  // where the song was.
  const faster = original.replace(/"bpm": 112\b/, '"bpm": 118');
  assert.notEqual(faster, original);
  await type(faster);
  await page.until(`viradaz.state().songId !== ${id}`);
  const s = await page.evaluate('viradaz.state()');
  assert.ok(s.position >= at && s.position < at + 10 * kRate, `took over at ${s.position}, was at ${at}`);
  assert.ok(s.playing);
  assert.equal((await page.evaluate('viradaz.songText()')).error, '');

  // Broken, twice: a value out of range in a patch, and JSON that does not
  // parse. The song reader's message, under the line it names; the song
  // plays on as it was.
  const line = lines.findIndex((l) => /"gain": \d+/.test(l));
  assert.ok(line > 0);
  const dir = path.join(work, 'song-text');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(dist, 'examples', 'bank.json'), path.join(dir, 'bank.json'));
  const cases = [
    [faster.split('\n').map((l, i) => (i === line ? l.replace(/"gain": \d+/, '"gain": 300') : l)).join('\n'), line + 1],
    [faster.split('\n').map((l, i) => (i === 5 ? l + ' ]' : l)).join('\n'), 6],
  ];
  const good = (await page.evaluate('viradaz.state()')).songId;
  for (const [text, wantLine] of cases) {
    fs.writeFileSync(path.join(dir, 'flagship.song.json'), text);
    const native = spawnSync(ktz, ['build', 'flagship.song.json', '-o', '-'], { cwd: dir, encoding: 'utf8' });
    assert.notEqual(native.status, 0);
    const reason = native.stderr.split('\n')[0];
    await type(text);
    const shown = await page.until(`viradaz.songText().error.startsWith('line ${wantLine}:') && viradaz.songText().error`);
    assert.equal(shown, `line ${wantLine}: ${reason.replace(/^flagship\.song\.json: (line \d+: )?/, '')}`);
    assert.equal((await page.evaluate('viradaz.songText()')).errorLine, wantLine);
    // The error sits just below its line, and follows it as the text scrolls.
    const place = await page.evaluate(`(() => { const a = document.getElementById('song-text');
      const lh = parseFloat(getComputedStyle(a).lineHeight);
      a.scrollTop = Math.max(0, (${wantLine} - 5) * lh);
      a.dispatchEvent(new Event('scroll'));
      return { top: parseFloat(document.getElementById('song-error').style.top), want: parseFloat(getComputedStyle(a).paddingTop) + ${wantLine} * lh - a.scrollTop, lh }; })()`);
    assert.ok(Math.abs(place.top - place.want) < 1, JSON.stringify(place));
    const now = await page.evaluate('viradaz.state()');
    assert.equal(now.songId, good, 'the last good version plays');
    assert.ok(now.playing);
  }
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, 'desktop-song-text.png'), await page.screenshot());
  await type(faster);
  await page.until('viradaz.songText().error === ""');
  await page.clickOn('#tab-patch');
  assert.deepEqual(page.errors, []);
});

test('the presets: 64 or more by category, a click plays the category\'s phrase as ktz renders it, and load puts one in the editor or on a channel of the song', async () => {
  await page.goto(base);
  await page.evaluate('viradaz.ready.then(() => true)');
  const bank = JSON.parse(fs.readFileSync(path.join(dist, 'examples', 'bank.json')));
  await page.clickOn('#tab-presets');
  const shown = await page.evaluate(`[...document.querySelectorAll('#presets .preset-group')].map((g) =>
    [g.querySelector('h3').textContent, g.querySelectorAll('.preset').length])`);
  assert.ok(shown.reduce((n, [, c]) => n + c, 0) >= 64, JSON.stringify(shown));
  assert.deepEqual(shown.map(([name]) => name), bank.categories.map((c) => c.name).filter((n) => bank.patches.some((p) => p.category === n)));
  // Found by a tag.
  await page.evaluate(`(() => { const f = document.getElementById('preset-find'); f.value = 'acid'; f.dispatchEvent(new Event('input')); })()`);
  const found = await page.evaluate(`[...document.querySelectorAll('#presets .preset:not([hidden]) strong')].map((e) => e.textContent)`);
  assert.ok(found.length > 0 && found.length < 10, found.join(', '));
  await page.evaluate(`(() => { const f = document.getElementById('preset-find'); f.value = ''; f.dispatchEvent(new Event('input')); })()`);

  // One click plays the phrase of the patch's category; its samples are
  // ktz render's of a song that plays that phrase with the patch.
  const patch = bank.patches.find((p) => p.category === 'bass' && p.demoKey === undefined);
  const category = bank.categories.find((c) => c.name === 'bass');
  await page.clickOn(`button[aria-label="Play ${patch.name}"]`);
  await page.until('viradaz.state().live && viradaz.state().liveLevels.some((v) => v > 0.01)');
  const dir = path.join(work, 'presets');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(dist, 'examples', 'bank.json'), path.join(dir, 'bank.json'));
  const want = ktzRender(dir, 'demo', JSON.stringify({
    ticksPerQuarter: 96, tempo: category.phrase.bpm, banks: ['bank.json'],
    channels: [{ channel: 1, patch: patch.name, notes: category.phrase.notes }],
  }), 3);
  assert.deepEqual(await page.evaluate(`viradaz.renderDemo({ samples: ${3 * kRate} }).then((r) => r.chunks)`), want);
  await page.clickOn(`button[aria-label="Play ${patch.name}"]`);  // and it stops
  await page.until('!document.querySelector(\'.preset-play[aria-pressed="true"]\')');

  // Load: into the patch editor, then onto a channel of a song.
  const other = bank.patches.find((p) => p.category === 'pad');
  await page.clickOn(`button[aria-label="Load ${other.name}"]`);
  assert.equal((await page.evaluate('viradaz.editor()')).source, `bank:0:${bank.patches.indexOf(other)}`);
  assert.equal(await page.evaluate('document.getElementById("tab-patch").getAttribute("aria-selected")'), 'true');
  const padBytes = (await page.evaluate('viradaz.editor()')).patch;
  assert.ok(await open('examples/small-hours.song.json'));
  const id = (await page.evaluate('viradaz.state()')).songId;
  await page.clickOn('#tab-presets');
  await page.evaluate(`(() => { const t = document.getElementById('preset-target'); t.value = '1'; t.dispatchEvent(new Event('change')); })()`);
  await page.clickOn(`button[aria-label="Load ${other.name}"]`);
  await page.until(`viradaz.state().songId !== ${id}`);
  const e = await page.evaluate('viradaz.editor()');
  assert.equal(e.source, 'song:1');
  assert.deepEqual(e.patch, padBytes, 'channel 2 plays the preset');
  assert.equal(e.undo, 1);
  assert.deepEqual(page.errors, []);
});
