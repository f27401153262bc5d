// Drives the monitor's page in headless Chromium for test_monitor.py: opens URL, pauses and
// resumes the traffic view once UNITS units came, waits until the first plot holds POINTS
// points, switches the view to hex, and saves a screenshot of each view in DIR. Prints what it
// saw as one JSON line.
//   node monitor_browser.js PLAYWRIGHT_CORE CHROMIUM URL DIR UNITS POINTS
'use strict';

const path = require('path');
const [playwrightPath, chromiumPath, url, dir, unitsText, pointsText] = process.argv.slice(2);
const {chromium} = require(playwrightPath);
const {launch, open} = require('./monitor_chromium');
const units = Number(unitsText);
const points = Number(pointsText);

async function main() {
  const browser = await launch(chromium, chromiumPath);
  const seen = {errors: [], foreign: []};
  try {
    const page = await open(browser, url, 1100, seen);
    await page.waitForFunction((u) => window.ovcatMonitor.history.length >= u, units,
                               {timeout: 30000});
    // Paused, the view stays as it was while the history grows; resumed, it shows the latest.
    await page.click('#pause');
    const before = await page.evaluate(
        () => [document.getElementById('traffic').textContent, window.ovcatMonitor.history.length]);
    await page.waitForFunction((n) => window.ovcatMonitor.history.length > n, before[1],
                               {timeout: 30000});
    await page.waitForTimeout(300);
    seen.pausedSame = await page.evaluate(
        (text) => document.getElementById('traffic').textContent === text, before[0]);
    seen.resumeLabel = await page.textContent('#pause');
    await page.click('#pause');
    // Units may come between a drawing and the check: caught up is the view showing the
    // latest unit at some moment within a few seconds.
    seen.caughtUp = await page.waitForFunction(() => {
      const h = window.ovcatMonitor.history;
      const last = document.getElementById('traffic').lastChild;
      return last !== null && last.textContent.startsWith(h[h.length - 1].t.toFixed(3));
    }, null, {timeout: 5000}).then(() => true, () => false);
    await page.waitForFunction(
        (p) => window.ovcatMonitor.plots[0] && window.ovcatMonitor.plots[0].times.length >= p,
        points, {timeout: 30000});
    await page.waitForTimeout(600);  // the rows of the run's end
    seen.rows = await page.evaluate(() => window.ovcatMonitor.rows);
    seen.plots = await page.evaluate(() => window.ovcatMonitor.plots.map(
        (p) => ({rule: p.rule, times: p.times, series: p.series})));
    seen.drawn = await page.evaluate(() => document.querySelectorAll('.plot canvas').length);
    seen.table = await page.evaluate(() => document.querySelector('#rows tbody').innerText);
    await page.screenshot({path: path.join(dir, 'monitor-text.png'), fullPage: true});
    await page.selectOption('#view', 'hex');
    await page.waitForTimeout(200);
    seen.hex = await page.evaluate(() => document.getElementById('traffic').textContent);
    await page.screenshot({path: path.join(dir, 'monitor-hex.png'), fullPage: true});
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
