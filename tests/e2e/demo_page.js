// Drives the demo page (demo/index.html) in headless Chromium as a user
// would, over standard input and output:
//   node demo_page.js <page URL>
// The page is opened (from disk as file://, or from a static server) and its
// buttons are pressed by commands read one per line:
//   click <element id>   presses a button; answers "clicked <id>"
//   sample               answers "sample <JSON>": what the page shows (its
//                        texts, and per view the decoded picture's size, a
//                        checksum of its pixels and how many colours it holds)
//   quit                 closes the browser
// and it prints "console <text>" for the page's console and "error <text>"
// for page errors. It uses the system Chromium and never downloads a browser.

const readline = require('readline');
const { chromium } = require('playwright-core');

function say(line) {
  process.stdout.write(line + '\n');
}

(async () => {
  const url = process.argv[2];
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      // Loopback candidates: the tests run where loopback is the only interface.
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = await browser.newPage();
  page.on('console', (msg) => say('console ' + msg.text()));
  page.on('pageerror', (e) => say('error ' + e));
  await page.goto(url);
  say('loaded');

  const sample = () =>
    page.evaluate(() => {
      const text = (id) => (document.getElementById(id) || { textContent: null }).textContent;
      const picture = (el, width, height) => {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(el, 0, 0);
        const data = ctx.getImageData(0, 0, width, height).data;
        const colours = new Set();
        let sum = 0;
        for (let i = 0; i < data.length; i += 4) {
          colours.add((data[i] >> 4) * 256 + (data[i + 1] >> 4) * 16 + (data[i + 2] >> 4));
          sum = (sum * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13) % 1000000007;
        }
        return { width, height, colours: colours.size, sum };
      };
      const views = {};
      for (const img of document.querySelectorAll('#views img')) {
        views[img.id] = img.naturalWidth > 0 ? picture(img, img.naturalWidth, img.naturalHeight) : null;
      }
      const video = document.querySelector('#views video');
      if (video) {
        const shown = video.videoWidth > 0 ? picture(video, video.videoWidth, video.videoHeight) : null;
        const quality = video.getVideoPlaybackQuality();
        views[video.id] = shown && Object.assign(shown, { frames: quality.totalVideoFrames });
      }
      const ids = ['state', 'type', 'health-cutoff', 'health-type', 'health-bitrate', 'rec-state', 'rec-file',
                   'rec-elapsed'];
      const texts = {};
      for (const id of ids) texts[id] = text(id);
      return { texts, views, record: text('record') };
    });

  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const [word, arg] = line.trim().split(/\s+/);
    try {
      if (word === 'click') {
        await page.click('#' + arg);
        say('clicked ' + arg);
      } else if (word === 'sample') {
        say('sample ' + JSON.stringify(await sample()));
      } else if (word === 'quit') {
        break;
      }
    } catch (e) {
      say('error ' + e);
    }
  }
  await browser.close();
})().catch((e) => {
  say('error ' + e);
  process.exit(1);
});
