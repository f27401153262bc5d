// A page of the monitor in headless Chromium, driven step by step by test_monitor.py: opens URL,
// then reads a step a line on standard input (JSON) and answers each with a line of JSON on
// standard output, {"ok": true, "value": ...} or {"ok": false, "error": "..."}:
//   {"wait": EXPRESSION, "timeout": MS}   until the expression (in the page) is true
//   {"eval": EXPRESSION}                  its value
//   {"click": SELECTOR}, {"fill": [SELECTOR, TEXT]}
//   {"shot": NAME}                        a screenshot of the whole page, DIR/NAME
//   {"heap": true}                        the page's JavaScript heap in use after a collection
// The first line says the page is loaded: {"ok": true, "value": "loaded"}.
// The end of standard input closes the browser; the last line then lists the page's errors and
// its requests to other origins: {"errors": [...], "foreign": [...]}.
//   node monitor_page.js PLAYWRIGHT_CORE CHROMIUM URL DIR
'use strict';

const path = require('path');
const readline = require('readline');
const [playwrightPath, chromiumPath, url, dir] = process.argv.slice(2);
const {chromium} = require(playwrightPath);
const {launch, open} = require('./monitor_chromium');

function say(answer) { process.stdout.write(JSON.stringify(answer) + '\n'); }

async function step(page, s) {
  if ('wait' in s) {
    // As a function, not a string, which the page's policy would not let it evaluate.
    const done = new Function('return (' + s.wait + ');');  // eslint-disable-line no-new-func
    await page.waitForFunction(done, null, {timeout: s.timeout || 30000});
    return true;
  }
  if ('eval' in s) return page.evaluate(s.eval);
  if ('click' in s) return page.click(s.click);
  if ('fill' in s) return page.fill(s.fill[0], s.fill[1]);
  if ('shot' in s) return page.screenshot({path: path.join(dir, s.shot), fullPage: true});
  if ('heap' in s) {
    // The page's JavaScript heap in bytes, after a collection.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const usage = await cdp.send('Runtime.getHeapUsage');
    await cdp.detach();
    return usage.usedSize;
  }
  throw new Error('no such step: ' + JSON.stringify(s));
}

async function main() {
  const browser = await launch(chromium, chromiumPath);
  const seen = {errors: [], foreign: []};
  try {
    const page = await open(browser, url, 1000, seen);
    say({ok: true, value: 'loaded'});
    const lines = readline.createInterface({input: process.stdin});
    for await (const line of lines) {
      if (!line.trim()) continue;
      try {
        const value = await step(page, JSON.parse(line));
        say({ok: true, value: value === undefined ? null : value});
      } catch (e) {
        say({ok: false, error: String(e && e.message || e)});
      }
    }
  } finally {
    await browser.close();
  }
  say(seen);
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
