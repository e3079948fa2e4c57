// The tab list, with the keyboard pattern of accessible tabs and the last tab remembered.

const KEY = 'Vosquet tab';

function stored() {
  try {
    return localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

function store(id) {
  try {
    localStorage.setItem(KEY, id);
  } catch {
    // Storage the browser refuses is skipped.
  }
}

export class Tabs {
  constructor(list, onchange) {
    this.tabs = [...list.querySelectorAll('[role="tab"]')];
    this.onchange = onchange;
    list.addEventListener('click', (event) => {
      const tab = event.target.closest('[role="tab"]');
      if (tab) this.choose(tab.id, true);
    });
    list.addEventListener('keydown', (event) => this.#key(event));
    const last = stored();
    this.current = null;
    this.choose(this.tabs.some((t) => t.id === last) ? last : this.tabs[0].id, false);
  }

  #key(event) {
    const at = this.tabs.findIndex((t) => t.id === this.current);
    let next = null;
    if (event.key === 'ArrowRight') next = (at + 1) % this.tabs.length;
    else if (event.key === 'ArrowLeft') next = (at - 1 + this.tabs.length) % this.tabs.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = this.tabs.length - 1;
    if (next === null) return;
    event.preventDefault();
    this.choose(this.tabs[next].id, true);
    this.tabs[next].focus();
  }

  choose(id, remember) {
    for (const tab of this.tabs) {
      const chosen = tab.id === id;
      tab.setAttribute('aria-selected', chosen ? 'true' : 'false');
      tab.tabIndex = chosen ? 0 : -1;
      document.getElementById(tab.getAttribute('aria-controls')).hidden = !chosen;
    }
    this.current = id;
    if (remember) store(id);
    this.onchange(id);
  }

  busy(id, on) {
    const tab = this.tabs.find((t) => t.id === id);
    tab.querySelector('.busy-dot').hidden = !on;
    tab.classList.toggle('busy', on);
  }
}
