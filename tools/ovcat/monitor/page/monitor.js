// The monitor's page: follows the run's event stream (rows twice a second, traffic as it
// comes), keeps the last kHistory units, shows them as text or hex, pauses and catches up.
// A unit's bytes are kept as a string of one character a byte (as atob gives them), its label
// once for all the units that have it: the history stays small, and taking a unit in costs
// little, so that a page that keeps up with a fast run takes little of the machine from it.
'use strict';

const kHistory = 100000;
const kShown = 2000;  // units in the view at most,
const kShownBytes = 65536;  // and of their bytes (a fast stream's big units are drawn few)
const kDrawEvery = 100;  // ms between drawings at most
const token = new URLSearchParams(location.search).get('token');
const plots = window.ovcatPlots;
const state = {history: [], rows: [], last: {}, paused: false, fresh: 0, lost: 0, send: false,
               plots: plots.list};
window.ovcatMonitor = state;

const $ = (id) => document.getElementById(id);

function unhex(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
  return bytes;
}

const labels = new Map();  // a label's hex: the label
function label(hex) {
  let name = labels.get(hex);
  if (name === undefined) {
    name = new TextDecoder().decode(unhex(hex));
    if (labels.size < 10000) labels.set(hex, name);
  }
  return name;
}

function text(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes.charCodeAt(i);
    if (b === 10) out += '\\n';
    else if (b === 13) out += '\\r';
    else if (b === 9) out += '\\t';
    else if (b >= 32 && b < 127) out += String.fromCharCode(b);
    else out += '\\x' + b.toString(16).padStart(2, '0');
  }
  return out;
}

function hexRows(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = Array.from(bytes.slice(at, at + 16), (c) => c.charCodeAt(0));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.'))
                      .join('');
    lines.push('  ' + at.toString(16).padStart(8, '0') + '  ' + hex.padEnd(48) + ' ' + ascii);
  }
  return lines.join('\n');
}

// Which way a unit went: in or out of the one channel, or in a bridge towards the other side,
// as --timestamps labels them.
function direction(unit) {
  if (unit.s === '') return unit.i ? ' in:' : ' out:';
  return (unit.i ? '>' : '<') + (unit.s === 'A' ? 'B' : 'A');
}

function line(unit) {
  if (unit.m) {
    const note = new TextDecoder().decode(Uint8Array.from(unit.bytes, (c) => c.charCodeAt(0)));
    return `${unit.t.toFixed(3)} ---- ${unit.label}${note ? ': ' + note : ''} ----`;
  }
  const more = unit.n > unit.bytes.length ? ` (+${unit.n - unit.bytes.length} bytes)` : '';
  const head = `${unit.t.toFixed(3)} ${unit.label}${direction(unit)}`;
  if ($('view').value === 'hex') return `${head} ${unit.n} bytes${more}\n${hexRows(unit.bytes)}`;
  return `${head} ${text(unit.bytes)}${more}`;
}

let drawing = false;
function draw() {
  drawing = false;
  if (state.paused) return;
  plots.draw();
  const view = $('traffic');
  const pre = document.createDocumentFragment();
  let first = state.history.length;
  for (let bytes = 0; first > 0 && state.history.length - first < kShown;) {
    bytes += state.history[first - 1].bytes.length;
    if (bytes > kShownBytes && first < state.history.length) break;
    --first;
  }
  for (const unit of state.history.slice(first)) {
    const span = document.createElement('span');
    span.className = unit.m ? 'mark' : unit.i ? 'in' : 'out';
    span.textContent = line(unit) + '\n';
    pre.appendChild(span);
  }
  view.replaceChildren(pre);
  view.scrollTop = view.scrollHeight;
  $('count').textContent = `${state.history.length} units kept (the last ${kHistory})`;
}
function redraw() {
  if (!drawing) {
    drawing = true;
    setTimeout(() => requestAnimationFrame(draw), kDrawEvery);
  }
}

function units(list) {
  const taken = list.map((u) => ({q: u.q, t: u.t, s: u.s, i: u.i, m: u.m, n: u.n,
                                  label: label(u.l), bytes: atob(u.b)}));
  for (const u of taken) state.history.push(u);
  plots.units(taken);
  if (state.history.length > kHistory) state.history.splice(0, state.history.length - kHistory);
  if (state.paused) {
    state.fresh += list.length;
    $('pause').textContent = `resume (${state.fresh} new)`;
  } else {
    redraw();
  }
}

function cell(tr, value) {
  const td = document.createElement('td');
  td.textContent = value;
  tr.appendChild(td);
}

function rate(value) { return value < 10 ? value.toFixed(1) : Math.round(value).toString(); }

// What a row lost, and how: bytes in all, then each cause that lost some.
function drops(row) {
  const causes = [];
  if (row.queue_dropped) causes.push(`${row.queue_dropped} B with the queue full`);
  if (row.away_dropped) causes.push(`${row.away_dropped} B while away`);
  if (row.fault_drops) causes.push(`${row.fault_drops} chunks (${row.fault_dropped} B) by faults`);
  if (row.intake_dropped) causes.push(`${row.intake_dropped} datagrams on receiving`);
  if (causes.length === 0) return '0';
  return (causes.length > 1 && row.dropped ? `${row.dropped} B: ` : '') + causes.join(', ');
}

// What waits: to be sent, and received but not taken yet.
function waiting(row) { return row.held ? `${row.queued} (${row.held} in)` : String(row.queued); }

function rows(data) {
  state.rows = data.rows;
  state.send = data.send;
  plots.configure(data.plots);
  state.plots = plots.list;
  $('send').hidden = !data.send;
  $('mark').disabled = !data.mark;
  $('note').disabled = !data.mark;
  $('mark').title = data.mark ? 'write a mark into the conversation log'
                              : 'no log to mark: start ovcat with --conversation';
  const tbody = document.createDocumentFragment();
  const seen = {};
  for (const row of data.rows) {
    const key = row.side + '/' + row.id;
    const last = state.last[key];
    const span = last ? data.time - last.time : 0;
    const gone = row.state === 'left';
    // A row that is done moves no more: no rates.
    const done = gone || ['ended', 'failed', 'closed', 'never opened'].includes(row.state);
    const per = (field) => (span > 0 && !done ? rate((row[field] - last[field]) / span) : '');
    seen[key] = Object.assign({time: data.time}, row);
    const tr = document.createElement('tr');
    tr.className = (row.id < 0 ? 'side' : 'peer') + (gone ? ' left' : '');
    for (const value of [row.name, row.state, per('in_bytes'), per('in_chunks'), per('out_bytes'),
                         per('out_chunks'), row.in_bytes, row.out_bytes, drops(row),
                         row.reconnects, waiting(row)])
      cell(tr, value);
    tbody.appendChild(tr);
  }
  state.last = seen;
  $('rows').tBodies[0].replaceChildren(tbody);
  const me = data.browsers.find((b) => b.id === data.you);
  state.lost = me ? me.lost : 0;
  $('lost').textContent = state.lost ? `this page fell behind: ${state.lost} units not shown` : '';
}

function connect() {
  const events = new EventSource('/events' + (token ? '?token=' + encodeURIComponent(token) : ''));
  events.onopen = () => {
    $('link').textContent = 'live';
    $('link').className = 'up';
  };
  events.onerror = () => {
    $('link').textContent = 'the run has ended or cannot be reached';
    $('link').className = 'down';
  };
  events.addEventListener('rows', (e) => rows(JSON.parse(e.data)));
  events.addEventListener('units', (e) => units(JSON.parse(e.data)));
}

$('pause').addEventListener('click', () => {
  state.paused = !state.paused;
  state.fresh = 0;
  $('pause').textContent = state.paused ? 'resume' : 'pause';
  if (!state.paused) redraw();
});
$('clear').addEventListener('click', () => {
  state.history = [];
  redraw();
});
$('view').addEventListener('change', () => {
  const paused = state.paused;
  state.paused = false;
  draw();
  state.paused = paused;
});
$('send').addEventListener('submit', async (e) => {
  e.preventDefault();
  const reply = await fetch('/send', {
    method: 'POST',
    headers: {'X-Monitor-Token': token || 'none'},
    body: $('line').value,
  });
  $('sent').textContent = reply.ok ? 'sent' : await reply.text();
  if (reply.ok) $('line').value = '';
});

$('mark').addEventListener('click', async () => {
  const reply = await fetch('/mark', {
    method: 'POST',
    headers: {'X-Monitor-Token': token || 'none'},
    body: $('note').value,
  });
  $('marked').textContent = (await reply.text()).trim();
  if (reply.ok) $('note').value = '';
});

connect();
