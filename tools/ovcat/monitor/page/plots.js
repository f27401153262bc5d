// The monitor's plots: numbers taken from the received lines by the rules of --plot, a plot
// per rule, each with its time axis (seconds since the run started), drawn by uPlot when the
// build embedded it. Keeps the last kPoints points of each plot.
'use strict';

const kPoints = 100000;

function number(text) {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : null;
}

// A rule (as --plot gives it) as a function from a line to its [name, value] pairs.
function ruleTaker(rule) {
  const colon = rule.indexOf(':');
  const kind = colon < 0 ? rule : rule.slice(0, colon);
  const rest = colon < 0 ? '' : rule.slice(colon + 1);
  const list = (text) => text.split(',');
  if (kind === 'regex') {
    const pattern = new RegExp(rest);
    return (line) => {
      const m = pattern.exec(line);
      if (!m) return [];
      const names = m.groups ? Object.keys(m.groups) : [];
      return m.slice(1).map((v, i) => [names[i] || 'group ' + (i + 1), number(v)]);
    };
  }
  if (kind === 'csv') {
    const columns = list(rest).map(Number);
    return (line) => {
      const fields = line.split(',');
      return columns.map((c) => ['column ' + c, number(fields[c - 1])]);
    };
  }
  if (kind === 'json') {
    const paths = list(rest);
    return (line) => {
      let value;
      try {
        value = JSON.parse(line);
      } catch (e) {
        return [];
      }
      return paths.map((path) => {
        let at = value;
        for (const key of path.split('.')) at = at == null ? undefined : at[key];
        return [path, typeof at === 'number' ? at : number(at)];
      });
    };
  }
  if (kind === 'nmea') {
    const second = rest.indexOf(':');
    const sentence = rest.slice(0, second);
    const fields = list(rest.slice(second + 1)).map(Number);
    return (line) => {
      if (line[0] !== '$' && line[0] !== '!') return [];
      const parts = line.slice(1).split('*')[0].split(',');
      const name = parts[0];
      if (name !== sentence && name.slice(2) !== sentence) return [];
      return fields.map((f) => [sentence + ' ' + f, number(parts[f])]);
    };
  }
  if (kind === 'pairs') {
    return (line) => {
      const pairs = [];
      const pattern = /([A-Za-z_][\w.-]*)\s*[=:]\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)/g;
      let m;
      while ((m = pattern.exec(line)) !== null) pairs.push([m[1], number(m[2])]);
      return pairs;
    };
  }
  return () => [];
}

class Plot {
  constructor(rule, parent) {
    this.rule = rule;
    this.take = ruleTaker(rule);
    this.times = [];
    this.series = {};  // name: values, one for each time (null where the line had none)
    this.box = document.createElement('div');
    this.box.className = 'plot';
    const head = document.createElement('div');
    head.className = 'plothead';
    const title = document.createElement('b');
    title.textContent = '--plot ' + rule;
    this.auto = document.createElement('input');
    this.auto.type = 'checkbox';
    this.auto.checked = true;
    const label = document.createElement('label');
    label.append(this.auto, ' autoscale');
    const csv = document.createElement('button');
    csv.type = 'button';
    csv.textContent = 'CSV of the window';
    csv.addEventListener('click', () => this.download());
    head.append(title, label, csv);
    this.area = document.createElement('div');
    this.box.append(head, this.area);
    parent.appendChild(this.box);
    this.chart = null;
    this.names = [];
  }

  add(time, line) {
    const values = this.take(line).filter((p) => p[1] !== null);
    if (values.length === 0) return false;
    for (const [name] of values) {
      if (!(name in this.series)) this.series[name] = this.times.map(() => null);
    }
    this.times.push(time);
    for (const name in this.series) this.series[name].push(null);
    for (const [name, value] of values) this.series[name][this.times.length - 1] = value;
    if (this.times.length > kPoints) {
      const over = this.times.length - kPoints;
      this.times.splice(0, over);
      for (const name in this.series) this.series[name].splice(0, over);
    }
    return true;
  }

  draw() {
    if (typeof uPlot === 'undefined') return;
    const names = Object.keys(this.series);
    const data = [this.times].concat(names.map((n) => this.series[n]));
    if (this.chart === null || names.join('\n') !== this.names.join('\n')) {
      if (this.chart !== null) this.chart.destroy();
      this.names = names;
      const colours = ['#1565c0', '#c62828', '#2e7d32', '#ef6c00', '#6a1b9a', '#00838f'];
      this.chart = new uPlot({
        width: Math.max(400, this.area.clientWidth || 900),
        height: 240,
        scales: {x: {time: false}},
        axes: [{label: 'seconds'}, {}],
        series: [{label: 's'}].concat(names.map((n, i) => ({
          label: n, stroke: colours[i % colours.length], spanGaps: true, width: 1.5}))),
      }, data, this.area);
      return;
    }
    this.chart.setData(data, this.auto.checked);
  }

  download() {
    let low = -Infinity, high = Infinity;
    if (this.chart !== null) {
      low = this.chart.scales.x.min;
      high = this.chart.scales.x.max;
    }
    const names = Object.keys(this.series);
    const lines = [['seconds'].concat(names).join(',')];
    this.times.forEach((t, i) => {
      if (t < low || t > high) return;
      lines.push([t].concat(names.map((n) => (this.series[n][i] === null ? '' : this.series[n][i])))
                     .join(','));
    });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], {type: 'text/csv'}));
    link.download = 'ovcat-plot.csv';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }
}

// Splits what each sender sends into lines and hands each line to every plot.
class Plots {
  constructor() {
    this.list = [];
    this.rest = {};
    this.dirty = false;
  }

  configure(rules) {
    if (this.list.length > 0 || rules.length === 0) return;
    const parent = document.getElementById('plots');
    parent.hidden = false;
    if (typeof uPlot === 'undefined')
      document.getElementById('noplots').textContent =
          'This ovcat was built without the plotting library: the numbers are kept, not drawn.';
    this.list = rules.map((rule) => new Plot(rule, parent));
  }

  units(list) {
    if (this.list.length === 0) return;
    for (const unit of list) {
      if (!unit.i || unit.m) continue;
      const key = unit.s + '/' + unit.label;
      const lines = ((this.rest[key] || '') + unit.bytes).split('\n');
      this.rest[key] = lines.pop();
      for (let line of lines) {
        if (line.endsWith('\r')) line = line.slice(0, -1);
        for (const plot of this.list) this.dirty = plot.add(unit.t, line) || this.dirty;
      }
    }
  }

  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    for (const plot of this.list) plot.draw();
  }
}

window.ovcatPlots = new Plots();
