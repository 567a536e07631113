// A small client of the browser's DevTools protocol over a pipe, enough for
// the page's tests: a headless Chromium from the system (found on PATH or
// named by VIRADAZ_CHROMIUM), pages to navigate, evaluate in, type into and
// take screenshots of, and downloads into a folder.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function findChromium() {
  const named = process.env.VIRADAZ_CHROMIUM;
  if (named) return named;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  return null;
}

export class Browser {
  static async launch({ executable = findChromium(), width = 1280, height = 900 } = {}) {
    if (!executable) throw new Error('no chromium found (install it with scripts/deps.sh web, or set VIRADAZ_CHROMIUM)');
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'viradaz-chromium-'));
    const args = [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--mute-audio',
      '--autoplay-policy=no-user-gesture-required',
      `--window-size=${width},${height}`,
      // A host name that is not this machine's own, for pages on an
      // insecure origin.
      '--host-resolver-rules=MAP insecure.test 127.0.0.1',
      `--user-data-dir=${profile}`,
      '--remote-debugging-pipe',
    ];
    // Chromium refuses to start as root with its sandbox; users are not root.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
    const browser = new Browser(child, profile, () => stderr);
    await browser.send('Browser.getVersion');
    return browser;
  }

  constructor(child, profile, stderr) {
    this.child = child;
    this.profile = profile;
    this.stderr = stderr;
    this.next = 1;
    this.calls = new Map();
    this.listeners = new Set();
    this.closed = false;
    let pending = '';
    child.stdio[4].on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\0')) >= 0) {
        const message = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        this.dispatch(message);
      }
    });
    child.on('exit', (code, signal) => {
      this.closed = true;
      for (const { reject } of this.calls.values()) {
        reject(new Error(`chromium ended (${signal || code}): ${this.stderr()}`));
      }
      this.calls.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.calls.get(message.id);
      this.calls.delete(message.id);
      if (!call) return;
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId) {
    if (this.closed) return Promise.reject(new Error('chromium has ended'));
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.calls.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  // Resolves with the first event `method` (of `sessionId`) that `test` accepts.
  waitFor(method, { sessionId, test = () => true, timeout = 20000 } = {}) {
    return new Promise((resolve, reject) => {
      const listener = (m) => {
        if (m.method !== method || (sessionId && m.sessionId !== sessionId) || !test(m.params)) return;
        this.listeners.delete(listener);
        clearTimeout(timer);
        resolve(m.params);
      };
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${method} within ${timeout} ms`));
      }, timeout);
      this.listeners.add(listener);
    });
  }

  // A page of `width` by `height` CSS pixels; `mobile` emulates a phone's
  // screen and touch.
  async newPage({ width = 1280, height = 900, mobile = false } = {}) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId, targetId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Network.enable');
    await page.send('Performance.enable');
    await page.send('Emulation.setDeviceMetricsOverride', {
      width, height, deviceScaleFactor: 1, mobile,
    });
    if (mobile) await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
    return page;
  }

  async downloadsTo(folder) {
    await this.send('Browser.setDownloadBehavior', {
      behavior: 'allow', downloadPath: folder, eventsEnabled: true,
    });
  }

  async close() {
    if (!this.closed) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// The key down and key up events of a key (see Page.press).
function keyEvents(key, shift) {
  const named = {
    ' ': ['Space', 32], ArrowLeft: ['ArrowLeft', 37], ArrowUp: ['ArrowUp', 38],
    ArrowRight: ['ArrowRight', 39], ArrowDown: ['ArrowDown', 40], Home: ['Home', 36],
    End: ['End', 35], PageUp: ['PageUp', 33], PageDown: ['PageDown', 34],
    Escape: ['Escape', 27], Enter: ['Enter', 13], Tab: ['Tab', 9],
  };
  const [code, keyCode] = named[key] || [/^[0-9]$/.test(key) ? `Digit${key}` : `Key${key.toUpperCase()}`,
                                         key.toUpperCase().charCodeAt(0)];
  const text = key.length === 1 ? key : key === 'Enter' ? '\r' : undefined;
  const modifiers = shift || /^[A-Z]$/.test(key) ? 8 : 0;
  return [
    { type: text ? 'keyDown' : 'rawKeyDown', key, code, text, windowsVirtualKeyCode: keyCode, modifiers },
    { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode, modifiers },
  ];
}

export class Page {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.errors = [];  // uncaught exceptions and console errors, as text
    this.failedRequests = [];  // "URL: reason" of requests that failed or got a 4xx or 5xx
    browser.listeners.add((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Network.responseReceived' && m.params.response.status >= 400) {
        this.failedRequests.push(`${m.params.response.url}: HTTP ${m.params.response.status}`);
      } else if (m.method === 'Network.loadingFailed' && !m.params.canceled) {
        this.failedRequests.push(`${m.params.requestId}: ${m.params.errorText}`);
      } else if (m.method === 'Runtime.exceptionThrown') {
        const d = m.params.exceptionDetails;
        this.errors.push((d.exception && d.exception.description) || d.text);
      } else if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') {
        this.errors.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
      }
    });
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = this.browser.waitFor('Page.loadEventFired', { sessionId: this.sessionId });
    const r = await this.send('Page.navigate', { url });
    if (r.errorText) throw new Error(`${url}: ${r.errorText}`);
    await loaded;
  }

  // The value of an expression (awaited when it is a promise).
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: true,
    });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`in the page: ${(d.exception && d.exception.description) || d.text}`);
    }
    return r.result.value;
  }

  // Evaluates `expression` until it is truthy; its value.
  async until(expression, { timeout = 20000, every = 50 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await this.evaluate(expression);
      if (v) return v;
      if (Date.now() > end) throw new Error(`still false after ${timeout} ms: ${expression}`);
      await new Promise((r) => setTimeout(r, every));
    }
  }

  async setFiles(selector, files) {
    const { root } = await this.send('DOM.getDocument', { depth: 1 });
    const { nodeId } = await this.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    await this.send('DOM.setFileInputFiles', { nodeId, files });
  }

  // Presses a key as the keyboard does: key is a DOM key value (' ',
  // 'ArrowRight', 'l', '+', 'A' with shift, 'Tab'); `shift` holds shift
  // down with it.
  async press(key, { shift = false } = {}) {
    for (const event of keyEvents(key, shift)) await this.send('Input.dispatchKeyEvent', event);
  }

  // Presses the keys one after another with no wait between them: the events
  // go out together, so the page gets them as close together as it can take
  // them, however long a round trip to the browser takes.
  async pressTogether(keys) {
    await Promise.all(keys.flatMap((key) => keyEvents(key, false)).map((e) => this.send('Input.dispatchKeyEvent', e)));
  }

  async click(x, y) {
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
    }
  }

  // A tap of a finger at x, y (a touch screen).
  async tap(x, y) {
    await this.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await this.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  }

  // Clicks (or taps) the middle of the element `selector`, scrolled into view.
  async clickOn(selector, { touch = false } = {}) {
    const c = await this.evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null; e.scrollIntoView({ block: 'nearest' });
      const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    if (!c) throw new Error(`no ${selector} on the page`);
    if (touch) await this.tap(c.x, c.y);
    else await this.click(c.x, c.y);
  }

  // Seconds of work the page's main thread has done since it started.
  async mainThreadSeconds() {
    const { metrics } = await this.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'ThreadTime').value;
  }

  // The accessibility tree: [{role, name, pressed, ...}] of the nodes that
  // are not ignored.
  async accessibilityTree() {
    const { nodes } = await this.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => {
      const out = { role: n.role && n.role.value, name: n.name && n.name.value };
      for (const p of n.properties || []) out[p.name] = p.value.value;
      return out;
    });
  }

  async close() {
    await this.browser.send('Target.closeTarget', { targetId: this.targetId });
  }

  // The viewport, or with `selector` that element, however far down the
  // page it is.
  async screenshot(selector) {
    const params = { format: 'png' };
    if (selector) {
      const r = await this.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height }; })()`);
      Object.assign(params, { clip: { ...r, scale: 1 }, captureBeyondViewport: true });
    }
    const { data } = await this.send('Page.captureScreenshot', params);
    return Buffer.from(data, 'base64');
  }
}
