// The song's text in the page: a plain text area with line numbers, built
// again each time the typing pauses and played on from where the song is,
// as `ktz play --watch` does. A text that does not build leaves the last
// good version playing and shows the song reader's first error under the
// line it is about.
import { lineOf, nodeAt, parse } from './jsontext.js';

const kPause = 600;  // ms of no typing before the text is built

// The line a song reader's message is about: "line N: ..." for JSON that
// does not parse, else the place its path names ("NAME: channels[1].notes[7]: ...").
export function errorLine(text, message) {
  const rest = message.replace(/^[^:]*: /, '');
  const direct = /^line (\d+)\b/.exec(rest);
  if (direct) return Number(direct[1]);
  const path = /^([A-Za-z_][\w.]*(\[\d+\])*(\.[\w]+(\[\d+\])*)*):/.exec(rest);
  if (!path) return 1;
  try {
    const { node } = nodeAt(parse(text), path[1]);
    return lineOf(text, node.start);
  } catch {
    return 1;
  }
}

export class SongText {
  // build(text): a promise of null when the text built and plays, or of
  // the error message.
  constructor(root, build) {
    this.root = root;
    this.build = build;
    this.area = root.querySelector('#song-text');
    this.lines = root.querySelector('#song-lines');
    this.error = root.querySelector('#song-error');
    this.state = root.querySelector('#song-state');
    this.timer = 0;
    this.errorAt = 0;  // the line the error is shown under, 0: none
    this.building = Promise.resolve();
    this.area.addEventListener('input', () => {
      this.showLines();
      clearTimeout(this.timer);
      this.say('edited: built when you stop typing');
      this.timer = setTimeout(() => this.rebuild(), kPause);
    });
    this.area.addEventListener('scroll', () => {
      this.lines.scrollTop = this.area.scrollTop;
      this.place();
    });
    this.area.addEventListener('keydown', (e) => {
      // Tab indents inside the text; Escape then Tab leaves it.
      if (e.key === 'Tab' && !e.shiftKey && this.tabIndents) {
        e.preventDefault();
        document.execCommand('insertText', false, '  ');
      } else if (e.key === 'Escape') {
        this.tabIndents = false;
      }
    });
    this.area.addEventListener('focus', () => { this.tabIndents = true; });
  }

  say(text) {
    this.state.textContent = text;
  }

  // Shows a song's text (null: none).
  set(text) {
    clearTimeout(this.timer);
    this.area.value = text ?? '';
    this.area.disabled = text == null;
    this.showError(null);
    this.showLines();
    this.say(text == null ? 'no song loaded' : 'as loaded');
  }

  get text() {
    return this.area.value;
  }

  // Puts a text there that the page made (a patch edited in the editor),
  // keeping the cursor's line.
  replace(text) {
    const { selectionStart, scrollTop } = this.area;
    this.area.value = text;
    this.area.selectionStart = this.area.selectionEnd = Math.min(selectionStart, text.length);
    this.area.scrollTop = scrollTop;
    this.showLines();
  }

  async rebuild() {
    clearTimeout(this.timer);
    const text = this.area.value;
    this.say('building…');
    const error = await this.build(text);
    if (text !== this.area.value) return;  // typed on meanwhile: the next pause builds it
    this.showError(error ? { line: errorLine(text, error), message: error } : null);
    this.say(error ? 'not built: the last good version plays' : 'built: playing from where it was');
    return error;
  }

  showLines() {
    const count = this.area.value.split('\n').length;
    let out = '';
    for (let i = 1; i <= count; ++i) out += `${i}\n`;
    this.lines.textContent = out;
    this.markLine();
  }

  markLine() {
    if (!this.errorAt) return;
    const rows = this.lines.textContent.split('\n');
    this.lines.replaceChildren();
    rows.forEach((r, i) => {
      if (i + 1 === this.errorAt) {
        const mark = document.createElement('mark');
        mark.textContent = r;
        this.lines.append(mark, '\n');
      } else if (r) {
        this.lines.append(`${r}\n`);
      }
    });
  }

  showError(e) {
    this.errorAt = e ? e.line : 0;
    this.error.hidden = !e;
    // The reader's message without the file's name (this is the file) and
    // without its own line number (it is in front).
    const said = e ? e.message.replace(/^[^:]*: /, '').replace(/^line \d+: /, '') : '';
    this.error.textContent = e ? `line ${e.line}: ${said}` : '';
    this.error.dataset.line = e ? String(e.line) : '';
    this.showLines();
    this.place();
  }

  // The error sits just under its line, moving with the text as it scrolls.
  place() {
    if (!this.errorAt) return;
    const style = getComputedStyle(this.area);
    const lineHeight = parseFloat(style.lineHeight);
    const top = parseFloat(style.paddingTop) + this.errorAt * lineHeight - this.area.scrollTop;
    this.error.style.top = `${Math.max(0, Math.min(top, this.area.clientHeight - 8))}px`;
  }
}
