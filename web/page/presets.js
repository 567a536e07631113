// The preset browser: a bank's patches by category (in the bank's order),
// each with its description and tags, found by any word of them; one click
// plays the phrase typical of its category (or one note, for a bank without
// phrases), and another opens it in the patch editor or puts it on a
// channel of the song.

export class Presets {
  // host: {banks() [{name, label, patches, raw}], play(bank, patch) (its
  // demo), stop(), open(bankIndex, patchIndex) (in the editor),
  // songChannels() [{channel, name}], toChannel(bankIndex, patchIndex, channel)}
  constructor(root, host) {
    this.root = root;
    this.host = host;
    this.playing = null;  // the button of the demo that plays
    this.find = root.querySelector('#preset-find');
    this.bankSelect = root.querySelector('#preset-bank');
    this.target = root.querySelector('#preset-target');
    this.list = root.querySelector('#presets');
    this.find.addEventListener('input', () => this.filter());
    this.bankSelect.addEventListener('change', () => this.show());
  }

  // The banks or the song changed.
  refresh() {
    const banks = this.host.banks();
    const keep = this.bankSelect.value;
    this.bankSelect.replaceChildren(...banks.map((b, i) => {
      const o = document.createElement('option');
      o.value = String(i);
      o.textContent = b.label || b.name;
      return o;
    }));
    if (keep && Number(keep) < banks.length) this.bankSelect.value = keep;
    const target = this.target.value;
    this.target.replaceChildren(...[['editor', 'the patch editor'],
      ...this.host.songChannels().map((c) => [String(c.channel), `channel ${c.channel + 1} of the song (${c.name})`])]
        .map(([value, text]) => {
          const o = document.createElement('option');
          o.value = value;
          o.textContent = text;
          return o;
        }));
    if ([...this.target.options].some((o) => o.value === target)) this.target.value = target;
    this.show();
  }

  show() {
    const k = Number(this.bankSelect.value || 0);
    const bank = this.host.banks()[k];
    this.list.replaceChildren();
    if (!bank) return;
    const categories = Array.isArray(bank.raw.categories) ? bank.raw.categories : [];
    const order = categories.map((c) => c.name);
    const groups = new Map(order.map((n) => [n, []]));
    bank.patches.forEach((p, i) => {
      const c = groups.has(p.category) ? p.category : '';
      if (!groups.has(c)) groups.set(c, []);
      groups.get(c).push(i);
    });
    this.root.querySelector('#presets-about').textContent =
        `${bank.patches.length} presets${categories.length ? ` in ${categories.length} categories` : ''}. ` +
        '▶ plays a phrase typical of the category; load opens the preset where "load into" says.';
    for (const [name, indexes] of groups) {
      if (!indexes.length) continue;
      const about = categories.find((c) => c.name === name);
      const section = document.createElement('section');
      section.className = 'preset-group';
      const h = document.createElement('h3');
      h.textContent = name || 'other';
      section.append(h);
      if (about && about.description) {
        const d = document.createElement('p');
        d.className = 'note';
        d.textContent = about.description;
        section.append(d);
      }
      const ul = document.createElement('ul');
      for (const i of indexes) ul.append(this.row(k, i, bank.patches[i]));
      section.append(ul);
      this.list.append(section);
    }
    this.filter();
  }

  row(k, i, p) {
    const li = document.createElement('li');
    li.className = 'preset';
    li.dataset.words = [p.name, p.category, p.description, ...p.tags].join(' ').toLowerCase();
    const play = document.createElement('button');
    play.type = 'button';
    play.className = 'preset-play';
    play.textContent = '▶';
    play.setAttribute('aria-label', `Play ${p.name}`);
    play.setAttribute('aria-pressed', 'false');
    play.addEventListener('click', () => {
      if (this.playing === play) {
        this.host.stop();
        this.stopped();
        return;
      }
      this.stopped();
      if (this.host.play(k, i)) {
        this.playing = play;
        play.setAttribute('aria-pressed', 'true');
        play.textContent = '■';
      }
    });
    const text = document.createElement('span');
    text.className = 'preset-text';
    const name = document.createElement('strong');
    name.textContent = p.name;
    const desc = document.createElement('span');
    desc.className = 'dim';
    desc.textContent = p.description;
    text.append(name, ' ', desc);
    if (p.tags.length) {
      const tags = document.createElement('span');
      tags.className = 'tags';
      tags.textContent = p.tags.join(' · ');
      text.append(' ', tags);
    }
    const load = document.createElement('button');
    load.type = 'button';
    load.className = 'preset-load';
    load.textContent = 'load';
    load.setAttribute('aria-label', `Load ${p.name}`);
    load.addEventListener('click', () => {
      const to = this.target.value;
      if (to === 'editor' || !to) this.host.open(k, i);
      else this.host.toChannel(k, i, Number(to));
    });
    li.append(play, text, load);
    return li;
  }

  // The demo that played has ended (or another starts).
  stopped() {
    if (!this.playing) return;
    this.playing.setAttribute('aria-pressed', 'false');
    this.playing.textContent = '▶';
    this.playing = null;
  }

  filter() {
    const words = this.find.value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const li of this.list.querySelectorAll('.preset')) {
      li.hidden = !words.every((w) => li.dataset.words.includes(w));
    }
    for (const s of this.list.querySelectorAll('.preset-group')) {
      s.hidden = ![...s.querySelectorAll('.preset')].some((li) => !li.hidden);
    }
  }
}
