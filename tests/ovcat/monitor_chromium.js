// What the monitor's two page drivers share: headless Chromium as the tests start it, and a
// page of the monitor that notes its script errors and every request to another origin.
'use strict';

async function launch(chromium, chromiumPath) {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({executablePath: chromiumPath, headless: true, args});
}

// Opens url in a new page of the given height; seen gets {errors, foreign} as the page runs.
async function open(browser, url, height, seen) {
  const page = await browser.newPage({viewport: {width: 1280, height}});
  const origin = new URL(url).origin;
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith('blob:')) seen.foreign.push(r.url());
  });
  await page.goto(url);
  return page;
}

module.exports = {launch, open};
