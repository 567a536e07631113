// make bench-web: the page's render speed in headless Chromium, on the
// flagship, with its SIMD128 build (the engine's four lanes) and with its
// reference build (for browsers without SIMD128) in one run: seconds of
// song rendered per second over its first minute, as the page renders a
// song for its tests (the playback node's processor, through the page's
// renderOffline).
//
//   node web/tests/bench.mjs DIST EXAMPLES   (the page; the native build's modules)
import path from 'node:path';

import { Browser } from './cdp.mjs';
import { serve } from '../serve.mjs';

const [dist, examples] = process.argv.slice(2);
if (!dist || !examples) {
  console.error('usage: node web/tests/bench.mjs DIST EXAMPLES');
  process.exit(2);
}
const kRate = 44100;
const kRounds = 3;
const kSeconds = 60;  // of the flagship's 76

const { server, url: base } = await serve(dist, { mounts: { '/fixtures/': path.resolve(examples) } });
const browser = await Browser.launch();
const speeds = {};
try {
  for (const [name, query] of [['SIMD128', ''], ['reference', '?simd=0']]) {
    const page = await browser.newPage();
    await page.goto(`${base}${query}`);
    await page.evaluate('viradaz.ready.then(() => true)');
    const url = new URL('fixtures/flagship.ktz', base).href;
    if (!(await page.evaluate(`viradaz.openUrl(${JSON.stringify(url)})`))) {
      throw new Error(`${name}: the page did not open ${url}`);
    }
    const samples = kSeconds * kRate;
    await page.evaluate(`viradaz.renderOffline({ samples: ${kRate} })`);  // warm up
    let best = Infinity;
    for (let k = 0; k < kRounds; ++k) {
      const ms = await page.evaluate(`(async () => { const t = performance.now();
          await viradaz.renderOffline({ samples: ${samples}, chunk: ${samples} });
          return performance.now() - t; })()`);
      best = Math.min(best, ms);
    }
    speeds[name] = samples / kRate / (best / 1000);
    console.log(`${name.padEnd(10)} flagship ${(samples / kRate).toFixed(1)} s rendered in ` +
                `${(best / 1000).toFixed(2)} s: ${speeds[name].toFixed(1)}x real time (best of ${kRounds})`);
  }
  console.log(`SIMD128 against the reference build: ${(speeds.SIMD128 / speeds.reference).toFixed(2)}x`);
} finally {
  await browser.close();
  server.close();
}
