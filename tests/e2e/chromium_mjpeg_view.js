// Shows an MJPEG live view in an <img> of headless Chromium, as the
// application's user interface does, and reports what the page shows:
// node chromium_mjpeg_view.js <view URL> <screenshot.png>
// prints one JSON line: the decoded picture size, how many distinct colours
// its pixels hold, whether the picture changed within half a second, and
// saves a screenshot of the element.
// It uses the system Chromium and never downloads a browser.

const { chromium } = require('playwright-core');

(async () => {
  const [url, screenshot] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      // Lets the page read back the pixels of the view's (cross-origin) image.
      '--disable-web-security',
    ],
  });
  const page = await browser.newPage();
  await page.setContent(`<img id="v" crossorigin="anonymous" src="${url}">`);
  await page.waitForFunction(() => document.getElementById('v').naturalWidth > 0, null, { timeout: 10000 });
  const sample = () =>
    page.evaluate(() => {
      const img = document.getElementById('v');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      const colours = new Set();
      let sum = 0;
      for (let i = 0; i < data.length; i += 4) {
        colours.add((data[i] >> 4) * 256 + (data[i + 1] >> 4) * 16 + (data[i + 2] >> 4));
        sum = (sum * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13) % 1000000007;
      }
      return { width: img.naturalWidth, height: img.naturalHeight, colours: colours.size, sum };
    });
  const first = await sample();
  await page.waitForTimeout(500);
  const second = await sample();
  await page.locator('#v').screenshot({ path: screenshot });
  process.stdout.write(
    JSON.stringify({ width: first.width, height: first.height, colours: first.colours, changed: first.sum !== second.sum }) + '\n');
  await browser.close();
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e) }) + '\n');
  process.exit(1);
});
