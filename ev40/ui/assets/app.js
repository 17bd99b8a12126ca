// The board's page: draws what the board shows (a stream of server-sent
// events from /api/events) and sends what the user does (/api/input,
// /api/control). No other resource is fetched.
'use strict';

const W = 320, H = 240;
// The panel's 16 grey levels, 0 (clear) to 15 (darkest), between the tint of
// an unlit STN pixel and its ink.
const CLEAR = [0xc7, 0xcf, 0xbc], INK = [0x1b, 0x22, 0x2c];
const PALETTE = Array.from({ length: 16 }, (_, g) => CLEAR.map((c, i) => Math.round(c + (INK[i] - c) * g / 15)));
// The 7-segment latch: a segment is lit while its bit is 0.
const SEG_BITS = { a: 7, b: 6, c: 5, dp: 4, d: 3, e: 2, g: 1, f: 0 };

const $ = (id) => document.getElementById(id);

// What tests and curious users can read: the last view, the frames drawn and
// the latency of the last ones (ms from the change being due to the draw).
const ev40 = window.ev40 = { palette: PALETTE, view: null, lcdSeq: -1, frames: 0, latency: [], delivery: [], connected: false };

// ---- the LCD
const canvas = $('lcd');
const ctx = canvas.getContext('2d', { alpha: false });
const image = ctx.createImageData(W, H);
// A clear panel until the first frame arrives.
ctx.fillStyle = `rgb(${PALETTE[0].join(',')})`;
ctx.fillRect(0, 0, W, H);

function drawLcd(ev) {
  const data = JSON.parse(ev.data);
  const bin = atob(data.pixels);
  const px = image.data;
  const put = (o, c) => { px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255; };
  // Two pixels a byte, the left one in the high nibble.
  for (let i = 0; i < bin.length; i++) {
    const b = bin.charCodeAt(i);
    put(8 * i, PALETTE[b >> 4]);
    put(8 * i + 4, PALETTE[b & 15]);
  }
  ctx.putImageData(image, 0, 0);
  // A stream's first frame is the one the board showed already: no latency.
  const fresh = ev40.lcdSeq >= 0 && data.seq > ev40.lcdSeq;
  ev40.lcdSeq = data.seq;
  ev40.frames++;
  if (fresh && data.t) {
    ev40.latency.push(Date.now() - data.t + (data.lag || 0));
    ev40.delivery.push(Date.now() - data.t);
    if (ev40.latency.length > 200) { ev40.latency.shift(); ev40.delivery.shift(); }
  }
}

let scale = Number(localStorage.getItem('ev40.scale')) || 2;
function setScale(s) {
  scale = Math.min(6, Math.max(1, s));
  // A whole number of device pixels per panel pixel, also on a screen with
  // a fractional pixel ratio, so that every panel pixel is the same square.
  const dpr = window.devicePixelRatio || 1;
  const k = Math.max(1, Math.round(scale * dpr));
  // Only the width: the height follows, and CSS caps the width at what
  // the screen has (a phone shows the whole panel, a little smaller).
  canvas.style.width = W * k / dpr + 'px';
  $('zoom').textContent = scale + '×';
  localStorage.setItem('ev40.scale', String(scale));
}
$('zoom-in').addEventListener('click', () => setScale(scale + 1));
$('zoom-out').addEventListener('click', () => setScale(scale - 1));
setScale(scale);
// The browser's zoom changes the pixel ratio (and fires resize).
window.addEventListener('resize', () => setScale(scale));

// ---- the view: LEDs, display, meters, controls
function pad(n, w) { return String(n).padStart(w, '0'); }
function clock(seconds) {
  const ms = Math.floor(seconds * 1000);
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60, s = Math.floor(ms / 1000) % 60;
  return `${h}:${pad(m, 2)}:${pad(s, 2)}.${pad(ms % 1000, 3)}`;
}

const segs = [...document.querySelectorAll('#seg [data-seg]')];
// DOM writes only where something changed: a page left open costs little.
const shown = new Map();
function put(id, text) {
  if (shown.get(id) === text) return;
  shown.set(id, text);
  $(id).textContent = text;
}
function showView(ev) {
  const v = JSON.parse(ev.data);
  const was = ev40.view || {};
  ev40.view = v;
  if (v.ended) {
    // ev40 has stopped: nothing to reconnect to. What the page holds (the
    // console, the analyser's strip) stays to be read and saved.
    stream.close();
    ev40.connected = false;
    $('link').textContent = 'run ended';
    $('link').className = 'link off';
    document.body.classList.add('ended');
    for (const b of document.querySelectorAll('.bar button, .key, .pb, #line')) b.disabled = true;
    for (const [id, el] of [...held]) { held.delete(id); el.classList.remove('down'); }
  }
  if (was.screen !== v.screen) showLegend(v.screen);
  timeline.show(v);
  if (was.time_ps !== v.time_ps) analyser.schedule();
  if (!was.leds || was.leds.left !== v.leds.left) $('led-left').classList.toggle('lit', v.leds.left);
  if (!was.leds || was.leds.right !== v.leds.right) $('led-right').classList.toggle('lit', v.leds.right);
  if (was.segments !== v.segments) {
    for (const s of segs) s.classList.toggle('lit', !(v.segments >> SEG_BITS[s.dataset.seg] & 1));
    put('segs', '0x' + v.segments.toString(16).padStart(2, '0'));
  }
  put('time', clock(v.time));
  put('rtf', v.ended ? 'ended' : v.running ? v.rtf.toFixed(v.rtf < 10 ? 2 : v.rtf < 100 ? 1 : 0) + '×' : v.debugger ? 'held by GDB' : v.timeline && v.timeline.past ? 'in the past' : 'paused');
  put('load', Math.round(v.load * 100) + ' %');
  if (was.running !== v.running) {
    $('run').classList.toggle('paused', !v.running);
    $('run').querySelector('.label').textContent = v.running ? 'Pause board' : 'Run board';
  }
  if (was.speed !== v.speed)
    for (const b of document.querySelectorAll('.speed button'))
      b.setAttribute('aria-checked', String(b.dataset.speed === String(v.speed)));
}

// ---- the console
const pre = $('console');
const MAX_CONSOLE = 100000;
function appendConsole(text, cls) {
  const stick = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const node = cls ? Object.assign(document.createElement('span'), { className: cls, textContent: text }) : document.createTextNode(text);
  pre.appendChild(node);
  while (pre.textContent.length > MAX_CONSOLE && pre.firstChild) pre.removeChild(pre.firstChild);
  if (stick) pre.scrollTop = pre.scrollHeight;
}
$('clear').addEventListener('click', () => { pre.textContent = ''; });
$('send').addEventListener('submit', (e) => {
  e.preventDefault();
  const line = $('line').value;
  $('line').value = '';
  postInput({ console: line + '\n' });
  appendConsole('› ' + line + '\n', 'sent');
});

// ---- the stream
let stream = null;
function connect() {
  const es = stream = new EventSource('/api/events');
  // Each connection starts with the console's recent history: shown afresh.
  es.addEventListener('open', () => { ev40.connected = true; ev40.lcdSeq = -1; ev40.view = null; pre.textContent = ''; $('link').textContent = 'live'; $('link').className = 'link on'; });
  es.addEventListener('error', () => { ev40.connected = false; $('link').textContent = 'reconnecting'; $('link').className = 'link off'; });
  es.addEventListener('lcd', drawLcd);
  es.addEventListener('view', showView);
  es.addEventListener('console', (ev) => appendConsole(JSON.parse(ev.data).replace(/\r\n?/g, '\n')));
  // The board moved in time: its output as of the new moment.
  es.addEventListener('console_reset', (ev) => { pre.textContent = ''; appendConsole(JSON.parse(ev.data).replace(/\r\n?/g, '\n')); });
  // A reset (from this page, another or the API) comes in the console's
  // order: the mark stands where the board's output before it ends.
  es.addEventListener('reset', (ev) => appendConsole(`\u2014 board reset at ${clock(JSON.parse(ev.data).at)} \u2014\n`, 'mark'));
  es.addEventListener('trace_head', (ev) => analyser.head(JSON.parse(ev.data)));
  es.addEventListener('trace', (ev) => analyser.add(JSON.parse(ev.data)));
}

// ---- inputs
// A request that fails on the way (a connection the server was closing) is
// sent once more; a refusal is only reported.
function post(path, body, again = true) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
    .then((r) => { if (!r.ok) console.warn(`ev40: ${path} ${JSON.stringify(body)}: ${r.status}`); })
    .catch((e) => {
      console.warn(`ev40: ${path} ${JSON.stringify(body)}: ${e}`);
      if (again) return post(path, body, false);
    });
}
// Presses and releases go one at a time: two requests in flight may reach
// the server in either order, and a release ahead of its press would leave
// the key held.
let inputs = Promise.resolve();
function postInput(body) {
  inputs = inputs.then(() => post('/api/input', body));
  return inputs;
}
const held = new Map();  // 'key:3', 'button:left' -> element
function press(kind, code, el, down) {
  const id = kind + ':' + code;
  if (down === held.has(id)) return;
  if (down) held.set(id, el); else held.delete(id);
  el.classList.toggle('down', down);
  postInput({ [kind]: code, action: down ? 'down' : 'up' });
}
function holdable(el, kind, code) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    el.setPointerCapture(e.pointerId);
    press(kind, code, el, true);
  });
  for (const t of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(t, () => press(kind, code, el, false));
  el.addEventListener('keydown', (e) => { if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); press(kind, code, el, true); } });
  el.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') press(kind, code, el, false); });
}

const keys = {};
for (let code = 0; code < 16; code++) {
  const k = document.createElement('button');
  k.type = 'button';
  k.className = 'key';
  k.textContent = code.toString(16).toUpperCase();
  k.dataset.key = String(code);
  k.setAttribute('aria-label', 'key ' + k.textContent);
  holdable(k, 'key', code);
  $('keypad').appendChild(k);
  keys[code.toString(16)] = k;
}
holdable($('pb-left'), 'button', 'left');
holdable($('pb-right'), 'button', 'right');

function keyTarget(e) {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k.length === 1 && keys[k]) return ['key', parseInt(k, 16), keys[k]];
  if (e.key === 'ArrowLeft') return ['button', 'left', $('pb-left')];
  if (e.key === 'ArrowRight') return ['button', 'right', $('pb-right')];
  return null;
}
window.addEventListener('keydown', (e) => {
  const t = keyTarget(e);
  if (!t) return;
  e.preventDefault();
  if (!e.repeat) press(t[0], t[1], t[2], true);
});
window.addEventListener('keyup', (e) => {
  const t = keyTarget(e);
  if (t) press(t[0], t[1], t[2], false);
});
// A key the page never sees go up (the window lost focus) is let go.
window.addEventListener('blur', () => {
  for (const [id, el] of [...held]) { const [kind, code] = id.split(':'); press(kind, kind === 'key' ? Number(code) : code, el, false); }
});

// ---- controls
$('run').addEventListener('click', () => post('/api/control', { run: !(ev40.view && ev40.view.running) }));
$('reset').addEventListener('click', () => post('/api/control', { reset: true }));
for (const b of document.querySelectorAll('.speed button'))
  b.addEventListener('click', () => post('/api/control', { speed: b.dataset.speed === 'max' ? 'max' : Number(b.dataset.speed) }));

// ---- the timeline: the history the board keeps (GET /api/state's
// `timeline`). Dragging back shows the board at that moment; "Resume from
// here" goes on from it, the future discarded; a key or button pressed
// there does the same.
const timeline = (() => {
  const range = $('tl');
  let dragging = false, inflight = false, wanted = null, sent = null;
  // One seek in flight at a time; a drag sends the latest place when it is answered.
  function seek(to) {
    wanted = to;
    if (inflight) return;
    const go = () => {
      const body = { seek: wanted };
      sent = wanted;
      wanted = null;
      inflight = true;
      post('/api/timeline', body).finally(() => { inflight = false; if (wanted !== null) go(); });
    };
    go();
  }
  range.addEventListener('pointerdown', () => { dragging = true; });
  for (const t of ['pointerup', 'pointercancel']) range.addEventListener(t, () => { dragging = false; });
  range.addEventListener('input', () => {
    const v = Number(range.value);
    seek(v >= Number(range.max) ? 'end' : v);
  });
  $('tl-resume').addEventListener('click', () => post('/api/timeline', { resume: true }));
  $('tl-now').addEventListener('click', () => seek('end'));
  function show(v) {
    const t = v.timeline;
    if (!t) return;
    $('timeline').hidden = !t.on;
    $('tl-tools').hidden = !t.on;
    if (!t.on) return;
    range.min = String(t.start);
    range.max = String(t.end);
    if (!dragging && !inflight && wanted === null) range.value = String(t.past ? v.time : t.end);
    put('tl-at', t.past ? clock(v.time) : 'live');
    range.title = `${clock(t.start)} to ${clock(t.end)}`;
    $('tl-resume').disabled = !t.past;
    $('tl-now').disabled = !t.past;
    document.body.classList.toggle('past', t.past);
  }
  // For tests: whether a seek is still on its way, and the last one sent.
  return { show, seek, busy: () => inflight || wanted !== null, sent: () => sent };
})();
ev40.timeline = timeline;

// ---- the legend: what the keys do on the screen the LCD shows, from the
// image's own IMAGE.keys.json (GET /api/legend; none without one)
let legend = { screens: [] };
function showLegend(screen) {
  ev40.legendScreen = screen;
  const box = $('legend'), list = $('legend-list');
  for (const k of Object.values(keys)) { k.classList.remove('has-role'); k.removeAttribute('title'); }
  for (const b of [$('pb-left'), $('pb-right')]) { b.classList.remove('has-role'); b.removeAttribute('title'); }
  if (!legend.screens.length) { box.hidden = true; return; }
  box.hidden = false;
  list.textContent = '';
  const s = legend.screens[screen];
  $('legend-screen').textContent = s ? s.name : 'this screen';
  if (!s) {
    list.appendChild(Object.assign(document.createElement('li'), { className: 'none', textContent: 'nothing named for it' }));
    return;
  }
  const row = (cap, text, el) => {
    const li = document.createElement('li');
    li.appendChild(Object.assign(document.createElement('kbd'), { textContent: cap }));
    li.appendChild(document.createTextNode(' ' + text));
    list.appendChild(li);
    el.classList.add('has-role');
    el.title = text;
  };
  for (const code of Object.keys(s.keys).map(Number).sort((a, b) => a - b))
    row(code.toString(16).toUpperCase(), s.keys[code], keys[code.toString(16)]);
  if (s.buttons.left) row('PB left', s.buttons.left, $('pb-left'));
  if (s.buttons.right) row('PB right', s.buttons.right, $('pb-right'));
}
fetch('/api/legend').then((r) => r.ok ? r.json() : { screens: [] }).then((l) => {
  legend = ev40.legend = l;
  showLegend(ev40.view ? ev40.view.screen : -1);
}).catch(() => {});

// ---- the logic analyser: the signals --trace writes and the --watch
// variables, as the board's own timeline stamps them (picoseconds, kept
// exact as BigInt for the saved VCD), in a bounded buffer
const analyser = (() => {
  // The changes kept: at least the last MAX_CHANGES, folded in steps of
  // SLACK so that a busy signal does not shift the arrays at every event.
  const MAX_CHANGES = 100000, SLACK = 10000;
  const ROW = 16, LABEL = 118, PLOT = 64;
  const strip = $('strip'), plots = $('plots');
  let signals = [], base = [], baseT = 0n, first = 0;
  // The changes, oldest first: time (BigInt ps and Number ps), signal, value.
  let ts = [], tn = [], ids = [], vs = [];
  let active = new Set();     // rows shown: signals that moved, and the always-shown ones
  let open = localStorage.getItem('ev40.analyser') === 'open';
  let paused = false, frozenEnd = 0, span = Number(localStorage.getItem('ev40.span')) || 2e12;
  let dirty = true;
  const always = (s) => !(s.scope === 'pending' || (s.scope === 'keypad' && s.name.startsWith('key_')));

  function head(h) {
    signals = h.signals;
    base = h.values.slice();
    baseT = BigInt(h.time);
    first = h.first;
    ts = []; tn = []; ids = []; vs = [];
    active = new Set(signals.map((s, i) => (always(s) ? i : -1)).filter((i) => i >= 0));
    layout();
    dirty = true;
    schedule();
  }
  function add(msg) {
    if (msg.from !== first + ts.length) return;  // not the next ones: the stream resyncs with a head
    for (const [t, id, v] of msg.changes) {
      const bt = BigInt(t);
      ts.push(bt); tn.push(Number(bt)); ids.push(id); vs.push(v);
      if (!active.has(id)) { active.add(id); layout(); }
    }
    // Bounded: the oldest changes fold into the values at the start.
    const drop = ts.length - MAX_CHANGES;
    if (drop >= SLACK) {
      for (let i = 0; i < drop; i++) base[ids[i]] = vs[i];
      baseT = ts[drop - 1];
      first += drop;
      ts.splice(0, drop); tn.splice(0, drop); ids.splice(0, drop); vs.splice(0, drop);
    }
    dirty = true;
    schedule();
  }

  let rows = [], watchRows = [];
  function layout() {
    rows = signals.map((s, i) => i).filter((i) => signals[i].scope !== 'watch' && active.has(i));
    watchRows = signals.map((s, i) => i).filter((i) => signals[i].scope === 'watch');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(200, strip.parentElement.clientWidth);
    for (const [c, h] of [[strip, 22 + rows.length * ROW], [plots, watchRows.length * PLOT]]) {
      c.style.width = w + 'px'; c.style.height = h + 'px';
      c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
    }
    dirty = true;
    schedule();
  }

  // A watched variable's raw bits as the number its type says.
  const dv = new DataView(new ArrayBuffer(8));
  function number(sig, raw) {
    const b = BigInt(raw);
    switch (sig.type) {
      case 's8': return Number(BigInt.asIntN(8, b));
      case 's16': return Number(BigInt.asIntN(16, b));
      case 's32': return Number(BigInt.asIntN(32, b));
      case 's64': return Number(BigInt.asIntN(64, b));
      case 'f32': dv.setUint32(0, Number(b & 0xffffffffn)); return dv.getFloat32(0);
      case 'f64': dv.setBigUint64(0, b); return dv.getFloat64(0);
      default: return Number(b);
    }
  }

  const end = () => (paused ? frozenEnd : ev40.view ? ev40.view.time_ps : 0);
  function fmt(ps) {
    const s = ps / 1e12;
    return span >= 10e12 ? s.toFixed(0) + ' s' : span >= 1e12 ? s.toFixed(1) + ' s' : span >= 1e11 ? s.toFixed(2) + ' s' : (s * 1e3).toFixed(span >= 1e10 ? 0 : 2) + ' ms';
  }
  function draw() {
    if (!open || !signals.length) return;
    const dpr = window.devicePixelRatio || 1;
    const c = strip.getContext('2d');
    const W = strip.width / dpr, H = strip.height / dpr;
    const t1 = end(), t0 = t1 - span, x0 = LABEL, xw = W - LABEL - 8;
    const X = (t) => x0 + Math.max(0, Math.min(1, (t - t0) / span)) * xw;
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    c.fillStyle = '#0f1316'; c.fillRect(0, 0, W, H);
    c.font = '11px ui-monospace, "DejaVu Sans Mono", monospace';
    c.textBaseline = 'middle';
    // the time axis
    c.fillStyle = '#8f9aa5'; c.strokeStyle = '#232b33';
    const step = Math.pow(10, Math.floor(Math.log10(span / 5)));
    const tick = span / step > 20 ? step * 5 : span / step > 8 ? step * 2 : step;
    for (let t = Math.ceil(t0 / tick) * tick; t <= t1; t += tick) {
      const x = X(t);
      c.beginPath(); c.moveTo(x, 16); c.lineTo(x, H); c.stroke();
      c.fillText(fmt(t), x + 3, 8);
    }
    // the values at the window's start, then each row's spans
    const cur = base.slice();
    let i = 0;
    while (i < tn.length && tn[i] <= t0) { cur[ids[i]] = vs[i]; i++; }
    const y = new Map(rows.map((id, r) => [id, 22 + r * ROW]));
    for (const [id, top] of y) {
      const s = signals[id];
      c.fillStyle = '#c8d2db';
      c.fillText((s.scope === 'pending' ? 'int ' : s.scope === 'keypad' || s.scope === 'buttons' || s.scope === 'leds' ? s.scope.replace(/s$/, '') + ' ' : '') + s.name, 6, top + ROW / 2);
    }
    const last = new Map(rows.map((id) => [id, [t0, cur[id]]]));
    const span1 = (id, ta, tb, v) => {
      const top = y.get(id), s = signals[id], xa = X(ta), xb = X(tb);
      if (s.bits === 1) {
        const hi = Number(v) !== 0;
        c.strokeStyle = hi ? '#59c28a' : '#3d6b52';
        c.beginPath(); c.moveTo(xa, top + (hi ? 3 : ROW - 3)); c.lineTo(xb, top + (hi ? 3 : ROW - 3)); c.stroke();
        if (hi) { c.fillStyle = 'rgba(89,194,138,0.12)'; c.fillRect(xa, top + 3, xb - xa, ROW - 6); }
      } else {
        c.strokeStyle = '#e0c060';
        c.beginPath();
        c.moveTo(xa, top + ROW / 2); c.lineTo(Math.min(xa + 2, xb), top + 3); c.lineTo(Math.max(xb - 2, xa), top + 3); c.lineTo(xb, top + ROW / 2);
        c.lineTo(Math.max(xb - 2, xa), top + ROW - 3); c.lineTo(Math.min(xa + 2, xb), top + ROW - 3); c.closePath(); c.stroke();
        const label = '0x' + BigInt(v).toString(16);
        if (xb - xa > 8 * label.length) { c.fillStyle = '#e0c060'; c.fillText(label, xa + 4, top + ROW / 2); }
      }
    };
    for (; i < tn.length && tn[i] <= t1; i++) {
      const id = ids[i];
      const l = last.get(id);
      if (l) {
        span1(id, l[0], tn[i], l[1]);
        // the edge
        const x = X(tn[i]), top = y.get(id);
        c.strokeStyle = '#59c28a'; c.beginPath(); c.moveTo(x, top + 3); c.lineTo(x, top + ROW - 3); c.stroke();
        last.set(id, [tn[i], vs[i]]);
      }
    }
    for (const [id, [ta, v]] of last) span1(id, ta, t1, v);

    // the watched variables, one panel each, as steps
    if (!watchRows.length) return;
    const p = plots.getContext('2d');
    const PW = plots.width / dpr;
    p.setTransform(dpr, 0, 0, dpr, 0, 0);
    p.fillStyle = '#0f1316'; p.fillRect(0, 0, PW, plots.height / dpr);
    p.font = c.font; p.textBaseline = 'middle';
    watchRows.forEach((id, r) => {
      const top = r * PLOT, s = signals[id];
      const pts = [];
      let v0 = base[id];
      for (let k = 0; k < tn.length; k++) {
        if (ids[k] !== id) continue;
        if (tn[k] <= t0) v0 = vs[k]; else if (tn[k] <= t1) pts.push([tn[k], number(s, vs[k])]);
      }
      const startV = number(s, v0);
      const all = [startV, ...pts.map((q) => q[1])];
      let lo = Math.min(...all), hi = Math.max(...all);
      if (lo === hi) { lo -= 1; hi += 1; }
      const Y = (v) => top + PLOT - 6 - (v - lo) / (hi - lo) * (PLOT - 14);
      p.strokeStyle = '#232b33'; p.beginPath(); p.moveTo(0, top + PLOT - 0.5); p.lineTo(PW, top + PLOT - 0.5); p.stroke();
      p.strokeStyle = '#7fb6ff'; p.lineWidth = 1.5; p.beginPath();
      let x = x0, yv = Y(startV);
      p.moveTo(x, yv);
      for (const [t, v] of pts) { const nx = X(t); p.lineTo(nx, yv); yv = Y(v); p.lineTo(nx, yv); }
      p.lineTo(X(t1), yv); p.stroke(); p.lineWidth = 1;
      const now = pts.length ? pts[pts.length - 1][1] : startV;
      p.fillStyle = '#c8d2db';
      p.fillText(s.name, 6, top + 14);
      p.fillStyle = '#7fb6ff';
      p.fillText(String(Number.isInteger(now) ? now : now.toPrecision(6)), 6, top + 30);
      p.fillStyle = '#8f9aa5';
      p.fillText(String(+hi.toPrecision(6)), LABEL - 40, top + 8);
      p.fillText(String(+lo.toPrecision(6)), LABEL - 40, top + PLOT - 8);
    });
  }
  // At most about 15 redraws a second, and only while open and when the
  // data or the time moved: an idle page draws nothing (an animation loop
  // that ran all the time would cost the browser a frame every 16 ms).
  let lastDraw = 0, lastEnd = -1, pending = false;
  function schedule() {
    if (!open || pending) return;
    pending = true;
    setTimeout(() => requestAnimationFrame((now) => {
      pending = false;
      const e = end();
      if (!dirty && e === lastEnd) return;
      lastDraw = now; lastEnd = e; dirty = false;
      draw();
      $('an-info').textContent = `${ts.length} changes held`;
    }), Math.max(0, 66 - (performance.now() - lastDraw)));
  }

  // The value change dump of what the strip holds: the values at its start,
  // then every change, with ev40's own identifiers and scopes.
  function vcd() {
    const ident = (n) => { let s = ''; do { s += String.fromCharCode(33 + n % 94); n = Math.floor(n / 94); } while (n); return s; };
    const val = (s, v, id) => s.bits === 1 ? (BigInt(v) ? '1' : '0') + ident(id) : 'b' + BigInt(v).toString(2).padStart(s.bits, '0') + ' ' + ident(id);
    let out = '$version ev40 virtual S3CEV40 board (the page\'s logic analyser) $end\n$timescale 1ps $end\n$scope module board $end\n';
    let scope = '';
    signals.forEach((s, i) => {
      if (s.scope !== scope) {
        if (scope) out += '$upscope $end\n';
        scope = s.scope;
        out += `$scope module ${scope} $end\n`;
      }
      out += `$var wire ${s.bits} ${ident(i)} ${s.name} $end\n`;
    });
    if (scope) out += '$upscope $end\n';
    out += '$upscope $end\n$enddefinitions $end\n';
    out += `#${baseT}\n` + signals.map((s, i) => val(s, base[i], i)).join('\n') + '\n';
    let at = baseT;
    for (let k = 0; k < ts.length; k++) {
      if (ts[k] !== at) { out += `#${ts[k]}\n`; at = ts[k]; }
      out += val(signals[ids[k]], vs[k], ids[k]) + '\n';
    }
    const t1 = ev40.view ? BigInt(ev40.view.time_ps) : at;
    if (t1 > at) out += `#${t1}\n`;
    return out;
  }

  function setOpen(o) {
    open = o;
    localStorage.setItem('ev40.analyser', o ? 'open' : 'closed');
    $('an-body').hidden = !o;
    $('an-toggle').setAttribute('aria-expanded', String(o));
    $('analyser').classList.toggle('open', o);
    if (o) layout();
  }
  function setSpan(s) {
    span = Math.min(60e12, Math.max(1e8, s));
    localStorage.setItem('ev40.span', String(span));
    const sec = span / 1e12;
    $('an-span').textContent = sec >= 1 ? +sec.toPrecision(3) + ' s' : +(sec * 1e3).toPrecision(3) + ' ms';
    dirty = true;
    schedule();
  }
  $('an-toggle').addEventListener('click', () => setOpen(!open));
  $('an-pause').addEventListener('click', () => {
    paused = !paused;
    frozenEnd = end();
    $('an-pause').textContent = paused ? 'Run strip' : 'Pause strip';
    $('an-pause').classList.toggle('paused', paused);
    dirty = true;
    schedule();
  });
  $('an-zoom-in').addEventListener('click', () => setSpan(span / 2));
  $('an-zoom-out').addEventListener('click', () => setSpan(span * 2));
  $('an-save').addEventListener('click', () => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([vcd()], { type: 'text/plain' }));
    a.download = 'ev40-strip.vcd';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  });
  // A paused strip is dragged along the time axis.
  let drag = null;
  strip.addEventListener('pointerdown', (e) => {
    if (!paused) return;
    drag = { x: e.clientX, end: frozenEnd };
    strip.setPointerCapture(e.pointerId);
  });
  strip.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const xw = strip.clientWidth - LABEL - 8;
    const latest = ev40.view ? ev40.view.time_ps : drag.end;
    frozenEnd = Math.min(latest, drag.end - (e.clientX - drag.x) / xw * span);
    dirty = true;
    schedule();
  });
  for (const t of ['pointerup', 'pointercancel']) strip.addEventListener(t, () => { drag = null; });
  window.addEventListener('resize', () => { if (open) layout(); });
  setSpan(span);
  setOpen(open);
  // For tests: what the strip holds.
  ev40.analyser = {
    get signals() { return signals; },
    get base() { return { time: baseT.toString(), values: base.slice() }; },
    changes: () => ts.map((t, k) => [t.toString(), ids[k], String(vs[k])]),
    vcd,
    get paused() { return paused; },
    get window() { return [end() - span, end()]; },
    get span() { return span; },
    get open() { return open; },
    limits: { kept: MAX_CHANGES, slack: SLACK },
  };
  return { head, add, schedule };
})();

connect();
