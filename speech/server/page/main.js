// Start-up and refresh: one picker per task, the tabs and the three panels.
import * as api from './api.js';
import { ModelPicker } from './picker.js';
import { Tabs } from './tabs.js';
import { SpeakPanel } from './speak.js';
import { TranscribePanel } from './transcribe.js';
import { LivePanel } from './live.js';

const TASKS = ['synthesis', 'recognition', 'detection'];
const notice = document.getElementById('notice');
const where = document.getElementById('where');
where.textContent = 'on ' + location.host;

const handed = new Map();
let follow = null;

const pickers = {};
for (const task of TASKS) pickers[task] = new ModelPicker(task, { onheld: (held) => hand(task, held), refresh });

let tabs = null;
const transcribe = new TranscribePanel(document.getElementById('panel-transcribe'));
const speak = new SpeakPanel(document.getElementById('panel-speak'), (wave, label) => {
  transcribe.use(wave, label);
  tabs.choose('tab-transcribe', true);
});
const live = new LivePanel(document.getElementById('panel-live'), (running) => tabs.busy('tab-live', running));

function placePickers(tabId) {
  const panel = document.getElementById(document.getElementById(tabId).getAttribute('aria-controls'));
  for (const slot of panel.querySelectorAll('.picker-slot')) slot.append(pickers[slot.dataset.task].element);
}

tabs = new Tabs(document.querySelector('[role="tablist"]'), placePickers);

// Hands a held record to the panels only when it changed, so that a refresh that changes
// nothing leaves what the user typed alone.
function hand(task, held) {
  const text = JSON.stringify(held);
  if (handed.get(task) === text) return;
  handed.set(task, text);
  if (task === 'synthesis') speak.show(held);
  else if (task === 'recognition') {
    transcribe.show(held);
    live.show(held);
  } else {
    transcribe.showDetection(held);
    live.showDetection(held);
  }
}

function showNotice(text) {
  notice.textContent = text;
  notice.hidden = text === '';
}

async function refresh() {
  let state;
  try {
    state = await api.models();
  } catch (error) {
    showNotice(error.message);
    return;
  }
  showNotice('');
  document.title = 'Vosquet ' + state.catalog.version;
  where.textContent = 'on ' + location.host;
  for (const task of TASKS) pickers[task].show(state);
  for (const task of TASKS) hand(task, state[task].held);
  // Follows a load that another page started.
  const other = TASKS.some((task) => state[task].replacing !== null && !pickers[task].loading);
  if (other && follow === null) {
    follow = setTimeout(() => {
      follow = null;
      refresh();
    }, 500);
  }
}

refresh();
