// The live view's page: draws what the board sends over the socket and sends back keys, the
// pen on the touch panel, typed bytes, run controls and register requests. The token of the page's own URL opens the socket.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);
const lcd = $('lcd').getContext('2d');
const view = { state: null, states: 0, frame: 0, scanned: 0, frameTime: 0n, registers: null, hello: null };
window.vboardView = view;  // what the page shows, for a test or a person at the console

let socket = null;
const send = (message) => {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
};

// ---- Terminals: one per UART, raw bytes both ways ------------------------------------------
const terminals = [];
let shown = 0;
function makeTerminals(lines) {
  const tabs = $('tabs');
  for (let n = 0; n < lines; ++n) {
    const term = new Terminal({ convertEol: false, scrollback: 5000, fontSize: 13, rows: 20, cols: 90 });
    const box = document.createElement('div');
    box.style.display = n === shown ? '' : 'none';
    $('terminal').appendChild(box);
    term.open(box);
    term.onData((data) => send({ type: 'serial', line: n, data }));
    terminals.push({ term, box });
    const tab = document.createElement('button');
    tab.textContent = 'UART' + n;
    tab.className = n === shown ? 'current' : '';
    tab.onclick = () => {
      shown = n;
      terminals.forEach((t, i) => { t.box.style.display = i === n ? '' : 'none'; });
      [...tabs.children].forEach((b, i) => { b.className = i === n ? 'current' : ''; });
      terminals[n].term.focus();
    };
    tabs.appendChild(tab);
  }
  window.vboardTerminals = terminals.map((t) => t.term);
}

// ---- Keys ---------------------------------------------------------------------------------
function makeKeys(keys) {
  for (const name of keys) {
    const button = document.createElement('button');
    button.textContent = name;
    button.className = 'key';
    button.id = 'key-' + name;
    const press = (down) => (event) => {
      event.preventDefault();
      if (button.classList.contains('down') === down) return;
      button.classList.toggle('down', down);
      send({ type: 'key', name, down });
    };
    button.addEventListener('pointerdown', press(true));
    button.addEventListener('pointerup', press(false));
    button.addEventListener('pointerleave', press(false));
    $('keys').appendChild(button);
  }
}

// ---- The touch panel: the pen pressed, dragged and lifted on the LCD picture -----------------
function makeTouch(width, height) {
  const canvas = $('lcd');
  let down = false, last = '';
  const point = (event) => {
    const box = canvas.getBoundingClientRect();
    const x = Math.min(width - 1, Math.max(0, Math.floor((event.clientX - box.left) * width / box.width)));
    const y = Math.min(height - 1, Math.max(0, Math.floor((event.clientY - box.top) * height / box.height)));
    return { x, y };
  };
  const pen = (event) => {
    const { x, y } = point(event);
    if (x + ',' + y === last) return;
    last = x + ',' + y;
    send({ type: 'pen', x, y });
  };
  canvas.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    canvas.setPointerCapture(event.pointerId);
    down = true;
    last = '';
    pen(event);
  });
  canvas.addEventListener('pointermove', (event) => { if (down) pen(event); });
  const lift = () => {
    if (!down) return;
    down = false;
    send({ type: 'pen' });
  };
  canvas.addEventListener('pointerup', lift);
  canvas.addEventListener('pointercancel', lift);
  canvas.style.cursor = 'crosshair';
}

// ---- The buzzer's tone, on request ----------------------------------------------------------
let audio = null, oscillator = null;
function tone(hz) {
  const wanted = $('sound').checked && hz > 0;
  if (!wanted) {
    if (oscillator) { oscillator.stop(); oscillator = null; }
    return;
  }
  audio = audio || new AudioContext();
  if (!oscillator) {
    oscillator = audio.createOscillator();
    oscillator.type = 'square';
    const gain = audio.createGain();
    gain.gain.value = 0.05;
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start();
  }
  oscillator.frequency.value = hz;
}
$('sound').onchange = () => tone(view.state ? view.state.buzzer_hz : 0);

// ---- What the board sends -------------------------------------------------------------------
function showState(state) {
  view.state = state;
  ++view.states;
  $('time').textContent = state.time_text;
  $('speed').textContent = state.running ? state.speed.toFixed(2) + ' x' : 'paused';
  state.leds.forEach((lit, i) => $('led' + (i + 1)).classList.toggle('lit', lit));
  $('buzzer').classList.toggle('on', state.buzzer_hz > 0);
  $('buzzer-hz').textContent = state.buzzer_hz > 0 ? state.buzzer_hz + ' Hz' : 'off';
  tone(state.buzzer_hz);
  $('backlight').textContent = state.backlight < 0 ? '-' : state.backlight + ' %';
  $('panel-power').textContent = state.panel_power ? 'on' : 'off';
  $('video').textContent = state.video ? 'on' : 'off';
  // The panel is seen through its backlight; the canvas keeps the pixels as scanned out.
  const light = state.panel_power ? Math.max(0, state.backlight) / 100 : 0;
  $('backlight-shade').style.opacity = String(1 - (0.15 + 0.85 * light));
  for (const [name, level] of Object.entries(state.pins)) {
    const key = $('key-' + name);
    if (key) key.title = name + ' pin ' + (level ? 'high' : 'low');
  }
  document.body.dataset.running = state.running;
}

function showFrame(buffer) {
  const head = new DataView(buffer, 0, 28);
  view.frame = head.getUint32(4, true);
  view.scanned = Number(head.getBigUint64(8, true));
  view.frameTime = head.getBigUint64(16, true);
  const width = head.getUint16(24, true), height = head.getUint16(26, true);
  lcd.putImageData(new ImageData(new Uint8ClampedArray(buffer, 28, width * height * 4), width, height), 0, 0);
  $('frame').textContent = view.frame + ' (panel ' + view.scanned + ')';
}

function showRegisters(reply) {
  view.registers = reply;
  const body = $('registers').tBodies[0];
  body.textContent = '';
  $('registers-time').textContent = reply.error ? reply.error : reply.block + ' at ' + reply.time;
  for (const r of reply.registers || []) {
    const row = body.insertRow();
    row.insertCell().textContent = r.name;
    row.insertCell().textContent = r.address;
    row.insertCell().textContent = r.value;
    const fields = row.insertCell();
    fields.className = 'fields';
    fields.textContent = r.fields.map(([name, value]) => name + '=' + value).join(' ');
  }
}

function connect() {
  socket = new WebSocket('ws://' + location.host + '/socket?token=' + encodeURIComponent(token));
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => { $('connection').textContent = 'live'; $('connection').className = 'on'; };
  socket.onclose = () => { $('connection').textContent = 'disconnected'; $('connection').className = 'off'; };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') {
      const bytes = new Uint8Array(event.data);
      if (bytes[0] === 0x53) {  // 'S', the line, then its bytes
        const t = terminals[bytes[1]];
        if (t) t.term.write(bytes.subarray(2));
      } else {
        showFrame(event.data);
      }
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === 'hello') {
      view.hello = message;
      makeTerminals(message.lines);
      makeKeys(message.keys);
      if (message.touch) makeTouch(message.width, message.height);
      for (const name of message.blocks) $('block').add(new Option(name, name));
    } else if (message.type === 'state') {
      showState(message);
    } else if (message.type === 'registers') {
      showRegisters(message);
    }
  };
}

$('run').onclick = () => send({ type: 'run' });
$('pause').onclick = () => send({ type: 'pause' });
$('step').onclick = () => send({ type: 'step', us: Number($('step-size').value) });
$('read-registers').onclick = () => send({ type: 'registers', block: $('block').value });
connect();
